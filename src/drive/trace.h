// The triggered trace: a few registers of one drive read again and again at
// a period, a condition on one of them (the trigger), and the samples from a
// while before the condition was met to a while after it, kept as a record
// of the history store once complete.
//
// One trace at a time per line. It reads on a task of its own at
// LinePriority::kTable: a person's reads and writes go before it, the
// background poller after it, and the line's lock ages waiters so that the
// poller still gets its turns. No lock but the line's is held across a
// transaction.
//
// Values are in display units where the drive's model describes the register
// (a monitored value's decimals, else the table parameter's), raw otherwise;
// a level trigger's value is compared in the same units. The bit triggers
// and the fault trigger look at the register as the drive sends it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"

struct Config;
class Drive;

enum class TraceOp {
  kAbove,     // the first sample strictly above the value
  kBelow,     // the first sample strictly below it
  kRises,     // two samples in a row cross the value upward: before <= value < after
  kFalls,     // ... downward: before >= value > after
  kBitSet,    // bit number `value` goes from 0 to 1 between two samples
  kBitClear,  // ... from 1 to 0
  kFault,     // the drive's fault word goes from 0 to a fault between two samples
};

// "above", "below", "rises", "falls", "bit_set", "bit_clear", "fault".
std::string_view traceOpName(TraceOp op);
std::optional<TraceOp> traceOpOf(std::string_view name);

// What a trace is asked to do.
struct TraceSettings {
  std::string Drive;                     // "drive": name or slave ID; empty: the current drive
  std::vector<std::uint16_t> Registers;  // "registers": 1 to kTraceMostRegisters addresses, distinct
  std::int32_t PeriodMs = 100;           // "period_ms": 1 to 10000
  std::uint16_t TriggerAddress = 0;      // "trigger"."address"; unused by kFault
  TraceOp Op = TraceOp::kAbove;          // "trigger"."op"
  double TriggerValue = 0;               // "trigger"."value"; unused by kFault
  double PreS = 1;                       // "pre_s": 0 to 60
  double PostS = 1;                      // "post_s": 0.1 to 60
};

inline constexpr std::size_t kTraceMostRegisters = 8;

// The settings of a request's JSON body. Absent keys keep their defaults
// ("registers" and "trigger" have none). The error names the key at fault:
// "осциллограф: registers: от 1 до 8 адресов".
Result<TraceSettings> traceSettingsOf(const Json& body);
Json traceSettingsJson(const TraceSettings& s);

// The condition as a short text: "3201 выше 45", "бит 3 регистра 8192
// установлен", "авария ПЧ".
std::string traceConditionText(const TraceSettings& s);

// True when sample `now` meets the trigger, `before` being the sample ahead
// of it (none for the first). For kFault the values are the fault word.
bool traceTriggerMet(TraceOp op, double value, std::optional<double> before, double now);

class Trace {
 public:
  enum class State { kIdle, kWaiting, kTriggered, kDone, kCancelled };

  // REQUIRES: the record outlives the trace.
  explicit Trace(Config& c) : c_(c) {}
  ~Trace() { stop(); }
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // Starts a capture on its own task. Errors: a capture waiting or
  // triggered (ErrorKind::kBusy), the drive not on the line, no open link
  // (ErrorKind::kNotConnected). Takes Mu and the trace's lock, never the
  // line's.
  Error start(const TraceSettings& s);

  // Stops a capture waiting or triggered: "cancelled", nothing kept. False
  // when none was running.
  bool cancel();

  // {"state", "period_ms", "trigger_index", "samples", "settings", "drive",
  // "slave_id", "model", "errors", "id", "error"} (see README).
  Json state();

  // At the end of the run: cancels and waits for the task.
  void stop();

 private:
  struct Sample {
    double T = 0;  // seconds since the capture started
    std::vector<std::uint16_t> Values;  // as read, in the order of the plan's reads
  };
  struct Plan;
  // A new capture's state. REQUIRES: mu_ held.
  void begin(const TraceSettings& s, const Drive& drive, std::shared_ptr<const Plan> plan);
  void run(std::shared_ptr<const Plan> plan);
  // Keeps a finished capture in the history store and marks it done.
  void keep(const Json& body, std::chrono::system_clock::time_point triggeredAt);
  // The answer of state(), and the samples as "samples" has them.
  // REQUIRES: mu_ held.
  Json stateLocked() const;
  Json samplesJson() const;
  bool running() const { return state_ == State::kWaiting || state_ == State::kTriggered; }

  Config& c_;
  std::mutex mu_;  // leaf lock: guards what follows, never held across a transaction
  std::condition_variable wake_;
  std::thread task_;
  bool stop_ = false;
  State state_ = State::kIdle;
  TraceSettings settings_;
  std::shared_ptr<const Plan> plan_;
  std::string drive_, model_;
  std::int64_t slaveId_ = 0;
  std::deque<Sample> samples_;
  std::optional<std::size_t> triggerIndex_;
  std::optional<double> triggerT_;
  std::uint64_t taken_ = 0;  // samples taken, those dropped from the front included
  double firstT_ = 0, lastT_ = 0;
  std::int64_t errors_ = 0;
  std::string error_;
  std::optional<std::int64_t> id_;
};

// The record's trace, made with the first call. Takes neither Mu nor the
// trace's lock.
Trace& traceOf(Config& c);
