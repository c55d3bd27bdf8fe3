// A mutual-exclusion lock that serves waiters in the order they came.
//
// The bus lock is taken once per register by a table read that loops over
// hundreds of them: with an ordinary mutex the looping task can take the lock
// again before a waiting status poll wakes up, and starve it for the whole
// read. Here a poll waits for at most the one transaction in front of it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class FairMutex {
 public:
  void lock() {
    std::unique_lock<std::mutex> l(mu_);
    const std::uint64_t ticket = next_++;
    turn_.wait(l, [&] { return serving_ == ticket; });
  }
  void unlock() {
    std::lock_guard<std::mutex> l(mu_);
    ++serving_;
    turn_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};
