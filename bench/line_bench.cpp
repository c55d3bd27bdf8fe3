// What a line of eight drives of mixed models gets from the background
// poller, and what a write costs while they are all polled.
//
// Eight simulated drives on one line-speed pseudo-terminal at 19200 bit/s,
// block reads on, "poll_ms" 0 (as fast as the line allows). Prints:
//   - poll rounds per second against the line's bound for the same
//     transactions (each request 8 characters, each reply 5 plus 2 per
//     register, and two 3.5-character silences per transaction);
//   - the latency of a write with its read-back issued while all eight are
//     polled, median and p99, against the bound of one write and one read;
//   - the poll rate of seven drives when the eighth is silent, against their
//     rate when it answers, once the silent drive's back-off has grown past
//     the window (its first misses, at 0, 1 and 3 s, are left out).
//
//   torvenix-bench-line [path of torvenix-sim]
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
#include "drive/station.h"
#include "drive/table.h"
#include "drive/write_path.h"
#include "simulated_line.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBaud = 19200;
constexpr const char* kDrives = "1:V520,2:M110,3:H700,4:V500,5:M120,6:H700,7:V520,8:M110";
constexpr auto kWindow = std::chrono::seconds(6);
constexpr int kWrites = 100;

double character() { return 10.0 / kBaud; }  // 8N1
double transactionSeconds(int replyChars) { return (8 + replyChars) * character() + 2 * 3.5 * character(); }

// The line's bound for one round: every drive's transactions as its poll
// makes them with block reads on.
double roundBound(Station& station, int blockMax) {
  double total = 0;
  for (const auto& d : station.drives()) {
    const DriveModel& m = d->model();
    total += transactionSeconds(7);  // status
    total += transactionSeconds(7);  // fault
    if (m.IsWarnRegExists) total += transactionSeconds(7);
    if (m.MonRegs.empty()) continue;
    const auto [low, high] = std::minmax_element(m.MonRegs.begin(), m.MonRegs.end(),
                                                 [](const MonitorReg& a, const MonitorReg& b) { return a.Address < b.Address; });
    const int span = high->Address - low->Address + 1;
    if (m.MonRegs.size() > 1 && span <= std::min(blockMax, 125)) {
      total += transactionSeconds(5 + 2 * span);
    } else {
      total += static_cast<double>(m.MonRegs.size()) * transactionSeconds(7);
    }
  }
  return total;
}

std::vector<std::uint64_t> pollCounts(Station& station) {
  std::vector<std::uint64_t> out;
  for (const auto& d : station.drives()) out.push_back(d->lastPoll().Polls);
  return out;
}

using Run = SimulatedLine;

bool start(Run& r, const std::string& simPath, const std::vector<std::string>& faults) {
  return startSimulatedLine(r, simPath, kDrives, kBaud, faults);
}

// Poll rounds per second over the window, and each drive's polls in it.
std::vector<std::uint64_t> pollFor(Station& station, double* seconds) {
  const std::vector<std::uint64_t> before = pollCounts(station);
  const Clock::time_point t0 = Clock::now();
  std::this_thread::sleep_for(kWindow);
  std::vector<std::uint64_t> after = pollCounts(station);
  *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (std::size_t i = 0; i < after.size(); ++i) after[i] -= before[i];
  return after;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string simPath = argc > 1 ? argv[1] : TORVENIX_SIM;
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  logAttach(devNull, false);

  Run all;
  if (!start(all, simPath, {})) {
    std::fprintf(stderr, "the line of drives did not start\n");
    return 1;
  }
  Station& station = stationOf(all.c);
  const double bound = roundBound(station, all.c.Mb.BlockMax);
  station.startPoller();
  double seconds = 0;
  const std::vector<std::uint64_t> polls = pollFor(station, &seconds);
  std::uint64_t least = polls.front(), sevenPolls = 0;
  for (std::size_t i = 0; i < polls.size(); ++i) {
    least = std::min(least, polls[i]);
    if (i + 1 < polls.size()) sevenPolls += polls[i];
  }
  const double rounds = static_cast<double>(least) / seconds;

  // Writes while every drive is polled: each write and its read-back.
  std::uint16_t address = 0;
  {
    std::lock_guard<std::mutex> lock(all.c.Mu);
    for (const Param& p : all.c.Params) {
      if (p.Property.find("●") == std::string::npos) {  // not read-only
        address = p.Address;
        break;
      }
    }
  }
  std::vector<double> latency;
  for (int i = 0; i < kWrites; ++i) {
    const auto value = static_cast<std::uint16_t>(1 + i % 2);
    const Clock::time_point t0 = Clock::now();
    writeReg(all.c, address, value);
    latency.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(37));  // writes land at every point of the polls
  }
  station.stopPoller();
  const double writeBound = transactionSeconds(8) + transactionSeconds(7);

  Run silent;
  if (!start(silent, simPath, {"--fault", "noreply@id=8"})) {
    std::fprintf(stderr, "the line with a silent drive did not start\n");
    return 1;
  }
  Station& withSilent = stationOf(silent.c);
  withSilent.startPoller();
  std::this_thread::sleep_for(std::chrono::seconds(8));
  double silentSeconds = 0;
  const std::vector<std::uint64_t> silentPolls = pollFor(withSilent, &silentSeconds);
  withSilent.stopPoller();
  std::uint64_t sevenSilent = 0;
  for (std::size_t i = 0; i + 1 < silentPolls.size(); ++i) sevenSilent += silentPolls[i];
  const double sevenRate = static_cast<double>(sevenPolls) / seconds;
  const double sevenSilentRate = static_cast<double>(sevenSilent) / silentSeconds;

  std::printf("8 drives (%s) at %d bit/s, block reads, poll_ms 0\n", kDrives, kBaud);
  std::printf("%-44s %10s %10s %8s %8s\n", "", "ours", "bound", "ratio", "target");
  std::printf("%-44s %8.2f/s %8.2f/s %8.3f %8s\n", "poll rounds", rounds, 1.0 / bound, rounds * bound, ">=0.85");
  std::printf("%-44s %7.1f ms %7.1f ms %8.2f %8s\n", "write + read-back while polled, median",
              percentile(latency, 0.5) * 1e3, writeBound * 1e3, percentile(latency, 0.5) / writeBound, "");
  std::printf("%-44s %7.1f ms %7.1f ms %8.2f %8s\n", "write + read-back while polled, p99", percentile(latency, 0.99) * 1e3,
              writeBound * 1e3, percentile(latency, 0.99) / writeBound, "<=2.5");
  std::printf("%-44s %8.2f/s %8.2f/s %8.3f %8s\n", "polls of the other 7, drive 8 silent", sevenSilentRate, sevenRate,
              sevenSilentRate / sevenRate, ">=0.90");
  return 0;
}
