// How far the long drive operation in progress has come (a table read, a
// table write, an import, a restore, a bus scan), and the user's wish to stop
// it. The operation asks after every transaction whether to go on, so a
// cancel takes effect within one transaction.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

class OperationProgress {
 public:
  struct State {
    std::string Op;  // empty: nothing in progress
    std::int64_t Done = 0, Total = 0, Errors = 0;
    std::chrono::system_clock::time_point Started;
  };

  // A running operation; ends it when it goes.
  class Scope {
   public:
    Scope(OperationProgress& p, std::uint64_t ticket) : p_(&p), ticket_(ticket) {}
    ~Scope() { p_->end(ticket_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    void step(std::int64_t done, std::int64_t errors) { p_->step(ticket_, done, errors); }
    bool cancelled() const { return p_->cancelled(ticket_); }

   private:
    OperationProgress* p_;
    std::uint64_t ticket_;
  };

  // Starts an operation of `total` steps; it is what "/progress/" shows from
  // now on, in place of any other still running.
  Scope begin(const std::string& op, std::int64_t total) {
    std::lock_guard<std::mutex> lock(mu_);
    s_ = State{op, 0, total, 0, std::chrono::system_clock::now()};
    cancel_ = false;
    return Scope(*this, ++ticket_);
  }

  // Asks every operation in progress to stop after its current transaction.
  void cancel() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!s_.Op.empty()) cancel_ = true;
  }

  State state() const {
    std::lock_guard<std::mutex> lock(mu_);
    return s_;
  }

 private:
  void step(std::uint64_t ticket, std::int64_t done, std::int64_t errors) {
    std::lock_guard<std::mutex> lock(mu_);
    if (ticket != ticket_) return;  // an older operation, no longer the one shown
    s_.Done = done;
    s_.Errors = errors;
  }
  bool cancelled(std::uint64_t ticket) const {
    std::lock_guard<std::mutex> lock(mu_);
    // A cancel stops every operation that was running when it came.
    return cancel_ && ticket <= ticket_;
  }
  void end(std::uint64_t ticket) {
    std::lock_guard<std::mutex> lock(mu_);
    if (ticket != ticket_) return;
    s_ = State{};
    cancel_ = false;
  }

  mutable std::mutex mu_;  // leaf lock
  State s_;
  bool cancel_ = false;
  std::uint64_t ticket_ = 0;
};
