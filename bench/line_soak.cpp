// A line of eight drives left running for half an hour, as a plant runs it:
// the program itself (the torvenix binary, a process of its own, on HTTP)
// polls eight simulated drives of mixed models on one line-speed
// pseudo-terminal at 19200 bit/s, block reads on, "poll_ms" 0, while
//   - the simulator injects faults: late replies on one drive, doubled ones
//     on another, a third falls silent for seconds and comes back, and now
//     and then the whole line is unplugged and plugged in again;
//   - every second the panel reads the state over HTTP: /drives/, the status
//     and monitored values of one drive by drive=NAME, and one parameter of
//     one drive (/readreg/N?drive=NAME);
//   - every 10 s it writes a parameter of one drive (POST
//     /writereg/?drive=NAME) and reads it back.
// Every parameter of every drive holds a value of its own (the simulator's
// --distinct), so a value taken from the wrong drive or register shows. What
// each register must hold comes from a second simulator with the same drives
// and no faults, read once at the start; a register written since holds what
// was last written (either value while a write is under way or failed).
//
// Prints, each against its target: the values read that were wrong, the
// growth of the program's resident memory and of its open descriptors from
// the end of a warm-up minute to the end, and the writes' p99 latency; then
// what the faults did to the line. Exit status 1 when a target is missed.
//
//   torvenix-bench-line-soak [--minutes N]   (30 by default, at least 2)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/json.h"
#include "base/log.h"
#include "catalogue/state_texts.h"
#include "config/config.h"
#include "config/file_set.h"
#include "drive/model_select.h"
#include "link/modbus_frame.h"
#include "link/modbus_master.h"
#include "simulator/drive_layout.h"
#include "support/broker.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kBaud = 19200;
constexpr auto kWarmUp = 60s;
constexpr auto kStateEvery = 1s;
constexpr auto kWriteEvery = 10s;
// A write waits behind at most one transaction, whatever befalls it: a late
// reply keeps the line for the 100 ms time-out, the 150 ms of lateness, the
// 100 ms of quiet after it and a second try, about 0.4 s; then the write
// and its read-back, 23 ms at 19200 bit/s.
constexpr double kWriteP99TargetMs = 500;
constexpr double kRssGrowthTargetMb = 2;

struct LineDrive {
  int Id;
  const char* Model;
  const char* Name;
};

constexpr LineDrive kLine[] = {{1, "V520", "Насос 1"},  {2, "M110", "Вентилятор 2"}, {3, "H700", "Конвейер 3"},
                               {4, "V500", "Насос 4"},  {5, "M120", "Мешалка 5"},    {6, "H700", "Конвейер 6"},
                               {7, "V520", "Насос 7"},  {8, "M110", "Вентилятор 8"}};

// Each drive gets about ten requests a second (the poller and the panel), and
// counts only its own: a late reply every 20 s or so, a doubled one every
// 15 s, a silence of 6 s about every minute, the line unplugged for 3 s about
// every minute, so that a run of two minutes sees each.
const std::vector<std::string> kFaults = {"late=150@id=2,every=200", "double=30@id=3,every=150",
                                          "silent=6000@id=5,every=500", "vanish=3000@id=7,every=600"};

std::string driveList() {
  std::string out;
  for (const LineDrive& d : kLine) out += (out.empty() ? "" : ",") + std::to_string(d.Id) + ":" + d.Model;
  return out;
}

double transactionSeconds(int replyChars) { return (8 + replyChars + 2 * 3.5) * 10.0 / kBaud; }

// What the panel knows of one drive: its model as the program has it (texts,
// decimals, limits), where the simulator keeps its registers, what each
// register holds, and the parameter the writes go to.
struct Known {
  LineDrive Entry;
  DriveModel Model;
  DriveLayout Layout;
  std::map<std::uint16_t, std::uint16_t> Holds;
  std::vector<std::uint16_t> Params;  // parameter registers with no meaning of their own to the drive
  std::uint16_t WriteAddress = 0;
  std::uint16_t WriteValues[2] = {0, 0};
};

// A limit of the table in register units, when it is a plain number.
std::optional<std::int64_t> plainLimit(const std::string& text, int decimal) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !std::isfinite(v)) return std::nullopt;
  return std::llround(v * std::pow(10.0, decimal));
}

// The first writable parameter whose limits are plain numbers from 0 up with
// room for two values, and that the drive gives no meaning of its own.
bool chooseWriteTarget(Known& k) {
  for (const Param& p : k.Model.Params) {
    if (p.Property.find("●") != std::string::npos || k.Layout.IsDescriptorAddress[p.Address]) continue;
    const std::optional<std::int64_t> low = plainLimit(p.Min, p.Decimal), high = plainLimit(p.Max, p.Decimal);
    if (!low || !high || *low < 0 || *high > 65535 || *high - *low < 1) continue;
    k.WriteAddress = p.Address;
    k.WriteValues[0] = static_cast<std::uint16_t>(*low);
    k.WriteValues[1] = static_cast<std::uint16_t>(*low + 1);
    return true;
  }
  return false;
}

// Reads every register the panel will see of the drive from the fault-free
// simulator, in blocks of up to 125.
Error readHoldings(ModbusHandler& master, Known& k) {
  std::set<std::uint16_t> wanted(k.Params.begin(), k.Params.end());
  wanted.insert(k.Layout.StatusAddress);
  wanted.insert(k.Layout.FaultAddress);
  if (k.Layout.WarningAddress) wanted.insert(*k.Layout.WarningAddress);
  for (const MonitorReg& m : k.Model.MonRegs) wanted.insert(m.Address);
  for (auto it = wanted.begin(); it != wanted.end();) {
    const std::uint16_t first = *it;
    std::uint16_t last = first;
    while (it != wanted.end() && *it - first < 125) last = *it++;
    const modbus::Request request =
        modbus::readRequest(static_cast<std::uint8_t>(k.Entry.Id), first, static_cast<std::uint16_t>(last - first + 1));
    Exchange e = master.transact(request);
    if (e.Err) return e.Err;
    Result<std::vector<std::uint8_t>> bytes = modbus::decodeReadReply(request, e.Reply);
    if (!bytes) return bytes.error();
    for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
      const auto address = static_cast<std::uint16_t>(first + i / 2);
      if (wanted.count(address)) k.Holds[address] = static_cast<std::uint16_t>((*bytes)[i] << 8 | (*bytes)[i + 1]);
    }
  }
  return Error();
}

// Every drive's model, layout, registers and write target, or a message
// saying what went wrong.
std::optional<std::string> learnDrives(const std::string& simPath, std::vector<Known>* out) {
  Config c;
  setDefaultConfig(&c);
  if (Error err = layConfig(c, *jsonParse(*dataSet.read("config.json")))) return err.text();
  Subprocess reference(ProcessSpec{{simPath, "--drives", driveList(), "--distinct"}, "", {}});
  if (!reference.waitForStdout("\n", 10s)) return "the reference simulator did not start";
  HandlerSettings s;
  s.Line.Device = reference.out().substr(0, reference.out().find('\n'));
  s.Line.BaudRate = kBaud;
  ModbusHandler master(s);
  if (Error err = master.open()) return err.text();
  for (const LineDrive& d : kLine) {
    Known k;
    k.Entry = d;
    if (Error err = setInverterType(c, d.Model)) return err.text();
    Result<DriveLayout> layout = layoutFromModel(c);
    if (!layout) return layout.error().text();
    k.Layout = std::move(*layout);
    Result<DriveModel> model = loadModel(c, d.Model);
    if (!model) return model.error().text();
    k.Model = std::move(*model);
    for (const auto& [address, factory] : k.Layout.Factory) {
      if (!k.Layout.IsDescriptorAddress[address]) k.Params.push_back(address);
    }
    if (!chooseWriteTarget(k)) return std::string(d.Model) + ": no parameter to write";
    if (Error err = readHoldings(master, k)) return std::string(d.Name) + ": " + err.text();
    out->push_back(std::move(k));
  }
  reference.signal(SIGTERM);
  reference.wait(5s);
  return std::nullopt;
}

// What a register may hold now: its value, and while a write to it is under
// way or after one failed, the value written as well.
class Expected {
 public:
  explicit Expected(const std::vector<Known>& drives) {
    for (const Known& k : drives) {
      for (const auto& [address, value] : k.Holds) may_[{k.Entry.Id, address}] = {value};
    }
  }
  std::set<std::uint16_t> now(int id, std::uint16_t address) {
    std::lock_guard<std::mutex> lock(mu_);
    return may_[{id, address}];
  }
  void writing(int id, std::uint16_t address, std::uint16_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    may_[{id, address}].insert(value);
  }
  void written(int id, std::uint16_t address, std::uint16_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    may_[{id, address}] = {value};
  }

 private:
  std::mutex mu_;
  std::map<std::pair<int, std::uint16_t>, std::set<std::uint16_t>> may_;
};

// What the panel saw: every value compared, the wrong ones (the first few
// described), and the reads that failed.
class Tally {
 public:
  void compare(bool right, const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    ++checked_;
    if (right) return;
    ++wrong_;
    if (described_.size() < 10) described_.push_back(what);
  }
  void failed() {
    std::lock_guard<std::mutex> lock(mu_);
    ++failed_;
  }
  std::uint64_t checked() { return locked(checked_); }
  std::uint64_t wrong() { return locked(wrong_); }
  std::uint64_t failedReads() { return locked(failed_); }
  std::vector<std::string> described() {
    std::lock_guard<std::mutex> lock(mu_);
    return described_;
  }

 private:
  std::uint64_t locked(const std::uint64_t& v) {
    std::lock_guard<std::mutex> lock(mu_);
    return v;
  }
  std::mutex mu_;
  std::uint64_t checked_ = 0, wrong_ = 0, failed_ = 0;
  std::vector<std::string> described_;
};

// Lets the measurements find the panel's clients between requests: no
// connection of theirs open at the program while memory and descriptors are
// counted.
class Gate {
 public:
  void enter() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !closed_; });
    ++busy_;
  }
  void leave() {
    std::lock_guard<std::mutex> lock(mu_);
    --busy_;
    cv_.notify_all();
  }
  void close() {
    std::unique_lock<std::mutex> lock(mu_);
    closed_ = true;
    cv_.wait(lock, [&] { return busy_ == 0; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int busy_ = 0;
};

// What the fault-free simulator read in the register; none for a register
// the panel was not expected to see.
std::optional<std::uint16_t> held(const Known& k, std::uint16_t address) {
  const auto it = k.Holds.find(address);
  if (it == k.Holds.end()) return std::nullopt;
  return it->second;
}

std::string withDrive(const std::string& path, const Known& k) {
  return httplib::append_query_params(path, {{"drive", k.Entry.Name}});
}

std::string registerName(const Known& k, std::uint16_t address) {
  return std::string(k.Entry.Name) + " register " + std::to_string(address);
}

// A register read over HTTP against what it may hold from the request's
// start to its answer.
void readRegister(httplib::Client& web, Expected& expected, Tally& tally, const Known& k, std::uint16_t address) {
  const std::set<std::uint16_t> before = expected.now(k.Entry.Id, address);
  auto r = web.Get(withDrive("/readreg/" + std::to_string(address), k));
  std::set<std::uint16_t> may = expected.now(k.Entry.Id, address);
  may.insert(before.begin(), before.end());
  char* end = nullptr;
  const long v = r ? std::strtol(r->body.c_str(), &end, 10) : 0;
  if (!r || r->body.empty() || *end != '\0') return tally.failed();
  tally.compare(may.count(static_cast<std::uint16_t>(v)) > 0, registerName(k, address) + ": " + r->body);
}

TextList expectedStatus(const Known& k) {
  TextList texts = statusTexts(held(k, k.Layout.StatusAddress).value_or(0), k.Model.IsByteStatusReg,
                               k.Model.StatReg, k.Model.StatRegBytes);
  texts.erase(std::remove(texts.begin(), texts.end(), std::string()), texts.end());
  return texts;
}

int decimalOf(const Known& k, std::uint16_t address) {
  for (const MonitorReg& m : k.Model.MonRegs) {
    if (m.Address == address) return m.Decimal;
  }
  return 0;
}

// One entry of /drives/: who it is, and the values of its last good poll.
void checkDriveEntry(Tally& tally, const Known& k, const Json& j) {
  const std::string who = k.Entry.Name;
  tally.compare(j.value("name", "") == k.Entry.Name && j.value("model", "") == k.Entry.Model,
                who + ": listed as " + j.dump());
  if (j.value("fault_code", Json()).is_null()) return;  // not answered yet
  tally.compare(held(k, k.Layout.FaultAddress) == j.at("fault_code").get<std::int64_t>(),
                who + ": fault " + j.at("fault_code").dump());
  if (k.Model.IsWarnRegExists && k.Layout.WarningAddress) {
    const Json& code = j.at("warning_code");
    tally.compare(code.is_number() && held(k, *k.Layout.WarningAddress) == code.get<std::int64_t>(),
                  who + ": warning " + j.at("warning_code").dump());
  }
  tally.compare(j.at("status") == Json(expectedStatus(k)), who + ": status " + j.at("status").dump());
  for (const Json& m : j.at("monitor")) {
    const auto address = m.at("address").get<std::uint16_t>();
    const double shown = m.at("value").get<double>() * std::pow(10.0, decimalOf(k, address));
    tally.compare(held(k, address) == std::llround(shown), registerName(k, address) + ": monitor " + m.dump());
  }
}

// The panel's reads, once a second: the line at a glance, one drive's
// status and monitored values, one parameter of another drive.
void panel(std::atomic<bool>& stop, Gate& gate, int port, const std::vector<Known>& drives, Expected& expected,
           Tally& tally) {
  httplib::Client web("127.0.0.1", port);
  web.set_read_timeout(30, 0);
  std::mt19937 pick(7);
  Clock::time_point next = Clock::now();
  for (std::size_t tick = 0; !stop; ++tick) {
    gate.enter();
    if (auto r = web.Get("/drives/")) {
      Result<Json> list = jsonParse(r->body);
      if (!list || !list->is_array()) {
        tally.failed();
      } else {
        for (const Json& j : *list) {
          const auto it = std::find_if(drives.begin(), drives.end(),
                                       [&](const Known& k) { return j.value("slave_id", 0) == k.Entry.Id; });
          if (it == drives.end()) {
            tally.compare(false, "a drive not on the line: " + j.dump());
          } else {
            checkDriveEntry(tally, *it, j);
          }
        }
      }
    } else {
      tally.failed();
    }

    const Known& k = drives[tick % drives.size()];
    auto status = web.Get(withDrive("/statusreg/", k));
    Result<Json> texts = status ? jsonParse(status->body) : Result<Json>(Error("no answer"));
    if (texts && texts->is_array()) {
      tally.compare(*texts == Json(expectedStatus(k)), std::string(k.Entry.Name) + ": /statusreg/ " + status->body);
    } else {
      tally.failed();
    }
    auto monitor = web.Get(withDrive("/monitregs/", k));
    Result<Json> values = monitor ? jsonParse(monitor->body) : Result<Json>(Error("no answer"));
    if (values && values->is_array()) {
      for (const Json& m : *values) {
        const auto address = m.at("address").get<std::uint16_t>();
        tally.compare(held(k, address) == m.at("value").get<std::int64_t>(),
                      registerName(k, address) + ": /monitregs/ " + m.dump());
      }
    } else {
      tally.failed();
    }

    const Known& other = drives[(tick * 3 + 1) % drives.size()];
    readRegister(web, expected, tally, other, other.Params[pick() % other.Params.size()]);
    gate.leave();

    next += kStateEvery;
    const Clock::time_point now = Clock::now();
    if (next < now) next = now;  // a slow tick is not made up for
    std::this_thread::sleep_until(next);
  }
}

struct Writes {
  std::vector<double> OkMs;
  int Failed = 0;
};

// A write every 10 s, one drive after another, each read back.
void writer(std::atomic<bool>& stop, Gate& gate, int port, const std::vector<Known>& drives, Expected& expected,
            Tally& tally, Writes& out) {
  httplib::Client web("127.0.0.1", port);
  web.set_read_timeout(30, 0);
  for (std::size_t n = 0; !stop; ++n) {
    const Clock::time_point started = Clock::now();
    const Known& k = drives[n % drives.size()];
    const std::uint16_t value = k.WriteValues[(n / drives.size()) % 2];
    gate.enter();
    expected.writing(k.Entry.Id, k.WriteAddress, value);
    const Clock::time_point t0 = Clock::now();
    auto r = web.Post(withDrive("/writereg/", k),
                      R"({"Address":)" + std::to_string(k.WriteAddress) + R"(,"Value":)" + std::to_string(value) + "}",
                      "application/json");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // A second line, when there is one, says where the audit record went.
    if (r && r->body.substr(0, r->body.find('\n')) == "ok") {
      expected.written(k.Entry.Id, k.WriteAddress, value);
      out.OkMs.push_back(ms);
    } else {
      ++out.Failed;
    }
    readRegister(web, expected, tally, k, k.WriteAddress);
    gate.leave();
    while (!stop && Clock::now() < started + kWriteEvery) std::this_thread::sleep_for(100ms);
  }
}

struct Usage {
  long RssKb = 0;
  int Descriptors = 0;
};

Usage usageOf(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) u.RssKb = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++u.Descriptors;
  }
  return u;
}

// Memory and descriptors at a settled moment: the panel's clients idle and
// every drive answering (so the line's port is open), at most a minute and a
// half after asking.
Usage settledUsage(Gate& gate, int port, pid_t pid) {
  gate.close();
  httplib::Client web("127.0.0.1", port);
  web.set_read_timeout(30, 0);
  const Clock::time_point until = Clock::now() + 90s;
  while (Clock::now() < until) {
    auto r = web.Get("/drives/");
    Result<Json> list = r ? jsonParse(r->body) : Result<Json>(Error("no answer"));
    if (list && list->is_array() &&
        std::all_of(list->begin(), list->end(), [](const Json& j) { return j.value("answering", false); })) {
      break;
    }
    std::this_thread::sleep_for(1s);
  }
  std::this_thread::sleep_for(500ms);  // the server lets the last connection go
  const Usage u = usageOf(pid);
  gate.open();
  return u;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void verdictRow(const char* what, const std::string& ours, const char* target, bool met, bool* allMet) {
  std::printf("%-44s %12s %12s   %s\n", what, ours.c_str(), target, met ? "ok" : "НЕ выполнено");
  *allMet = *allMet && met;
}

std::string formatted(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--minutes" || arg == "-minutes") && i + 1 < argc) {
      minutes = std::atoi(argv[++i]);
    } else {
      minutes = 0;
    }
  }
  if (minutes < 2) {
    std::fprintf(stderr, "usage: %s [--minutes N]   (N at least 2: a warm-up minute and one measured)\n", argv[0]);
    return 2;
  }
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  logAttach(devNull, false);

  std::vector<Known> drives;
  if (const std::optional<std::string> err = learnDrives(TORVENIX_SIM, &drives)) {
    std::fprintf(stderr, "%s\n", err->c_str());
    return 1;
  }

  TempDir dir, elsewhere;
  const std::string link = dir.file("line");
  std::vector<std::string> simArgs = {TORVENIX_SIM, "--drives", driveList(), "--distinct", "--line-speed",
                                      "--baud", std::to_string(kBaud), "--link", link};
  for (const std::string& f : kFaults) simArgs.insert(simArgs.end(), {"--fault", f});
  Subprocess sim(ProcessSpec{simArgs, "", {}});
  if (!sim.waitForStdout("\n", 10s)) {
    std::fprintf(stderr, "the simulator did not start: %s\n", sim.err().c_str());
    return 1;
  }

  const int port = freeLoopbackPort();
  Json config = Json::object();
  config["type"] = kLine[0].Model;
  config["mb"] = {
      {"port", link}, {"baud_rate", kBaud}, {"slave_id", kLine[0].Id}, {"block_reads", true}, {"poll_ms", 0}};
  config["web"] = {{"address", "127.0.0.1:" + std::to_string(port)}};
  config["drives"] = Json::array();
  for (const LineDrive& d : kLine) {
    config["drives"].push_back({{"name", d.Name}, {"slave_id", d.Id}, {"type", d.Model}});
  }
  dir.write("config.json", config.dump());
  std::filesystem::create_symlink(TORVENIX_BINARY, dir.file("torvenix"));
  Subprocess program(ProcessSpec{{dir.file("torvenix"), "-browser=false", "-showlog=false"}, elsewhere.path(),
                                 {{"EXTDATA", std::nullopt}}});
  if (!program.waitForStdout("для завершения работы программы нажмите", 30s)) {
    std::fprintf(stderr, "the program did not start:\n%s\n", dir.read("torvenix.log").c_str());
    return 1;
  }

  Expected expected(drives);
  Tally tally;
  Writes writes;
  Gate gate;
  std::atomic<bool> stop{false};
  const Clock::time_point start = Clock::now();
  std::thread panelThread(panel, std::ref(stop), std::ref(gate), port, std::cref(drives), std::ref(expected),
                          std::ref(tally));
  std::thread writerThread(writer, std::ref(stop), std::ref(gate), port, std::cref(drives), std::ref(expected),
                           std::ref(tally), std::ref(writes));

  std::this_thread::sleep_until(start + kWarmUp);
  const Usage first = settledUsage(gate, port, program.pid());
  std::this_thread::sleep_until(start + std::chrono::minutes(minutes));
  stop = true;
  panelThread.join();
  writerThread.join();
  const Usage last = settledUsage(gate, port, program.pid());

  httplib::Client web("127.0.0.1", port);
  auto stats = web.Get("/linkstats/");
  Result<Json> line = stats ? jsonParse(stats->body) : Result<Json>(Error("no answer"));
  program.signal(SIGTERM);
  const int exitStatus = program.wait(30s);
  const std::string simOut = sim.out();
  const long replugs = std::count(simOut.begin(), simOut.end(), '\n') - 1;
  sim.signal(SIGTERM);
  sim.wait(5s);

  std::string faults;
  for (const std::string& f : kFaults) faults += (faults.empty() ? "" : ", ") + f;
  std::printf("8 drives (%s) at %d bit/s, block reads, poll_ms 0, %d min; faults %s\n", driveList().c_str(), kBaud,
              minutes, faults.c_str());
  std::printf("%-44s %12s %12s   %s\n", "", "ours", "target", "");
  bool met = true;
  const std::uint64_t wrong = tally.wrong();
  verdictRow(("wrong values (of " + std::to_string(tally.checked()) + " compared)").c_str(), std::to_string(wrong), "0",
             wrong == 0, &met);
  const double growthMb = static_cast<double>(last.RssKb - first.RssKb) / 1024;
  verdictRow("resident memory growth after the warm-up", formatted("%.2f MB", growthMb), "< 2 MB",
             growthMb < kRssGrowthTargetMb, &met);
  verdictRow("open descriptors growth after the warm-up", std::to_string(last.Descriptors - first.Descriptors), "0",
             last.Descriptors == first.Descriptors, &met);
  const double p99 = percentile(writes.OkMs, 0.99);
  verdictRow(("write + read-back over HTTP, p99 (" + std::to_string(writes.OkMs.size()) + ")").c_str(),
             formatted("%.1f ms", p99), formatted("<= %.0f ms", kWriteP99TargetMs).c_str(), p99 <= kWriteP99TargetMs,
             &met);

  std::printf("\nresident memory %.1f MB after the warm-up, %.1f MB at the end; descriptors %d and %d\n",
              static_cast<double>(first.RssKb) / 1024, static_cast<double>(last.RssKb) / 1024, first.Descriptors,
              last.Descriptors);
  std::printf("writes: %zu taken (median %.1f ms, slowest %.1f ms; the line's bound %.1f ms), %d failed (drive "
              "silent or line away); reads that failed: %llu\n",
              writes.OkMs.size(), percentile(writes.OkMs, 0.5), percentile(writes.OkMs, 1),
              (transactionSeconds(8) + transactionSeconds(7)) * 1e3, writes.Failed,
              static_cast<unsigned long long>(tally.failedReads()));
  if (line && line->is_object()) {
    std::string errors;
    for (const auto& [kind, n] : line->at("errors").items()) {
      if (n.get<long>() > 0) errors += (errors.empty() ? "" : ", ") + kind + " " + n.dump();
    }
    std::printf("line: %s transactions, errors: %s; port reopened %s times; the simulator replugged it %ld times\n",
                line->at("requests").dump().c_str(), errors.empty() ? "none" : errors.c_str(),
                line->at("reopens").dump().c_str(), replugs);
  }
  for (const std::string& w : tally.described()) std::printf("wrong: %s\n", w.c_str());
  if (exitStatus != 0) std::printf("the program exited with status %d\n", exitStatus);
  return met && exitStatus == 0 ? 0 : 1;
}
