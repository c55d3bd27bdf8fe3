#include "base/priority_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Waiters queued behind a holder, in the order given (each sure to be
// waiting before the next comes), are served in this order once it lets go.
// With `handOverAt`, the holder hands the lock over at that class before it
// lets go, and its second turn shows as "H".
std::string servedOrder(const std::vector<int>& ranks, std::optional<int> handOverAt = std::nullopt) {
  PriorityLock lock;
  lock.lock(0);
  std::mutex m;
  std::string order;
  std::vector<std::thread> waiters;
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    waiters.emplace_back([&, i] {
      lock.lock(ranks[i]);
      {
        std::lock_guard<std::mutex> l(m);
        order += static_cast<char>('a' + i);
      }
      lock.unlock();
    });
    std::this_thread::sleep_for(20ms);
  }
  if (handOverAt) {
    lock.handOver(*handOverAt);
    std::lock_guard<std::mutex> l(m);
    order += 'H';
  }
  lock.unlock();
  for (std::thread& t : waiters) t.join();
  return order;
}

}  // namespace

TEST(PriorityLockTest, ServedByClassThenByArrival) {
  const struct {
    std::vector<int> ranks;
    std::string order;
  } cases[] = {
      {{3, 3, 3, 0}, "dabc"},     // a write ahead of the polls queued before it
      {{2, 3, 1, 2}, "cadb"},     // by class, then in the order they came
      {{1, 1, 1}, "abc"},         // one class: first come, first served
  };
  for (const auto& tc : cases) {
    std::string ranks;
    for (int r : tc.ranks) ranks += std::to_string(r);
    EXPECT_EQ(servedOrder(tc.ranks), tc.order) << ranks;
  }
}

// A read-back handed the line by its write goes before the polls queued
// meanwhile, and after an urgent waiter that came before it.
TEST(PriorityLockTest, AHandOverLetsNothingLessUrgentIn) {
  const struct {
    std::vector<int> ranks;
    int at;
    std::string order;
  } cases[] = {
      {{3, 3}, 0, "Hab"},
      {{3, 0, 2}, 0, "bHca"},
      {{0}, 3, "aH"},  // handed over at a poll's class: behind the write
  };
  for (const auto& tc : cases) EXPECT_EQ(servedOrder(tc.ranks, tc.at), tc.order) << tc.order;
}

TEST(PriorityLockTest, AWaiterPassedOverTooOftenGoesNext) {
  // One poll waits while urgent work keeps coming: it is served once
  // kMostPassed others have gone before it, not at the end.
  PriorityLock lock;
  lock.lock(0);
  std::atomic<int> served{0};
  int pollServedAfter = -1;
  std::thread poll([&] {
    lock.lock(3);
    pollServedAfter = served.load();
    lock.unlock();
  });
  std::this_thread::sleep_for(20ms);
  std::vector<std::thread> urgent;
  for (int i = 0; i < 20; ++i) {
    urgent.emplace_back([&] {
      lock.lock(0);
      ++served;
      lock.unlock();
    });
  }
  std::this_thread::sleep_for(100ms);  // all of them waiting
  lock.unlock();
  poll.join();
  for (std::thread& t : urgent) t.join();
  EXPECT_GE(pollServedAfter, 0);
  EXPECT_LE(pollServedAfter, static_cast<int>(PriorityLock::kMostPassed));
}
