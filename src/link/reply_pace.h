// How long a drive takes to answer, learnt from its good replies, and the
// judgement of a new reply's timing against it.
//
// An RTU reply carries no transaction number and a read reply no address, so
// a reply that belongs to an earlier request (a copy the drive sent twice, a
// late answer) looks exactly like the right one. What gives it away is when
// it comes: a drive answers each request after about the same turnaround, so
// a reply far behind that pace may be a stale frame with the real one still
// to come, and a reply ahead of it, sooner than the drive has ever answered,
// was on its way before the request was heard.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

enum class ReplyTiming {
  kInStep,   // as the drive answers
  kLate,     // well behind the drive's pace: another reply may follow it
  kEarly,    // sooner than the drive has ever answered, yet possible: not to be learnt
  kTooSoon,  // before the drive could have heard the request: it answers an earlier one
};

class ReplyPace {
 public:
  using nanoseconds = std::chrono::nanoseconds;
  static constexpr std::size_t kWindow = 16;

  // True once a reply has been learnt; `size` of them, up to kWindow.
  bool known() const { return count_ > 0; }
  std::size_t size() const { return count_; }

  // Learns the turnaround of a good reply: its round trip less the time the
  // request and the reply themselves take on the wire (negative where the
  // line delivers faster than its speed, as a pseudo-terminal does).
  void add(nanoseconds turnaround);

  // Judges a reply's turnaround. `gapBefore` is how long the line had been
  // quiet when the request went out: a drive that answers one request behind
  // sends each reply that much sooner than its pace, so half of it is the
  // margin; `silence` (3.5 characters) sets how far behind is late, and an
  // eighth of it how far ahead is early. A genuine reply is never much
  // sooner than the drive's quickest, since delays only ever add; only
  // replies in step or late are to be learnt.
  // REQUIRES: known().
  ReplyTiming judge(nanoseconds turnaround, nanoseconds gapBefore, nanoseconds silence) const;

  // The quickest and the middle turnaround of the last kWindow good replies.
  nanoseconds fastest() const;
  nanoseconds median() const;

 private:
  std::array<nanoseconds, kWindow> ring_{};
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};
