// What a trace gets from the line: the sample rate of a trace of three
// monitored registers of one drive at period_ms 1 (as fast as the line
// allows), against the line's bound for its request, alone and while the
// background poller reads four drives on the same line.
//
// Four simulated drives on one line-speed pseudo-terminal at 19200 bit/s,
// block reads on. The bound is 1 / the time of the trace's one request (a
// block read of the three registers) measured on the same line alone, back
// to back. Prints:
//   - samples per second of the trace alone, against the bound;
//   - the same while the poller reads all four drives ("poll_ms" 0), and
//     the poll rounds per second the poller still makes then, against its
//     rounds without the trace.
//
//   torvenix-bench-trace [path of torvenix-sim]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "config/config.h"
#include "drive/connection.h"
#include "drive/line.h"
#include "drive/station.h"
#include "drive/trace.h"
#include "simulated_line.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBaud = 19200;
constexpr const char* kDrives = "1:H700,2:V520,3:M110,4:H700";
// The output frequency, voltage and current of the H700: one block of four.
const std::vector<std::uint16_t> kRegisters = {4097, 4099, 4100};
constexpr auto kWindow = std::chrono::seconds(6);
constexpr int kAlone = 300;

using Run = SimulatedLine;

bool start(Run& r, const std::string& simPath) { return startSimulatedLine(r, simPath, kDrives, kBaud); }

std::uint64_t leastPolls(Station& station) {
  std::uint64_t least = ~std::uint64_t{0};
  for (const auto& d : station.drives()) least = std::min(least, d->lastPoll().Polls);
  return least;
}

// The trace's achieved period over the window, in seconds.
double traceFor(Trace& trace) {
  TraceSettings s;
  s.Drive = "drive1";
  s.Registers = kRegisters;
  s.PeriodMs = 1;
  s.TriggerAddress = kRegisters.front();
  s.Op = TraceOp::kAbove;
  s.TriggerValue = 1e9;  // never met: the trace keeps reading
  s.PreS = 60;
  if (Error err = trace.start(s)) {
    std::fprintf(stderr, "the trace did not start: %s\n", err.text().c_str());
    return 0;
  }
  std::this_thread::sleep_for(kWindow);
  const Json state = trace.state();
  trace.cancel();
  return state["period_ms"].is_number() ? state["period_ms"].get<double>() / 1e3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string simPath = argc > 1 ? argv[1] : TORVENIX_SIM;
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  logAttach(devNull, false);

  Run run;
  if (!start(run, simPath)) {
    std::fprintf(stderr, "the line of drives did not start\n");
    return 1;
  }
  Line& line = lineOf(run.c);
  // The bound: the trace's request alone on the line, back to back, measured
  // before and after the trace alone (the line's pace settles over the first
  // requests after the connect); the faster of the two.
  const auto count = static_cast<std::uint16_t>(kRegisters.back() - kRegisters.front() + 1);
  int good = 0;
  const auto measure = [&] {
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kAlone; ++i) good += line.readBlock(1, kRegisters.front(), count, LinePriority::kTable).ok();
    return std::chrono::duration<double>(Clock::now() - t0).count() / kAlone;
  };
  const double first = measure();
  Trace& trace = traceOf(run.c);
  const double alone = traceFor(trace);
  const double request = std::min(first, measure());

  Station& station = stationOf(run.c);
  station.startPoller();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::uint64_t before = leastPolls(station);
  Clock::time_point at = Clock::now();
  std::this_thread::sleep_for(kWindow);
  const double rounds = static_cast<double>(leastPolls(station) - before) / std::chrono::duration<double>(Clock::now() - at).count();
  before = leastPolls(station);
  at = Clock::now();
  const double polled = traceFor(trace);
  const double roundsTraced =
      static_cast<double>(leastPolls(station) - before) / std::chrono::duration<double>(Clock::now() - at).count();
  station.stopPoller();
  trace.stop();

  std::printf("trace of %zu registers of drive 1, one block, period_ms 1; %s at %d bit/s, block reads (%d/%d requests answered alone)\n",
              kRegisters.size(), kDrives, kBaud, good, 2 * kAlone);
  std::printf("%-44s %10s %10s %8s %8s\n", "", "ours", "bound", "ratio", "target");
  std::printf("%-44s %8.1f/s %8.1f/s %8.3f %8s\n", "trace samples, line otherwise idle", alone > 0 ? 1 / alone : 0.0,
              1 / request, alone > 0 ? request / alone : 0.0, ">=0.90");
  std::printf("%-44s %8.1f/s %8.1f/s %8.3f %8s\n", "trace samples, poller on 4 drives", polled > 0 ? 1 / polled : 0.0,
              1 / request, polled > 0 ? request / polled : 0.0, "");
  std::printf("%-44s %8.2f/s %8.2f/s %8.3f %8s\n", "poll rounds while traced, against untraced", roundsTraced, rounds,
              rounds > 0 ? roundsTraced / rounds : 0.0, ">0");
  return 0;
}
