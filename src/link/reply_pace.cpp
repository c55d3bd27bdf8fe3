#include "link/reply_pace.h"

#include <algorithm>
#include <cassert>

using std::chrono::nanoseconds;

void ReplyPace::add(nanoseconds turnaround) {
  ring_[next_] = turnaround;
  next_ = (next_ + 1) % kWindow;
  count_ = std::min(count_ + 1, kWindow);
}

nanoseconds ReplyPace::fastest() const {
  assert(known());
  return *std::min_element(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(count_));
}

nanoseconds ReplyPace::median() const {
  assert(known());
  std::array<nanoseconds, kWindow> sorted = ring_;
  const auto end = sorted.begin() + static_cast<std::ptrdiff_t>(count_);
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(count_ / 2);
  std::nth_element(sorted.begin(), middle, end);
  return *middle;
}

ReplyTiming ReplyPace::judge(nanoseconds turnaround, nanoseconds gapBefore, nanoseconds silence) const {
  // Sooner than the quickest answer by half the quiet before the request:
  // the drive sent it before it could have heard the request.
  if (turnaround < fastest() - gapBefore / 2) return ReplyTiming::kTooSoon;
  if (turnaround < fastest() - silence / 8) return ReplyTiming::kEarly;
  // Later than usual by two silences (2 ms at least, against the scheduler):
  // cheap to wait for what may follow, since it is rare on a sound line.
  const nanoseconds lateBy = std::max<nanoseconds>(silence * 2, std::chrono::milliseconds(2));
  if (turnaround > median() + lateBy) return ReplyTiming::kLate;
  return ReplyTiming::kInStep;
}
