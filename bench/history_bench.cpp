// What the fault history costs: its memory, what the poller pays to hand a
// poll over, and whether saving records holds up the polls.
//
// Prints:
//   - the rings' memory for 8 drives polled 10 times a second with 60 s
//     kept, after an hour of synthetic polls fed straight in (288 000 of
//     them), against the target of 8 MB;
//   - the poller's cost per hand-over, median, p99.9 and max, against one
//     transaction's time at 19200 bit/s (the hour is fed as fast as it
//     goes, so the history's task takes the lock as often as it can: the
//     max is that contention and the scheduler, the worst case);
//   - on the simulator, 8 drives of mixed models on one line-speed
//     pseudo-terminal at 19200 bit/s, every drive tripping once: the longest
//     gap between two polls of a drive with the history saving records,
//     against the same line without the history, the difference as a share
//     of one transaction (target at most 1).
//
//   torvenix-bench-history [path of torvenix-sim]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "config/config.h"
#include "drive/connection.h"
#include "drive/fault_history.h"
#include "drive/history_store.h"
#include "drive/model_select.h"
#include "drive/station.h"
#include "simulated_line.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBaud = 19200;
constexpr const char* kDrives = "1:V520,2:M110,3:H700,4:V500,5:M120,6:H700,7:V520,8:M110";
constexpr int kDriveCount = 8;
constexpr int kSamplesPerSecond = 10;
constexpr int kHour = 3600;
constexpr double kTargetBytes = 8.0 * 1024 * 1024;
constexpr auto kWindow = std::chrono::seconds(12);

double character() { return 10.0 / kBaud; }  // 8N1
// One read of one register: a request of 8 characters, a reply of 7, and
// two 3.5-character silences.
double transactionSeconds() { return (8 + 7) * character() + 2 * 3.5 * character(); }

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// An hour of polls of eight drives, fed to the history as the poller hands
// them over; the time of each hand-over.
std::vector<double> feedAnHour(FaultHistory& history, const Config& c) {
  std::vector<std::shared_ptr<const Drive>> drives;
  for (int id = 1; id <= kDriveCount; ++id) {
    auto model = std::make_shared<DriveModel>(*loadModel(c, "H700"));
    drives.push_back(std::make_shared<Drive>(DriveEntry{"drive" + std::to_string(id), id, "H700"}, model));
  }
  DrivePoll poll;
  poll.Polled = true;
  poll.Answering = true;
  poll.Status = StateWord{1, {"Вращение"}};
  poll.Fault = StateWord{0, {}};
  poll.Warning = StateWord{0, {}};
  poll.Monitor = drives.front()->model().MonRegs;
  std::vector<double> costs;
  costs.reserve(static_cast<std::size_t>(kDriveCount) * kSamplesPerSecond * kHour);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kSamplesPerSecond * kHour; ++i) {
    for (const auto& d : drives) {
      DrivePoll p = poll;
      p.At = start + std::chrono::milliseconds(i * 1000 / kSamplesPerSecond);
      p.LastOk = std::chrono::system_clock::now();
      for (MonitorReg& m : p.Monitor) m.Value = static_cast<std::uint16_t>(i % 500);
      const Clock::time_point t0 = Clock::now();
      history.note(d, std::move(p));
      costs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
  }
  history.flush();
  return costs;
}

using Run = SimulatedLine;

bool start(Run& r, const std::string& simPath) {
  // Each drive trips once, half a second after the one before, and clears
  // three seconds later: eight records saved while the line is polled.
  std::vector<std::string> trips;
  for (int id = 1; id <= kDriveCount; ++id) {
    trips.push_back("--trip");
    trips.push_back("id=" + std::to_string(id) + ",after=" + std::to_string(3000 + 500 * id) + ",code=1,clear=3000");
  }
  return startSimulatedLine(r, simPath, kDrives, kBaud, trips);
}

// The longest time between two polls of any drive over the window, watched
// at every poll.
double longestGap(Station& station) {
  const Clock::time_point end = Clock::now() + kWindow;
  const auto drives = station.drives();
  std::vector<std::uint64_t> seen(drives.size(), 0);
  double longest = 0;
  while (Clock::now() < end) {
    for (std::size_t i = 0; i < drives.size(); ++i) {
      const DrivePoll p = drives[i]->lastPoll();
      if (p.Polls == seen[i]) continue;
      // Counted from the second poll seen: Interval spans the last two.
      if (seen[i] != 0 && p.Polls == seen[i] + 1) {
        longest = std::max(longest, std::chrono::duration<double>(p.Interval).count());
      }
      seen[i] = p.Polls;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return longest;
}

// The longest poll gap on the tripping line, with the history or without.
bool gapOnTheLine(const std::string& simPath, bool withHistory, double* gap, std::int64_t* saved) {
  Run run;
  if (!start(run, simPath)) return false;
  TempDir dir;
  auto records = std::make_shared<HistoryStore>(dir.file("torvenix.db"), 1000);
  HistoryConf conf{60, 1, 1000};
  if (withHistory) {
    std::lock_guard<std::mutex> lock(run.c.Mu);
    run.c.Records = records;
    run.c.Faults = std::make_shared<FaultHistory>(conf, records, nullptr);
  }
  Station& station = stationOf(run.c);
  station.startPoller();
  *gap = longestGap(station);
  station.stopPoller();
  if (withHistory) run.c.Faults->close();
  Result<std::vector<HistoryEntry>> kept = records->list(kFaultKind, "", 1000);
  *saved = kept ? static_cast<std::int64_t>(kept->size()) : -1;
  records->close();
  disconnectInverter(run.c);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string simPath = argc > 1 ? argv[1] : TORVENIX_SIM;
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  logAttach(devNull, false);

  Config c;
  setDefaultConfig(&c);
  if (layConfig(c, *jsonParse(*dataSet.read("config.json")))) return 1;
  TempDir dir;
  const HistoryConf conf{60, 10, 1000};
  FaultHistory history(conf, std::make_shared<HistoryStore>(dir.file("torvenix.db"), 1000), nullptr);
  const std::vector<double> costs = feedAnHour(history, c);
  const double bytes = static_cast<double>(history.ringBytes());
  history.close();

  double gapWithout = 0, gapWith = 0;
  std::int64_t savedWithout = 0, savedWith = 0;
  if (!gapOnTheLine(simPath, false, &gapWithout, &savedWithout) || !gapOnTheLine(simPath, true, &gapWith, &savedWith)) {
    std::fprintf(stderr, "the line of drives did not start\n");
    return 1;
  }
  const double transaction = transactionSeconds();

  std::printf("fault history: 8 drives, %d samples/s each, 60 s kept; line of %s at %d bit/s\n", kSamplesPerSecond,
              kDrives, kBaud);
  std::printf("%-48s %12s %12s %8s %8s\n", "", "ours", "against", "ratio", "target");
  std::printf("%-48s %9.2f MB %9.2f MB %8.3f %8s\n", "ring memory after an hour of polls", bytes / 1048576,
              kTargetBytes / 1048576, bytes / kTargetBytes, "<=1");
  std::printf("%-48s %9.2f us %9.2f ms %8.5f %8s\n", "hand-over per poll, median", percentile(costs, 0.5) * 1e6,
              transaction * 1e3, percentile(costs, 0.5) / transaction, "");
  std::printf("%-48s %9.2f us %9.2f ms %8.5f %8s\n", "hand-over per poll, p99.9", percentile(costs, 0.999) * 1e6,
              transaction * 1e3, percentile(costs, 0.999) / transaction, "");
  std::printf("%-48s %9.2f us %9.2f ms %8.5f %8s\n", "hand-over per poll, max",
              *std::max_element(costs.begin(), costs.end()) * 1e6, transaction * 1e3,
              *std::max_element(costs.begin(), costs.end()) / transaction, "");
  std::printf("%-48s %9.2f ms %9.2f ms %8s %8s\n", "longest poll gap, without / with the history", gapWithout * 1e3,
              gapWith * 1e3, "", "");
  std::printf("%-48s %9.2f ms %9.2f ms %8.3f %8s\n", "what saving adds to it, against one transaction",
              std::max(0.0, gapWith - gapWithout) * 1e3, transaction * 1e3,
              std::max(0.0, gapWith - gapWithout) / transaction, "<=1");
  std::printf("%-48s %12lld\n", "records saved while polled (8 trips)", static_cast<long long>(savedWith));
  return 0;
}
