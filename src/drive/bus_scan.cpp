#include "drive/bus_scan.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/globals.h"
#include "base/log.h"
#include "base/text.h"
#include "catalogue/value_rules.h"
#include "config/config.h"
#include "drive/line.h"
#include "drive/doctor.h"
#include "drive/model_select.h"
#include "drive/table.h"
#include "link/modbus_master.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr int kFirstId = 1, kLastId = 247;
const char* const kParities[] = {"N", "E", "O"};

// Below this a drive's turnaround is not worth waiting for: the scan is
// the quick look, the doctor the patient one.
constexpr nanoseconds kTurnaround = std::chrono::milliseconds(2);
constexpr nanoseconds kConfiguredWait = std::chrono::milliseconds(100);

// Registers of each model probed for its guess: this many of its rows with
// telling limits, spread over its table, besides its last row and its status
// register.
constexpr std::size_t kRangeProbes = 8;

// One register a model's guess is judged by: the answer fits when it lies
// within [Min, Max] (read signed when Min is negative) and, for a status
// word in value form, is one of the values the model shows.
struct RangeProbe {
  std::uint16_t Address = 0;
  std::int64_t Min = 0, Max = 0xFFFF;
  std::set<std::int64_t> Values;  // empty: any value in range fits
};

// What tells one model from another on the line: whether its registers
// answer with values its table allows.
struct ModelSignature {
  std::string Model;
  std::vector<RangeProbe> Probes;
};

const std::string* lookUp(const std::optional<TextMap>& opts, const std::string& model) {
  if (!opts) return nullptr;
  const auto it = opts->find(model);
  return it == opts->end() ? nullptr : &it->second;
}

// The rows of a table worth probing: limits that are numbers and that leave
// out some register values. Those that leave out 0 come first: a register a
// drive lacks answers 0 on many drives, or nothing.
std::vector<RangeProbe> rangeProbes(const std::vector<Param>& params) {
  std::vector<RangeProbe> noZero, withZero;
  for (const Param& p : params) {
    Result<Limit> min = parseLimit(p, p.Min), max = parseLimit(p, p.Max);
    if (!min || !max || !min->Reference.empty() || !max->Reference.empty()) continue;
    const bool everything = (min->Value <= 0 && max->Value >= 0xFFFF) || (min->Value <= -0x8000 && max->Value >= 0x7FFF);
    if (everything) continue;
    (min->Value > 0 ? noZero : withZero).push_back(RangeProbe{p.Address, min->Value, max->Value, {}});
  }
  std::vector<RangeProbe>& pool = noZero;
  if (pool.size() < kRangeProbes) pool.insert(pool.end(), withZero.begin(), withZero.end());
  if (pool.size() <= kRangeProbes) return pool;
  std::vector<RangeProbe> out;
  for (std::size_t i = 0; i < kRangeProbes; ++i) out.push_back(pool[i * pool.size() / kRangeProbes]);
  return out;
}

// REQUIRES: Mu held.
std::vector<ModelSignature> modelSignatures(const Config& c) {
  std::vector<ModelSignature> out;
  if (!c.TypeOpts) return out;
  for (const auto& [model, file] : *c.TypeOpts) {
    ModelSignature m;
    m.Model = model;
    if (const std::string* status = lookUp(c.StatRegOpts, model)) {
      StatusReg bits;
      StatusRegBytes values;
      if (!loadStatRegDesc(c, &bits, *status) && bits.Bits && !bits.Bits->empty()) {
        m.Probes.push_back(RangeProbe{bits.Address, 0, 0xFFFF, {}});
      } else if (!loadStatRegDescBytes(c, &values, *status)) {
        RangeProbe status{values.Address, 0, 0xFFFF, {}};
        if (values.Bytes) {
          for (const auto& [v, text] : *values.Bytes) status.Values.insert(v);
        }
        m.Probes.push_back(status);
      }
    }
    Result<std::vector<Param>> params = readParamsCSV(c, file);
    if (params && !params->empty()) {
      for (const RangeProbe& p : rangeProbes(*params)) m.Probes.push_back(p);
      // The highest register: a drive of a smaller table of the family has none.
      const Param& last = *std::max_element(params->begin(), params->end(),
                                            [](const Param& a, const Param& b) { return a.Address < b.Address; });
      Result<Limit> min = parseLimit(last, last.Min), max = parseLimit(last, last.Max);
      const bool numbers = min && max && min->Reference.empty() && max->Reference.empty();
      const bool probed = std::any_of(m.Probes.begin(), m.Probes.end(), [&](const RangeProbe& p) { return p.Address == last.Address; });
      if (!probed) {
        // Limits that are no numbers: any answer fits.
        m.Probes.push_back(numbers ? RangeProbe{last.Address, min->Value, max->Value, {}} : RangeProbe{last.Address, -0x8000, 0xFFFF, {}});
      }
    }
    if (!m.Probes.empty()) out.push_back(std::move(m));
  }
  return out;
}

struct Plan {
  std::string Port;
  std::int32_t DataBits = 8, StopBits = 1;
  int ConfiguredId = 1;
  nanoseconds Timeout{100'000'000};
  std::uint16_t ProbeAddress = 0;
  std::vector<std::pair<std::int32_t, std::string>> Settings;  // configured first
  std::vector<ModelSignature> Models;
  Line* TheLine = nullptr;  // the record's line, taken for the scan
};

Result<Plan> makePlan(Config& c) {
  std::lock_guard<std::mutex> lock(c.Mu);
  if (c.Emulate) return Error("поиск устройств недоступен в режиме эмуляции");
  Plan p;
  p.Port = c.Mb.Port;
  p.DataBits = c.Mb.DataBits == 0 ? 8 : c.Mb.DataBits;
  p.StopBits = c.Mb.StopBits == 0 ? 1 : c.Mb.StopBits;
  p.ConfiguredId = std::clamp<int>(c.Mb.SlaveID, kFirstId, kLastId);
  if (c.Mb.Timeout > 0) p.Timeout = nanoseconds(c.Mb.Timeout);
  p.ProbeAddress = c.Params.empty() ? 0 : c.Params.front().Address;
  if (c.IsByteStatusReg || (c.StatReg.Bits && !c.StatReg.Bits->empty())) p.ProbeAddress = c.StatReg.Address;
  std::vector<std::int32_t> speeds = c.Mb.BaudRateOpts.value_or(std::vector<std::int32_t>{});
  if (speeds.empty()) speeds.push_back(c.Mb.BaudRate == 0 ? 19200 : c.Mb.BaudRate);
  const std::string parity = c.Mb.Parity.empty() ? "E" : c.Mb.Parity;
  p.Settings.push_back({c.Mb.BaudRate == 0 ? 19200 : c.Mb.BaudRate, parity});
  for (std::int32_t baud : speeds) {
    for (const char* par : kParities) {
      if (std::find(p.Settings.begin(), p.Settings.end(), std::make_pair(baud, std::string(par))) == p.Settings.end()) {
        p.Settings.push_back({baud, par});
      }
    }
  }
  p.Models = modelSignatures(c);
  p.TheLine = &lineOf(c);
  return p;
}

// Holds the line for the scan; gives it back when it goes.
class LineHold {
 public:
  explicit LineHold(Line& line) : line_(line), held_(line.take(kLineTakenText)) {}
  ~LineHold() {
    if (held_) line_.release();
  }
  bool held() const { return held_; }

 private:
  Line& line_;
  const bool held_;
};

class Scanner {
 public:
  Scanner(const Plan& plan, OperationProgress::Scope& work) : plan_(plan), work_(work) {}

  // Tries `ids` at one setting, each waiting `timeout` for its first byte;
  // false when the scan is to stop.
  bool sweep(std::size_t setting, const std::vector<int>& ids, nanoseconds timeout, ScanResult& r, Error* err) {
    const auto& [baud, parity] = plan_.Settings[setting];
    HandlerSettings hs;
    hs.Line = SerialSettings{plan_.Port, baud, plan_.DataBits, parity, plan_.StopBits};
    hs.Timeout = timeout;
    ModbusHandler handler(hs);
    {
      Line::Turn bus(*plan_.TheLine, LinePriority::kInteractive);
      if (Error e = handler.open()) {
        *err = e;
        return false;
      }
    }
    const nanoseconds gap = std::max<nanoseconds>(scanTimeout(hs.Line) / 4, std::chrono::milliseconds(2));
    // A drive slower than the short wait answers while the next request is
    // being made ready or is already out: its frame still names its address.
    std::optional<modbus::Request> previous;
    std::set<int> asked;
    const auto late = [&](const modbus::Request& asked, const RawExchange& raw) {
      const ProbeVerdict v = classifyProbe(asked, raw);
      if (v.What == ProbeVerdict::Kind::kGood || v.What == ProbeVerdict::Kind::kException) {
        found(setting, asked[0], hs.Timeout + raw.Rtt, r);
      }
    };
    for (int id : ids) {
      if (work_.cancelled()) {
        r.Cancelled = true;
        return false;
      }
      const modbus::Request request = modbus::readRequest(static_cast<std::uint8_t>(id), plan_.ProbeAddress);
      RawExchange raw;
      {
        Line::Turn bus(*plan_.TheLine, LinePriority::kInteractive);
        raw = handler.probe(request, hs.Timeout, gap);
      }
      ++r.Tries;
      work_.step(r.Tries, 0);
      if (raw.Err) {
        *err = raw.Err;
        return false;
      }
      const ProbeVerdict v = classifyProbe(request, raw);
      if (!raw.Bytes.empty() || !raw.Late.empty()) heard_.insert(setting);
      if (v.What == ProbeVerdict::Kind::kGood || v.What == ProbeVerdict::Kind::kException ||
          v.What == ProbeVerdict::Kind::kOtherSlave) {
        sound_.insert(setting);
      }
      if (previous && !raw.Late.empty()) late(*previous, RawExchange{raw.Late, Error(), nanoseconds(0), {}});
      if (v.What == ProbeVerdict::Kind::kGood || v.What == ProbeVerdict::Kind::kException) {
        found(setting, id, raw.Rtt, r);
      } else if (v.What == ProbeVerdict::Kind::kOtherSlave && asked.count(v.Slave) != 0) {
        // A sound frame names the drive that sent it: one asked earlier.
        found(setting, v.Slave, hs.Timeout + raw.Rtt, r);
      }
      previous = request;
      asked.insert(id);
    }
    return true;
  }

  // A drive that answered; once per setting and address.
  void found(std::size_t setting, int id, nanoseconds rtt, ScanResult& r) {
    if (!found_.insert({setting, id}).second) return;
    const auto& [baud, parity] = plan_.Settings[setting];
    r.Found.push_back(FoundDrive{baud, parity, id, rtt, {}});
    logPrint("поиск устройств: найдено устройство:", baud, parity, "адрес", id);
  }

  bool sound(std::size_t s) const { return sound_.count(s) != 0; }
  bool heard(std::size_t s) const { return heard_.count(s) != 0; }

 private:
  const Plan& plan_;
  OperationProgress::Scope& work_;
  std::set<std::size_t> sound_, heard_;
  std::set<std::pair<std::size_t, int>> found_;
};

bool fits(const RangeProbe& p, std::uint16_t answer) {
  const std::int64_t v = p.Min < 0 ? static_cast<std::int64_t>(static_cast<std::int16_t>(answer)) : answer;
  return v >= p.Min && v <= p.Max && (p.Values.empty() || p.Values.count(v) != 0);
}

// Every model ranked by the share of its probed registers that the drive
// answers within their rows' limits, best first (a tie by name).
std::vector<ModelGuess> rankModels(const Plan& plan, const FoundDrive& d, OperationProgress::Scope& work) {
  HandlerSettings hs;
  hs.Line = SerialSettings{plan.Port, d.BaudRate, plan.DataBits, d.Parity, plan.StopBits};
  hs.Timeout = plan.Timeout;
  ModbusHandler handler(hs);
  std::map<std::uint16_t, std::optional<std::uint16_t>> answers;  // empty: refused or silent
  for (const ModelSignature& m : plan.Models) {
    for (const RangeProbe& p : m.Probes) answers.emplace(p.Address, std::nullopt);
  }
  // A second pass asks again where the first had no sound frame: a drive
  // still answering the scan's last tries, or a slow moment, must not count
  // against a model. A refusal is an answer and is not asked again.
  std::set<std::uint16_t> refused;
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& [address, value] : answers) {
      if (value || refused.count(address) != 0) continue;
      if (work.cancelled()) return {};
      const modbus::Request request = modbus::readRequest(static_cast<std::uint8_t>(d.SlaveId), address);
      RawExchange raw;
      {
        Line::Turn bus(*plan.TheLine, LinePriority::kInteractive);
        if (handler.open()) return {};
        raw = handler.probe(request, hs.Timeout, std::chrono::milliseconds(20));
      }
      const ProbeVerdict::Kind verdict = classifyProbe(request, raw).What;
      if (verdict == ProbeVerdict::Kind::kGood) value = static_cast<std::uint16_t>(raw.Bytes[3] << 8 | raw.Bytes[4]);
      if (verdict == ProbeVerdict::Kind::kException) refused.insert(address);
    }
  }
  std::vector<ModelGuess> out;
  for (const ModelSignature& m : plan.Models) {
    ModelGuess g{m.Model, 0, static_cast<int>(m.Probes.size())};
    for (const RangeProbe& p : m.Probes) {
      const std::optional<std::uint16_t>& a = answers[p.Address];
      if (a && fits(p, *a)) ++g.Fit;
    }
    out.push_back(g);
  }
  std::stable_sort(out.begin(), out.end(), [](const ModelGuess& a, const ModelGuess& b) {
    return static_cast<std::int64_t>(a.Fit) * b.Probed > static_cast<std::int64_t>(b.Fit) * a.Probed;
  });
  return out;
}

std::string msText(nanoseconds d) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", static_cast<double>(d.count()) / 1e6);
  return b;
}

// A scan about to run: its plan, the line held for it and its progress,
// until it goes (the progress ends first, then the line is given back).
struct ScanRun {
  Plan ThePlan;
  std::unique_ptr<LineHold> Hold;
  std::unique_ptr<OperationProgress::Scope> Work;
};

// The plan, the line and the progress, or why a scan cannot start.
Result<std::unique_ptr<ScanRun>> beginScan(Config& c) {
  Result<Plan> plan = makePlan(c);
  if (!plan) return plan.error();
  auto run = std::make_unique<ScanRun>();
  run->ThePlan = std::move(*plan);
  run->Hold = std::make_unique<LineHold>(*run->ThePlan.TheLine);
  if (!run->Hold->held()) return Error("поиск устройств уже идёт");
  const std::int64_t total = static_cast<std::int64_t>(run->ThePlan.Settings.size()) * (kLastId - kFirstId + 1);
  // Shown on "/progress/" from the moment the scan is under way.
  run->Work.reset(new OperationProgress::Scope(c.Work.begin("scan", total)));
  return run;
}

// Runs a begun scan; its result (or why it failed) is kept for lastScan
// before the line is given back.
Result<ScanResult> runScan(Config& c, ScanRun& run) {
  const Plan& plan = run.ThePlan;
  OperationProgress::Scope& work = *run.Work;
  logPrint("поиск устройств на линии", plan.Port);
  const Clock::time_point start = Clock::now();

  ScanResult r;
  Scanner scanner(plan, work);
  Error err;
  bool goOn = true;
  for (std::size_t s = 0; goOn && s < plan.Settings.size(); ++s) {
    // The configured address is worth a longer wait: a drive slow to answer
    // is still found at its setting, for a few tries only.
    const SerialSettings line{plan.Port, plan.Settings[s].first, plan.DataBits, plan.Settings[s].second, plan.StopBits};
    goOn = scanner.sweep(s, {plan.ConfiguredId}, std::max(scanTimeout(line), std::min(plan.Timeout, kConfiguredWait)), r, &err);
  }
  std::vector<int> others;
  for (int id = kFirstId; id <= kLastId; ++id) {
    if (id != plan.ConfiguredId) others.push_back(id);
  }
  // Sound frames first, then bytes of any kind, then silence.
  for (int pass = 0; goOn && pass < 3; ++pass) {
    for (std::size_t s = 0; goOn && s < plan.Settings.size(); ++s) {
      const int rank = scanner.sound(s) ? 0 : scanner.heard(s) ? 1 : 2;
      if (rank != pass) continue;
      const SerialSettings line{plan.Port, plan.Settings[s].first, plan.DataBits, plan.Settings[s].second, plan.StopBits};
      goOn = scanner.sweep(s, others, scanTimeout(line), r, &err);
    }
  }
  if (!err) {
    for (FoundDrive& d : r.Found) {
      if (!r.Cancelled) d.Guesses = rankModels(plan, d, work);
      r.Cancelled = r.Cancelled || work.cancelled();
    }
  }
  r.Took = Clock::now() - start;
  r.Failure = err ? err.text() : "";
  if (!err) {
    logPrint("поиск устройств окончен: найдено " +
             pluralCount(static_cast<std::int64_t>(r.Found.size()), "устройство", "устройства", "устройств") + " за " +
             pluralCount(r.Tries, "попытку", "попытки", "попыток"));
  }
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    c.LastScan_ = std::make_shared<const ScanResult>(r);
  }
  if (err) return err;
  return r;
}

}  // namespace

// The panel's scan on a task of its own. The record owns it, so that the
// task never outlives what it works on.
class ScanTask {
 public:
  explicit ScanTask(OperationProgress& work) : work_(work) {}
  ScanTask(const ScanTask&) = delete;
  ScanTask& operator=(const ScanTask&) = delete;
  ~ScanTask() {
    if (!thread_.joinable()) return;
    work_.cancel();  // the record is going: stop within one try
    thread_.join();
  }
  // Waits for a task whose scan has given the line back: it only returns.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::thread thread_;

 private:
  OperationProgress& work_;
};

nanoseconds scanTimeout(const SerialSettings& line) { return lineBound(line) + kTurnaround; }

Result<ScanResult> scanBus(Config& c) {
  Result<std::unique_ptr<ScanRun>> run = beginScan(c);
  if (!run) return run.error();
  return runScan(c, **run);
}

Error startScan(Config& c) {
  Result<std::unique_ptr<ScanRun>> run = beginScan(c);
  if (!run) return run.error();
  // The line is ours: any task of an earlier scan has given it back.
  auto task = std::make_shared<ScanTask>(c.Work);
  std::shared_ptr<ScanTask> old;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    old = std::exchange(c.ScanTask_, task);
  }
  if (old) old->join();
  task->thread_ = std::thread([&c, scan = std::shared_ptr<ScanRun>(std::move(*run))] {
    // The result, or its failure, is kept for lastScan; no one waits here.
    Result<ScanResult> r = runScan(c, *scan);
    if (!r) logPrint("ошибка поиска устройств:", r.error());
  });
  return Error();
}

bool scanRunning(Config& c) {
  return lineOf(c).takenBy() == kLineTakenText;
}

bool lastScan(Config& c, ScanResult* out) {
  std::lock_guard<std::mutex> lock(c.Mu);
  if (!c.LastScan_) return false;
  *out = *c.LastScan_;
  return true;
}

std::vector<std::string> leadingModels(const FoundDrive& d, bool* undecided) {
  std::vector<std::string> out;
  if (d.Guesses.empty() || d.Guesses.front().Fit == 0) return out;
  const ModelGuess& best = d.Guesses.front();
  for (const ModelGuess& g : d.Guesses) {
    if (static_cast<std::int64_t>(g.Fit) * best.Probed != static_cast<std::int64_t>(best.Fit) * g.Probed) break;
    out.push_back(g.Model);
  }
  if (undecided != nullptr) *undecided = out.size() > 1;
  return out;
}

Json scanJson(const ScanResult& r) {
  Json found = Json::array();
  for (const FoundDrive& d : r.Found) {
    bool undecided = false;
    Json models = Json::array();
    for (const std::string& m : leadingModels(d, &undecided)) models.push_back(m);
    Json ranking = Json::array();
    for (const ModelGuess& g : d.Guesses) ranking.push_back({{"model", g.Model}, {"fit", g.Fit}, {"probed", g.Probed}});
    found.push_back({{"baud_rate", d.BaudRate},
                     {"parity", d.Parity},
                     {"slave_id", d.SlaveId},
                     {"rtt_ms", static_cast<double>(d.Rtt.count()) / 1e6},
                     {"models", models},
                     {"undecided", undecided},
                     {"ranking", ranking}});
  }
  Json out{{"found", found},
           {"tries", r.Tries},
           {"seconds", static_cast<double>(r.Took.count()) / 1e9},
           {"cancelled", r.Cancelled}};
  if (!r.Failure.empty()) out["error"] = r.Failure;
  return out;
}

std::string modelsText(const FoundDrive& d) {
  bool undecided = false;
  const std::vector<std::string> lead = leadingModels(d, &undecided);
  if (lead.empty()) return "модели: не определены";
  const ModelGuess& best = d.Guesses.front();
  const std::string fit = std::to_string(best.Fit) + " из " + std::to_string(best.Probed) + " в диапазоне";
  if (!undecided) return "модель: " + lead.front() + " (" + fit + ")";
  return "модели: " + joinStrings(lead, ", ") + " (ответы их не различают: " + fit + ")";
}

std::string scanText(const ScanResult& r) {
  std::string out;
  if (r.Found.empty()) out += "устройства не найдены\n";
  for (const FoundDrive& d : r.Found) {
    out += "скорость " + std::to_string(d.BaudRate) + " бит/с, чётность " + d.Parity + ", адрес " +
           std::to_string(d.SlaveId) + ", время ответа " + msText(d.Rtt) + " мс, " + modelsText(d) + "\n";
  }
  if (r.Cancelled) out += "поиск отменён\n";
  return out;
}
