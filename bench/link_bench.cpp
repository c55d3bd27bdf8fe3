// How close a table read comes to what the serial line allows.
//
// Reads the largest catalogue table from the simulator in line-speed mode,
// once with our master and once register by register with libmodbus's
// master, and prints each time over the line's lower bound: 15 characters on
// the wire per read plus two 3.5-character silences (the slave's end of frame
// and ours before the next request; 1.75 ms each above 19200 bit/s).
// Each read is repeated three times and the fastest counts, so that a burst of
// scheduling noise on a shared machine does not pass for the master's cost.
//
// Then the same table read in blocks of many registers per request, as a
// share of the one-by-one bound: plain, with the simulator refusing blocks
// that cross from one parameter group into the next, and with blocks refused
// altogether (measured once the refusals are learnt).
//
// Last, what one event of each kind that could put a reply under another
// register's name costs a one-by-one table read at 9600 bit/s, against the
// same read without it, with every parameter holding a value of its own: the
// median of three reads, and the rows that hold another row's value.
//
//   torvenix-bench-link [path of torvenix-sim]
#include <fcntl.h>
#include <modbus/modbus.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "drive/model_select.h"
#include "config/config.h"
#include "drive/connection.h"
#include "drive/registers.h"
#include "support/subprocess.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kModel = "V520";  // 368 parameters
constexpr int kRounds = 3;

double boundSeconds(int baud, std::size_t reads) {
  const double character = 10.0 / baud;  // 8N1
  const double silence = baud > 19200 ? 0.00175 : 3.5 * character;
  return reads * (15 * character + 2 * silence);
}

struct Figures {
  double ours = 0, theirs = 0;  // seconds for the whole table, fastest round
  double oursMedian = 0;        // seconds for one read, median
  std::size_t reads = 0;
};

Figures measure(const std::string& simPath, int baud) {
  Subprocess sim(ProcessSpec{{simPath, "--model", kModel, "--line-speed", "--baud", std::to_string(baud)}, "", {}});
  Figures f;
  if (!sim.waitForStdout("\n", std::chrono::seconds(10))) {
    std::fprintf(stderr, "the simulator did not start\n");
    return f;
  }
  const std::string out = sim.out();
  const std::string device = out.substr(0, out.find('\n'));

  Config c;
  setDefaultConfig(&c);
  layConfig(c, *jsonParse(*dataSet.read("config.json")));
  setInverterType(c, kModel);
  c.Mb.Port = device;
  c.Mb.BaudRate = baud;
  f.reads = c.Params.size();
  if (Error err = connectInverter(c)) {
    std::fprintf(stderr, "connect: %s\n", err.text().c_str());
    return f;
  }
  readReg(c, c.Params[0].Address);  // the first exchange settles the line
  f.ours = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    if (Error err = readParams(c)) std::fprintf(stderr, "readParams: %s\n", err.text().c_str());
    f.ours = std::min(f.ours, std::chrono::duration<double>(Clock::now() - start).count());
  }
  // One read at a time: the median shows the master's own cost without the
  // machine's scheduling tail.
  std::vector<double> each;
  for (const Param& p : c.Params) {
    const auto start = Clock::now();
    readReg(c, p.Address);
    each.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::nth_element(each.begin(), each.begin() + each.size() / 2, each.end());
  f.oursMedian = each[each.size() / 2];
  disconnectInverter(c);

  modbus_t* ctx = modbus_new_rtu(device.c_str(), baud, 'N', 8, 1);
  modbus_set_slave(ctx, 1);
  if (modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "libmodbus connect failed\n");
    modbus_free(ctx);
    return f;
  }
  std::uint16_t v;
  modbus_read_registers(ctx, c.Params[0].Address, 1, &v);
  f.theirs = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    for (const Param& p : c.Params) {
      if (modbus_read_registers(ctx, p.Address, 1, &v) != 1) std::fprintf(stderr, "libmodbus read %u failed\n", p.Address);
    }
    f.theirs = std::min(f.theirs, std::chrono::duration<double>(Clock::now() - start).count());
  }
  modbus_close(ctx);
  modbus_free(ctx);
  return f;
}

// The simulator's device, once it has printed it.
std::string startSim(Subprocess& sim) {
  if (!sim.waitForStdout("\n", std::chrono::seconds(10))) return "";
  const std::string out = sim.out();
  return out.substr(0, out.find('\n'));
}

// The first address of every parameter group after the first.
std::vector<std::string> groupStarts() {
  Config c;
  setDefaultConfig(&c);
  layConfig(c, *jsonParse(*dataSet.read("config.json")));
  setInverterType(c, kModel);
  std::vector<std::string> args;
  for (std::size_t i = 1; i < c.Params.size(); ++i) {
    if (c.Params[i].Group != c.Params[i - 1].Group) {
      args.push_back("--refuse-across");
      args.push_back(std::to_string(c.Params[i].Address));
    }
  }
  return args;
}

// The fastest of three block reads of the table, after one read that lets
// the link settle and learn what the drive refuses.
double measureBlocks(const std::string& simPath, int baud, const std::vector<std::string>& simArgs) {
  std::vector<std::string> args = {simPath, "--model", kModel, "--line-speed", "--baud", std::to_string(baud)};
  args.insert(args.end(), simArgs.begin(), simArgs.end());
  Subprocess sim(ProcessSpec{args, "", {}});
  const std::string device = startSim(sim);
  if (device.empty()) {
    std::fprintf(stderr, "the simulator did not start\n");
    return 0;
  }
  Config c;
  setDefaultConfig(&c);
  layConfig(c, *jsonParse(*dataSet.read("config.json")));
  setInverterType(c, kModel);
  c.Mb.Port = device;
  c.Mb.BaudRate = baud;
  c.Mb.BlockReads = true;
  if (Error err = connectInverter(c)) {
    std::fprintf(stderr, "connect: %s\n", err.text().c_str());
    return 0;
  }
  if (Error err = readParams(c)) std::fprintf(stderr, "readParams: %s\n", err.text().c_str());
  double best = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    if (Error err = readParams(c)) std::fprintf(stderr, "readParams: %s\n", err.text().c_str());
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  disconnectInverter(c);
  return best;
}

struct EventFigures {
  double seconds = 0;
  int wrong = 0;  // rows holding another row's value
  int failed = 0;
};

// One one-by-one read of the M110 table from a fresh simulator with `fault`
// (none when empty).
EventFigures readWithEvent(const std::string& simPath, const std::string& fault) {
  std::vector<std::string> args = {simPath, "--model", "M110", "--distinct", "--line-speed", "--baud", "9600"};
  if (!fault.empty()) args.insert(args.end(), {"--fault", fault});
  Subprocess sim(ProcessSpec{args, "", {}});
  const std::string device = startSim(sim);
  EventFigures f;
  if (device.empty()) return f;
  Config c;
  setDefaultConfig(&c);
  layConfig(c, *jsonParse(*dataSet.read("config.json")));
  setInverterType(c, "M110");
  c.Mb.Port = device;
  c.Mb.BaudRate = 9600;
  if (Error err = connectInverter(c)) {
    std::fprintf(stderr, "connect: %s\n", err.text().c_str());
    return f;
  }
  const auto start = Clock::now();
  readParams(c);
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::map<std::uint16_t, bool> rowValues;
  for (const Param& p : c.Params) rowValues[static_cast<std::uint16_t>(p.Address * 7 + 1000)] = true;
  for (const Param& p : c.Params) {
    if (!p.Known_) {
      ++f.failed;
    } else if (p.Value != static_cast<std::uint16_t>(p.Address * 7 + 1000) && rowValues.count(p.Value) != 0) {
      ++f.wrong;
    }
  }
  disconnectInverter(c);
  return f;
}

// The median of three reads; the wrong and failed rows of all three.
EventFigures eventMedian(const std::string& simPath, const std::string& fault) {
  std::vector<EventFigures> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(readWithEvent(simPath, fault));
  std::sort(runs.begin(), runs.end(), [](const EventFigures& a, const EventFigures& b) { return a.seconds < b.seconds; });
  EventFigures f = runs[1];
  f.wrong = f.failed = 0;
  for (const EventFigures& r : runs) {
    f.wrong += r.wrong;
    f.failed += r.failed;
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string simPath = argc > 1 ? argv[1] : TORVENIX_SIM;
  // The log goes to a file beside the report, where failed reads would show.
  const int logFd = ::open("link_bench.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (logFd >= 0) logAttach(logFd, false);
  std::printf("table read of %s from the simulator at line speed (%s)\n", kModel, "8N1");
  std::printf("%8s %6s %9s %9s %9s %7s %11s %9s %10s\n", "bit/s", "reads", "bound s", "ours s", "ours/bnd",
              "target", "median/bnd", "libmb s", "libmb/bnd");
  std::map<int, double> oneByOne;  // our table read, by speed
  for (const auto& [baud, target] : {std::pair{9600, 1.03}, std::pair{115200, 1.15}}) {
    const Figures f = measure(simPath, baud);
    oneByOne[baud] = f.ours;
    const double bound = boundSeconds(baud, f.reads);
    std::printf("%8d %6zu %9.3f %9.3f %9.3f %7.2f %11.3f %9.3f %10.3f\n", baud, f.reads, bound, f.ours,
                f.ours / bound, target, f.oursMedian * f.reads / bound, f.theirs, f.theirs / bound);
  }

  std::printf("\nthe same table read in blocks (block_max 32), over the one-by-one bound\n");
  std::printf("%8s %-30s %9s %9s %9s %7s %9s\n", "bit/s", "drive", "bound s", "blocks s", "blk/bnd", "target",
              "blk/1by1");
  struct Case {
    int baud;
    const char* drive;
    std::vector<std::string> simArgs;
    double target;
  };
  const std::size_t reads = [] {
    Config c;
    setDefaultConfig(&c);
    layConfig(c, *jsonParse(*dataSet.read("config.json")));
    setInverterType(c, kModel);
    return c.Params.size();
  }();
  const std::vector<Case> cases = {
      {9600, "takes any block", {}, 0.20},
      {115200, "takes any block", {}, 0.35},
      {9600, "refuses blocks across groups", groupStarts(), 0.30},
      // Its target holds for blocks over one by one (the last column).
      {9600, "refuses blocks (learnt)", {"--no-blocks"}, 1.05},
  };
  for (const Case& k : cases) {
    const double bound = boundSeconds(k.baud, reads);
    const double t = measureBlocks(simPath, k.baud, k.simArgs);
    std::printf("%8d %-30s %9.3f %9.3f %9.3f %7.2f %9.3f\n", k.baud, k.drive, bound, t, t / bound, k.target,
                t / oneByOne[k.baud]);
  }

  std::printf("\none event in a one-by-one M110 table read at 9600 bit/s, every parameter a value of its own\n");
  std::printf("%-22s %9s %9s %7s %7s %7s\n", "event", "read s", "cost", "target", "wrong", "failed");
  const EventFigures plain = eventMedian(simPath, "");
  std::printf("%-22s %9.3f %9s %7s %7d %7d\n", "none", plain.seconds, "", "", plain.wrong, plain.failed);
  for (const char* fault : {"double=40@req=100", "double=16@req=100", "busy=150@req=100", "busy=200@req=100",
                            "late=20@req=50", "late=150@req=100", "delay=60@req=100", "crc@req=100",
                            "noreply@req=100"}) {
    const EventFigures f = eventMedian(simPath, fault);
    std::printf("%-22s %9.3f %8.1f%% %6.0f%% %7d %7d\n", fault, f.seconds, (f.seconds / plain.seconds - 1) * 100, 15.0,
                f.wrong, f.failed);
  }
  return 0;
}
