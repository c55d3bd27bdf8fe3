/*
 * Checks capture settings given as JSON and builds a plan from them: the registers each sample
 * reads, their scale, and how they group into line requests. A background task then reads the
 * drive at the set period and keeps a pre-trigger window. When the trigger condition is met it
 * samples for post_s more, then saves the capture to the record's history store. start joins any
 * earlier task and hands over to begin, which resets the shared state and launches run. run,
 * cancel, stop, keep and state share the fields under mu_. cancel and stop end a capture by
 * setting state_ and waking wake_, and only stop joins the task.
 */
#include "drive/trace.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "base/time_text.h"
#include "config/config.h"
#include "drive/block_read.h"
#include "drive/history_store.h"
#include "drive/line.h"
#include "drive/station.h"

namespace {

// One table serves both directions: traceOpName returns "" for an op missing from it, and
// traceOpOf returns nullopt for an unknown name.
constexpr struct {
  TraceOp Op;
  std::string_view Name;
} kOps[] = {
    {TraceOp::kAbove, "above"},   {TraceOp::kBelow, "below"},       {TraceOp::kRises, "rises"},
    {TraceOp::kFalls, "falls"},   {TraceOp::kBitSet, "bit_set"},    {TraceOp::kBitClear, "bit_clear"},
    {TraceOp::kFault, "fault"},
};

// Bounds a person can mean: a minute either side of the trigger, a sample
// from every millisecond to every ten seconds.
constexpr double kMostPreS = 60, kLeastPostS = 0.1, kMostPostS = 60;
constexpr std::int32_t kLeastPeriodMs = 1, kMostPeriodMs = 10000;

constexpr const char* kBusyText = "осциллограф уже запущен: дождитесь окончания записи или отмените её";

Error keyError(const std::string& key, const std::string& what) { return Error("осциллограф: " + key + ": " + what); }

// An absent or null key gives the fallback, which is the TraceSettings default for the callers
// here, while any other non-number is an error.
Result<double> numberAt(const Json& body, const std::string& key, double fallback) {
  if (!body.contains(key) || body[key].is_null()) return fallback;
  if (!body[key].is_number()) return keyError(key, "нужно число");
  return body[key].get<double>();
}

// A decimal text of a number without trailing zeros: 45, 45.5, 0.25.
std::string numberText(double v) {
  char buf[32];
  // %.6g keeps six significant digits, so 0.1 prints as "0.1", but 1234567 prints as
  // "1.23457e+06".
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

Result<std::uint16_t> addressOf(const Json& v, const std::string& key) {
  // The value must be a JSON integer in range: 5.5, -1 and 70000 are all refused.
  if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 65535) {
    return keyError(key, "нужен адрес регистра от 0 до 65535");
  }
  return static_cast<std::uint16_t>(v.get<std::int64_t>());
}

bool bitOf(double v, double bit) {
  // The value is rounded to the nearest integer before the shift: v 5 (binary 101) with bit 2
  // gives true, and with bit 1 gives false.
  return ((static_cast<std::uint32_t>(std::llround(v)) >> static_cast<unsigned>(bit)) & 1u) != 0;
}

}  // namespace

std::string_view traceOpName(TraceOp op) {
  for (const auto& o : kOps) {
    if (o.Op == op) return o.Name;
  }
  return "";
}

std::optional<TraceOp> traceOpOf(std::string_view name) {
  for (const auto& o : kOps) {
    if (o.Name == name) return o.Op;
  }
  return std::nullopt;
}

Result<TraceSettings> traceSettingsOf(const Json& body) {
  if (!body.is_object()) return Error("осциллограф: нужен объект JSON с настройками");
  TraceSettings s;
  // The keys are checked in order and the first failure is returned. Optional keys that are absent
  // keep the TraceSettings defaults.
  if (body.contains("drive") && !body["drive"].is_null()) {
    const Json& d = body["drive"];
    if (d.is_string()) {
      s.Drive = d.get<std::string>();
    } else if (d.is_number_integer()) {
      // An integer drive becomes its decimal text, which Station::find then matches as a slave ID.
      s.Drive = std::to_string(d.get<std::int64_t>());
    } else {
      return keyError("drive", "нужно имя привода или его адрес");
    }
  }
  const std::string manyText = "от 1 до " + std::to_string(kTraceMostRegisters) + " адресов";
  if (!body.contains("registers") || !body["registers"].is_array()) return keyError("registers", manyText);
  const Json& regs = body["registers"];
  if (regs.empty() || regs.size() > kTraceMostRegisters) return keyError("registers", manyText);
  std::set<std::uint16_t> seen;
  for (const Json& r : regs) {
    Result<std::uint16_t> a = addressOf(r, "registers");
    if (!a) return a.error();
    // The set catches repeats: [10, 20, 10] is refused at the second 10.
    if (!seen.insert(*a).second) return keyError("registers", "адрес " + std::to_string(*a) + " повторяется");
    s.Registers.push_back(*a);
  }
  if (body.contains("period_ms") && !body["period_ms"].is_null()) {
    const Json& p = body["period_ms"];
    if (!p.is_number_integer() || p.get<std::int64_t>() < kLeastPeriodMs || p.get<std::int64_t>() > kMostPeriodMs) {
      return keyError("period_ms", "нужно целое число от " + std::to_string(kLeastPeriodMs) + " до " +
                                       std::to_string(kMostPeriodMs));
    }
    s.PeriodMs = static_cast<std::int32_t>(p.get<std::int64_t>());
  }
  if (!body.contains("trigger") || !body["trigger"].is_object()) return keyError("trigger", "нужен объект с условием");
  const Json& t = body["trigger"];
  if (!t.contains("op") || !t["op"].is_string()) return keyError("trigger.op", "нужно одно из above, below, rises, falls, bit_set, bit_clear, fault");
  const std::optional<TraceOp> op = traceOpOf(t["op"].get<std::string>());
  if (!op) {
    return keyError("trigger.op", "неизвестное условие " + goQuote(t["op"].get<std::string>()) +
                                      ": нужно одно из above, below, rises, falls, bit_set, bit_clear, fault");
  }
  s.Op = *op;
  // A fault trigger needs neither an address nor a value; both keep their defaults.
  if (s.Op != TraceOp::kFault) {
    if (!t.contains("address")) return keyError("trigger.address", "нужен адрес регистра от 0 до 65535");
    Result<std::uint16_t> a = addressOf(t["address"], "trigger.address");
    if (!a) return a.error();
    s.TriggerAddress = *a;
    if (!t.contains("value") || !t["value"].is_number()) return keyError("trigger.value", "нужно число");
    s.TriggerValue = t["value"].get<double>();
    // A bit number must be whole and from 0 to 15: 3.0 is accepted, while 3.5 and 16 are refused.
    if ((s.Op == TraceOp::kBitSet || s.Op == TraceOp::kBitClear) &&
        (s.TriggerValue < 0 || s.TriggerValue > 15 || s.TriggerValue != std::floor(s.TriggerValue))) {
      return keyError("trigger.value", "нужен номер бита от 0 до 15");
    }
  }
  Result<double> pre = numberAt(body, "pre_s", s.PreS);
  if (!pre) return pre.error();
  // Because the test is written negated, a NaN would fail it too.
  if (!(*pre >= 0 && *pre <= kMostPreS)) return keyError("pre_s", "нужно число секунд от 0 до " + numberText(kMostPreS));
  s.PreS = *pre;
  Result<double> post = numberAt(body, "post_s", s.PostS);
  if (!post) return post.error();
  if (!(*post >= kLeastPostS && *post <= kMostPostS)) {
    return keyError("post_s", "нужно число секунд от " + numberText(kLeastPostS) + " до " + numberText(kMostPostS));
  }
  s.PostS = *post;
  return s;
}

Json traceSettingsJson(const TraceSettings& s) {
  // For a fault trigger the address and value are emitted as null, since they were never set from
  // the request.
  Json trigger = {{"address", s.Op == TraceOp::kFault ? Json(nullptr) : Json(s.TriggerAddress)},
                  {"op", std::string(traceOpName(s.Op))},
                  {"value", s.Op == TraceOp::kFault ? Json(nullptr) : Json(s.TriggerValue)}};
  return Json{{"drive", s.Drive},     {"registers", s.Registers}, {"period_ms", s.PeriodMs},
              {"trigger", trigger},    {"pre_s", s.PreS},          {"post_s", s.PostS}};
}

std::string traceConditionText(const TraceSettings& s) {
  const std::string reg = std::to_string(s.TriggerAddress);
  const std::string v = numberText(s.TriggerValue);
  switch (s.Op) {
    case TraceOp::kAbove:
      return reg + " выше " + v;
    case TraceOp::kBelow:
      return reg + " ниже " + v;
    case TraceOp::kRises:
      return reg + " растёт через " + v;
    case TraceOp::kFalls:
      return reg + " падает через " + v;
    case TraceOp::kBitSet:
      return "бит " + v + " регистра " + reg + " установлен";
    case TraceOp::kBitClear:
      return "бит " + v + " регистра " + reg + " сброшен";
    case TraceOp::kFault:
      return "авария ПЧ";
  }
  return "";
}

// Level ops test only the current value, so they can fire on the very first sample. Edge ops and
// fault need a previous sample: with rises at 50, before 50 and now 51 fires, but before 51 and
// now 52 does not.
bool traceTriggerMet(TraceOp op, double value, std::optional<double> before, double now) {
  switch (op) {
    case TraceOp::kAbove:
      return now > value;
    case TraceOp::kBelow:
      return now < value;
    case TraceOp::kRises:
      return before && *before <= value && now > value;
    case TraceOp::kFalls:
      return before && *before >= value && now < value;
    case TraceOp::kBitSet:
      return before && !bitOf(*before, value) && bitOf(now, value);
    case TraceOp::kBitClear:
      return before && bitOf(*before, value) && !bitOf(now, value);
    case TraceOp::kFault:
      return before && *before == 0 && now != 0;
  }
  return false;
}

// What each sample reads: the addresses (ascending, distinct), the requests
// that bring them, and the scale of each value.
struct Trace::Plan {
  std::uint8_t Slave = 0;
  std::vector<std::uint16_t> Reads;
  std::vector<double> Divisor;  // display value = raw / Divisor
  // Each request as [first, last] of Reads' indexes; a request of one
  // register is a single read.
  std::vector<std::pair<std::size_t, std::size_t>> Requests;
  // The index of the triggering register in Reads and Divisor, which run uses to pick the trigger
  // value out of each sample.
  std::size_t TriggerAt = 0;  // index in Reads of the register the trigger looks at
  std::chrono::microseconds Period{};
};

namespace {

// The decimals the model gives a register: a monitored value's, else the
// table parameter's at that address; none for a register it does not
// describe.
std::optional<std::int32_t> decimalsOf(const DriveModel& m, std::uint16_t address) {
  // A monitored register's decimals take precedence over a table parameter at the same address.
  for (const MonitorReg& r : m.MonRegs) {
    if (r.Address == address) return r.Decimal;
  }
  for (const Param& p : m.Params) {
    if (p.Address == address) return p.Decimal;
  }
  return std::nullopt;
}

}  // namespace

Error Trace::start(const TraceSettings& s) {
  std::thread ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Refused while a capture is waiting or triggered. A cancelled or finished capture may still
    // own a task, which is joined below.
    if (running()) return Error(ErrorKind::kBusy, kBusyText);
    // The last capture's task has ended, or ends at its next look at the
    // state: waited for without the lock, which it takes.
    ended = std::move(task_);
  }
  // Joined outside mu_, because the ending task takes mu_ before it returns.
  if (ended.joinable()) ended.join();
  Station& station = stationOf(c_);
  std::shared_ptr<Drive> drive;
  if (s.Drive.empty()) {
    drive = station.current();
  } else {
    Result<std::shared_ptr<Drive>> found = station.find(s.Drive);
    if (!found) return found.error();
    drive = *found;
  }
  if (!drive) return Error("осциллограф: нет привода на линии");
  bool blocks = false;
  int blockMax = 1;
  {
    std::lock_guard<std::mutex> lock(c_.Mu);
    if (!c_.Connected) return Error(ErrorKind::kNotConnected, "осциллограф: нет соединения с ПЧ");
    blocks = c_.Mb.BlockReads;
    // The block size is clamped to 1..125 whatever the record holds, and both values are read
    // under Mu once for the whole capture.
    blockMax = std::clamp<int>(c_.Mb.BlockMax, 1, 125);
  }

  auto plan = std::make_shared<Plan>();
  const DriveModel& model = drive->model();
  plan->Slave = drive->slaveId();
  plan->Period = std::chrono::milliseconds(s.PeriodMs);
  // A fault trigger watches the model's error register instead of a register from the request.
  const std::uint16_t triggerReg = s.Op == TraceOp::kFault ? model.ErrReg.Address : s.TriggerAddress;
  std::set<std::uint16_t> reads(s.Registers.begin(), s.Registers.end());
  reads.insert(triggerReg);
  // The set sorts the addresses and drops duplicates, and the trigger register is added even if
  // unlisted: registers [300, 100] with trigger 200 give Reads [100, 200, 300] and TriggerAt 1.
  plan->Reads.assign(reads.begin(), reads.end());
  for (std::size_t i = 0; i < plan->Reads.size(); ++i) {
    const std::uint16_t a = plan->Reads[i];
    const std::optional<std::int32_t> d = decimalsOf(model, a);
    // The divisor is 10 to the register's decimals: decimals 2 give 100, so a raw 4550 shows as
    // 45.5.
    plan->Divisor.push_back(d ? std::pow(10.0, *d) : 1.0);
    if (a == triggerReg) plan->TriggerAt = i;
  }
  // One request where the span fits the line's block limit, else the blocks
  // the table read would make; one register per request without blocks.
  const std::size_t n = plan->Reads.size();
  // The span counts the gap registers too: Reads [100, 101, 110] span 11 and fit in one request,
  // while [100, 200, 300] span 201 and exceed 125.
  if (blocks && n > 1 && plan->Reads.back() - plan->Reads.front() + 1 <= blockMax) {
    plan->Requests.push_back({0, n - 1});
  } else if (blocks) {
    std::size_t at = 0;
    for (const std::vector<std::uint16_t>& b : groupIntoBlocks(plan->Reads, blockMax)) {
      // Each block advances `at` by its size, so the index ranges line up with Reads only if the
      // blocks cover Reads in order.
      plan->Requests.push_back({at, at + b.size() - 1});
      at += b.size();
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) plan->Requests.push_back({i, i});
  }

  {
    std::lock_guard<std::mutex> lock(mu_);
    // Checked again: another start may have come in meanwhile.
    if (running() || task_.joinable()) return Error(ErrorKind::kBusy, kBusyText);
    if (stop_) return Error("осциллограф: программа завершает работу");
    // begin runs under the same lock as the second check, so no other start can slip in between
    // them.
    begin(s, *drive, plan);
  }
  logPrint("осциллограф: запись " + drive->name() + " (ID " + std::to_string(drive->slaveId()) + "), условие: " +
           traceConditionText(s));
  return Error();
}

// REQUIRES mu_ held. Every field of the previous capture is reset before the task starts, and
// state_ is kWaiting by then so that run sees the capture as running.
void Trace::begin(const TraceSettings& s, const Drive& drive, std::shared_ptr<const Plan> plan) {
  settings_ = s;
  plan_ = plan;
  drive_ = drive.name();
  slaveId_ = drive.slaveId();
  model_ = drive.type();
  samples_.clear();
  triggerIndex_.reset();
  triggerT_.reset();
  taken_ = 0;
  firstT_ = lastT_ = 0;
  errors_ = 0;
  error_.clear();
  id_.reset();
  state_ = State::kWaiting;
  // The task gets its own reference to the plan, so plan_ may be replaced by a later begin without
  // pulling the plan from under a task that is still running.
  task_ = std::thread([this, plan] { run(plan); });
}

// This only marks the capture cancelled and wakes the task without joining it; the next start or
// stop does the join.
bool Trace::cancel() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running()) return false;
    state_ = State::kCancelled;
    wake_.notify_all();
  }
  logPrint("осциллограф: запись отменена");
  return true;
}

void Trace::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Setting stop_ makes every later start refuse, so no task can begin after the join below.
    stop_ = true;
    if (running()) state_ = State::kCancelled;
    wake_.notify_all();
  }
  if (task_.joinable()) task_.join();
}

void Trace::run(std::shared_ptr<const Plan> plan) {
  Line& line = lineOf(c_);
  const auto started = std::chrono::steady_clock::now();
  auto next = started;
  // Once set, singles stays set for the rest of this capture.
  bool singles = false;  // the drive refused a block: one register per request from now on
  std::optional<double> before;
  TraceSettings s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The settings are copied once under the lock and then read without it.
    s = settings_;
  }
  std::chrono::system_clock::time_point triggeredAt;
  for (;;) {
    // The sample time is taken before the requests, so it marks when the reads began.
    const auto at = std::chrono::steady_clock::now();
    std::vector<std::uint16_t> values(plan->Reads.size());
    Error failed;
    // The requests, each on a turn of its own: nothing but the line's lock
    // is held across them.
    const auto readRange = [&](std::size_t first, std::size_t last) -> Error {
      if (first == last) {
        Result<std::uint16_t> v = line.read(plan->Slave, plan->Reads[first], LinePriority::kTable);
        if (!v) return v.error();
        values[first] = *v;
        return Error();
      }
      const std::uint16_t from = plan->Reads[first];
      const auto count = static_cast<std::uint16_t>(plan->Reads[last] - from + 1);
      Result<std::vector<std::uint16_t>> v = line.readBlock(plan->Slave, from, count, LinePriority::kTable);
      if (!v) return v.error();
      // Each value is picked from the block by its offset: with from 100, Reads[i] 110 is
      // (*v)[10].
      for (std::size_t i = first; i <= last; ++i) values[i] = (*v)[plan->Reads[i] - from];
      return Error();
    };
    for (const auto& [first, last] : plan->Requests) {
      if (singles && first != last) {
        for (std::size_t i = first; i <= last && !failed; ++i) failed = readRange(i, i);
      } else {
        failed = readRange(first, last);
        // Only an exception reply to a block switches to single reads, and it retries this range
        // one register at a time. Any other error ends the round.
        if (failed.is(ErrorKind::kException) && first != last) {
          singles = true;
          failed = Error();
          for (std::size_t i = first; i <= last && !failed; ++i) failed = readRange(i, i);
        }
      }
      if (failed) break;
    }

    Json body;
    bool ended = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A capture cancelled during the reads drops this round's values.
      if (!running()) return;
      if (failed) {
        ++errors_;
        error_ = failed.text();
        // A failed round is counted and skipped, and only a lost connection ends the capture.
        // Other errors are retried at the next period, with before left unchanged.
        if (failed.is(ErrorKind::kNotConnected)) {
          state_ = State::kCancelled;
          ended = true;
        }
      } else {
        const double t = std::chrono::duration<double>(at - started).count();
        if (taken_ == 0) firstT_ = t;
        lastT_ = t;
        ++taken_;
        // Bits and the fault word as the drive sends them, levels in display units.
        const bool raw = s.Op == TraceOp::kBitSet || s.Op == TraceOp::kBitClear || s.Op == TraceOp::kFault;
        // Bit and fault ops compare raw words, while level ops compare display units: with divisor
        // 10, raw 453 gives 45.3, which is above a value of 45.
        const double now = values[plan->TriggerAt] / (raw ? 1.0 : plan->Divisor[plan->TriggerAt]);
        samples_.push_back(Sample{t, std::move(values)});
        if (state_ == State::kWaiting) {
          // Only pre_s of the samples before the trigger are kept.
          while (!samples_.empty() && samples_.front().T < t - s.PreS - 1e-9) samples_.pop_front();
          if (traceTriggerMet(s.Op, s.TriggerValue, before, now)) {
            state_ = State::kTriggered;
            // Trimming stops once the capture has triggered, so this index into samples_ stays
            // valid.
            triggerIndex_ = samples_.size() - 1;
            triggerT_ = t;
            triggeredAt = std::chrono::system_clock::now();
          }
        } else if (t - *triggerT_ >= s.PostS) {
          body = stateLocked();
          body["state"] = "done";
        }
        before = now;
      }
    }
    if (ended) {
      logPrint("осциллограф: запись прервана: " + failed.text());
      return;
    }
    if (!body.is_null()) {
      // keep runs without mu_, because the save may be slow while state and cancel still need the
      // lock.
      keep(body, triggeredAt);
      return;
    }
    next += plan->Period;
    const auto after = std::chrono::steady_clock::now();
    // A request that takes longer than the period: the next sample at once.
    if (next < after) next = after;
    std::unique_lock<std::mutex> lock(mu_);
    // The wait wakes early when cancel or stop changes the state.
    wake_.wait_until(lock, next, [&] { return !running(); });
    if (!running()) return;
  }
}

void Trace::keep(const Json& body, std::chrono::system_clock::time_point triggeredAt) {
  std::shared_ptr<HistoryStore> store;
  {
    // The store pointer is copied under Mu and then used without it.
    std::lock_guard<std::mutex> lock(c_.Mu);
    store = c_.Records;
  }
  HistoryEntry e;
  e.Kind = kTraceKind;
  e.Time = rfc3339Local(triggeredAt);
  e.Drive = body["drive"].get<std::string>();
  e.SlaveId = body["slave_id"].get<std::int64_t>();
  e.Model = body["model"].get<std::string>();
  TraceSettings s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    s = settings_;
  }
  e.Fault = traceConditionText(s);
  Result<std::int64_t> id = store ? store->save(e, body) : Result<std::int64_t>(Error("осциллограф: хранилище записей недоступно"));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // If the capture was cancelled during the save, the store's result is dropped and the state
    // stays cancelled.
    if (state_ != State::kTriggered) return;  // cancelled while it was kept
    state_ = State::kDone;
    if (id) id_ = *id;
    if (!id) error_ = id.error().text();
  }
  logPrint(id ? "осциллограф: запись завершена и сохранена, №" + std::to_string(*id)
              : "осциллограф: запись завершена, но не сохранена: " + id.error().text());
}

Json Trace::samplesJson() const {
  Json out = Json::array();
  for (const Sample& smp : samples_) {
    Json values = Json::object();
    for (std::size_t i = 0; i < smp.Values.size(); ++i) {
      // Every value is divided by its divisor, bit and fault registers included, and keyed by its
      // decimal address.
      values[std::to_string(plan_->Reads[i])] = smp.Values[i] / plan_->Divisor[i];
    }
    out.push_back(Json{{"t", smp.T}, {"values", std::move(values)}});
  }
  return out;
}

// REQUIRES mu_ held. kStates is indexed by State's numeric value, so its order has to follow the
// enum.
Json Trace::stateLocked() const {
  static constexpr const char* kStates[] = {"idle", "waiting", "triggered", "done", "cancelled"};
  Json j = Json::object();
  j["state"] = kStates[static_cast<int>(state_)];
  // This is the mean measured spacing: first sample at 0, last at 2.0 s and 5 taken give 500 ms.
  // It counts samples that were trimmed too.
  j["period_ms"] = taken_ >= 2 ? Json((lastT_ - firstT_) * 1000.0 / static_cast<double>(taken_ - 1)) : Json(nullptr);
  j["trigger_index"] = triggerIndex_ ? Json(*triggerIndex_) : Json(nullptr);
  j["trigger_t"] = triggerT_ ? Json(*triggerT_) : Json(nullptr);
  j["settings"] = state_ == State::kIdle ? Json(nullptr) : traceSettingsJson(settings_);
  j["condition"] = state_ == State::kIdle ? Json(nullptr) : Json(traceConditionText(settings_));
  j["drive"] = drive_;
  j["slave_id"] = slaveId_;
  j["model"] = model_;
  j["errors"] = errors_;
  j["id"] = id_ ? Json(*id_) : Json(nullptr);
  j["error"] = error_;
  j["samples"] = plan_ ? samplesJson() : Json::array();
  return j;
}

Json Trace::state() {
  std::lock_guard<std::mutex> lock(mu_);
  return stateLocked();
}

Trace& traceOf(Config& c) {
  // Its own lock, not Mu: the trace is asked for with Mu held and without.
  static std::mutex made;
  std::lock_guard<std::mutex> lock(made);
  if (!c.Trace_) c.Trace_ = std::make_shared<Trace>(c);
  return *c.Trace_;
}
