// A mutual-exclusion lock whose waiters are served by class, then in the
// order they came: the lock of a serial line that several kinds of work
// share.
//
// A write on a line that a table read and a background poll keep busy must
// not wait behind every request queued before it: with a first-come lock it
// waited for the poll and the table read ahead of it. Here it waits for at
// most the one holder. A class is never starved for good by the classes
// above it: a waiter passed over kMostPassed times goes next, whatever its
// class.
//
// The lock is held for one transaction at a time, never across two: a task
// that loops over many transactions lets every waiter of a higher class in
// between, and, since it is not waiting while it works between them, a lower
// one too.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

class PriorityLock {
 public:
  // A waiter passed over this many times by later ones is served next.
  static constexpr std::uint64_t kMostPassed = 8;

  // Takes the lock; `rank` 0 is the most urgent class.
  void lock(int rank) {
    std::unique_lock<std::mutex> l(mu_);
    const std::uint64_t ticket = next_++;
    if (!held_ && waiting_.empty()) {
      held_ = true;
      ++grants_;
      return;
    }
    waiting_.push_back(Waiter{rank, ticket, grants_});
    turn_.wait(l, [&] { return granted_ == ticket; });
  }

  void unlock() {
    std::lock_guard<std::mutex> l(mu_);
    grantNext();
  }

  // Lets the lock go and waits for it again at `rank` in one step: the
  // waiters of a more urgent class, and those of the same class that came
  // earlier, go first; none of a less urgent class slips in between, unless
  // passed over kMostPassed times (a write's read-back must not wait behind
  // the poll that was queued while the write was on the line). REQUIRES:
  // the lock held by the caller.
  void handOver(int rank) {
    std::unique_lock<std::mutex> l(mu_);
    const std::uint64_t ticket = next_++;
    waiting_.push_back(Waiter{rank, ticket, grants_});
    grantNext();
    turn_.wait(l, [&] { return granted_ == ticket; });
  }

 private:
  // The lock to the next waiter, or free when none waits. REQUIRES: mu_.
  void grantNext() {
    held_ = false;
    if (waiting_.empty()) return;
    auto best = waiting_.begin();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      const bool bestAged = grants_ - best->Since >= kMostPassed;
      const bool aged = grants_ - it->Since >= kMostPassed;
      // Among the aged, the oldest; otherwise by class, then arrival.
      if (aged != bestAged) {
        if (aged) best = it;
      } else if (aged ? it->Ticket < best->Ticket
                      : (it->Rank < best->Rank || (it->Rank == best->Rank && it->Ticket < best->Ticket))) {
        best = it;
      }
    }
    granted_ = best->Ticket;
    waiting_.erase(best);
    held_ = true;
    ++grants_;
    turn_.notify_all();
  }

  struct Waiter {
    int Rank;
    std::uint64_t Ticket;
    std::uint64_t Since;  // grants_ when it came
  };

  std::mutex mu_;
  std::condition_variable turn_;
  bool held_ = false;
  std::uint64_t next_ = 0;
  std::uint64_t grants_ = 0;
  std::uint64_t granted_ = ~std::uint64_t{0};
  std::vector<Waiter> waiting_;
};
