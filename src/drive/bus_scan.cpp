#include "drive/bus_scan.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/globals.h"
#include "base/log.h"
#include "config/config.h"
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

// What tells one model from another on the line: the registers it answers
// and the form of its status word.
struct ModelSignature {
  std::string Model;
  std::vector<std::uint16_t> Addresses;  // status register first
  bool StatusByValue = false;
  std::set<std::int64_t> StatusValues;  // value form: the values the model shows
};

const std::string* lookUp(const std::optional<TextMap>& opts, const std::string& model) {
  if (!opts) return nullptr;
  const auto it = opts->find(model);
  return it == opts->end() ? nullptr : &it->second;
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
      if (!loadStatRegDesc(c, &bits, *status) && bits.Bits && !bits.Bits->empty()) {
        m.Addresses.push_back(bits.Address);
      } else {
        StatusRegBytes values;
        if (!loadStatRegDescBytes(c, &values, *status)) {
          m.Addresses.push_back(values.Address);
          m.StatusByValue = true;
          if (values.Bytes) {
            for (const auto& [v, text] : *values.Bytes) m.StatusValues.insert(v);
          }
        }
      }
    }
    Result<std::vector<Param>> params = readParamsCSV(c, file);
    if (params && !params->empty()) {
      m.Addresses.push_back(params->front().Address);
      m.Addresses.push_back(params->back().Address);
    }
    if (!m.Addresses.empty()) out.push_back(std::move(m));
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
  std::shared_ptr<ModbusHandler> Live;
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
  p.Live = c.Mb.Handler;
  return p;
}

// Holds the line for the scan; gives it back when it goes.
class LineHold {
 public:
  LineHold(Config& c, std::shared_ptr<ModbusHandler> live) : c_(c) {
    std::lock_guard<FairMutex> bus(mu);
    if (!c.LineTaken_.empty()) return;
    c.LineTaken_ = kLineTakenText;
    held_ = true;
    // Two descriptors on one line would each take the other's replies; the
    // link opens its port again with its next transaction.
    if (live) live->close();
  }
  ~LineHold() {
    if (!held_) return;
    std::lock_guard<FairMutex> bus(mu);
    c_.LineTaken_.clear();
  }
  bool held() const { return held_; }

 private:
  Config& c_;
  bool held_ = false;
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
      std::lock_guard<FairMutex> bus(mu);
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
        std::lock_guard<FairMutex> bus(mu);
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

// The models whose registers the drive answers and whose status form its
// status word fits.
std::vector<std::string> fittingModels(const Plan& plan, const FoundDrive& d) {
  HandlerSettings hs;
  hs.Line = SerialSettings{plan.Port, d.BaudRate, plan.DataBits, d.Parity, plan.StopBits};
  hs.Timeout = plan.Timeout;
  ModbusHandler handler(hs);
  std::map<std::uint16_t, std::optional<std::uint16_t>> answers;  // empty: refused or silent
  for (const ModelSignature& m : plan.Models) {
    for (std::uint16_t a : m.Addresses) answers.emplace(a, std::nullopt);
  }
  for (auto& [address, value] : answers) {
    const modbus::Request request = modbus::readRequest(static_cast<std::uint8_t>(d.SlaveId), address);
    RawExchange raw;
    {
      std::lock_guard<FairMutex> bus(mu);
      if (handler.open()) return {};
      raw = handler.probe(request, hs.Timeout, std::chrono::milliseconds(20));
    }
    if (classifyProbe(request, raw).What == ProbeVerdict::Kind::kGood) {
      value = static_cast<std::uint16_t>(raw.Bytes[3] << 8 | raw.Bytes[4]);
    }
  }
  std::vector<std::string> out;
  for (const ModelSignature& m : plan.Models) {
    bool fits = true;
    for (std::uint16_t a : m.Addresses) fits = fits && answers[a].has_value();
    if (fits && m.StatusByValue && !m.StatusValues.empty()) fits = m.StatusValues.count(*answers[m.Addresses[0]]) != 0;
    if (fits) out.push_back(m.Model);
  }
  return out;
}

std::string msText(nanoseconds d) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", static_cast<double>(d.count()) / 1e6);
  return b;
}

}  // namespace

nanoseconds scanTimeout(const SerialSettings& line) { return lineBound(line) + kTurnaround; }

Result<ScanResult> scanBus(Config& c) {
  Result<Plan> plan = makePlan(c);
  if (!plan) return plan.error();
  LineHold hold(c, plan->Live);
  if (!hold.held()) return Error("поиск устройств уже идёт");
  const std::int64_t total = static_cast<std::int64_t>(plan->Settings.size()) * (kLastId - kFirstId + 1);
  OperationProgress::Scope work = c.Work.begin("scan", total);
  logPrint("поиск устройств на линии", plan->Port);
  const Clock::time_point start = Clock::now();

  ScanResult r;
  Scanner scanner(*plan, work);
  Error err;
  bool goOn = true;
  for (std::size_t s = 0; goOn && s < plan->Settings.size(); ++s) {
    // The configured address is worth a longer wait: a drive slow to answer
    // is still found at its setting, for a few tries only.
    const SerialSettings line{plan->Port, plan->Settings[s].first, plan->DataBits, plan->Settings[s].second, plan->StopBits};
    goOn = scanner.sweep(s, {plan->ConfiguredId}, std::max(scanTimeout(line), std::min(plan->Timeout, kConfiguredWait)), r, &err);
  }
  std::vector<int> others;
  for (int id = kFirstId; id <= kLastId; ++id) {
    if (id != plan->ConfiguredId) others.push_back(id);
  }
  // Sound frames first, then bytes of any kind, then silence.
  for (int pass = 0; goOn && pass < 3; ++pass) {
    for (std::size_t s = 0; goOn && s < plan->Settings.size(); ++s) {
      const int rank = scanner.sound(s) ? 0 : scanner.heard(s) ? 1 : 2;
      if (rank != pass) continue;
      const SerialSettings line{plan->Port, plan->Settings[s].first, plan->DataBits, plan->Settings[s].second, plan->StopBits};
      goOn = scanner.sweep(s, others, scanTimeout(line), r, &err);
    }
  }
  if (err) return err;
  for (FoundDrive& d : r.Found) {
    if (work.cancelled()) {
      r.Cancelled = true;
      break;
    }
    d.Models = fittingModels(*plan, d);
  }
  r.Took = Clock::now() - start;
  logPrint("поиск устройств окончен: найдено", r.Found.size(), "попыток", r.Tries);
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    c.LastScan_ = std::make_shared<const ScanResult>(r);
  }
  return r;
}

bool lastScan(Config& c, ScanResult* out) {
  std::lock_guard<std::mutex> lock(c.Mu);
  if (!c.LastScan_) return false;
  *out = *c.LastScan_;
  return true;
}

Json scanJson(const ScanResult& r) {
  Json found = Json::array();
  for (const FoundDrive& d : r.Found) {
    Json models = Json::array();
    for (const std::string& m : d.Models) models.push_back(m);
    found.push_back({{"baud_rate", d.BaudRate},
                     {"parity", d.Parity},
                     {"slave_id", d.SlaveId},
                     {"rtt_ms", static_cast<double>(d.Rtt.count()) / 1e6},
                     {"models", models}});
  }
  return Json{{"found", found},
              {"tries", r.Tries},
              {"seconds", static_cast<double>(r.Took.count()) / 1e9},
              {"cancelled", r.Cancelled}};
}

std::string scanText(const ScanResult& r) {
  std::string out;
  if (r.Found.empty()) out += "устройства не найдены\n";
  for (const FoundDrive& d : r.Found) {
    std::string models;
    for (const std::string& m : d.Models) models += (models.empty() ? "" : ", ") + m;
    out += "скорость " + std::to_string(d.BaudRate) + " бит/с, чётность " + d.Parity + ", адрес " +
           std::to_string(d.SlaveId) + ", время ответа " + msText(d.Rtt) + " мс, модели: " +
           (models.empty() ? "не определены" : models) + "\n";
  }
  if (r.Cancelled) out += "поиск отменён\n";
  return out;
}
