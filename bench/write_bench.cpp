// What a write's record costs now that the write is answered only once its
// record is kept: checked writes one at a time (as the panel makes them) and
// a whole table written as an import, against a simulated drive at a real
// line's pace, each without an audit trail (the line alone: what a write cost
// when its record was written after the answer) and with one in a SQLite
// file in a fresh directory on the disk that holds `dir`. Prints the time per
// write and the ratio of the two; the fastest of three rounds counts.
//
//   torvenix-bench-write [directory for the store] [path of torvenix-sim]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/config.h"
#include "drive/audit_trail.h"
#include "drive/connection.h"
#include "drive/model_select.h"
#include "drive/registers.h"
#include "drive/table.h"
#include "drive/write_path.h"
#include "support/subprocess.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kModel = "M110";
constexpr int kWrites = 60;
constexpr int kBaud = 19200;
constexpr int kRounds = 3;

double inSeconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Figures {
  double single = 0;  // seconds per checked write
  double table = 0;   // seconds per row of the table written as an import
};

Figures measure(Config& c, const std::vector<std::vector<std::string>>& rows, std::uint16_t address) {
  Figures f;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kWrites; ++i) {
    writeRegChecked(c, address, static_cast<std::uint16_t>(100 + i % 50), WriteOrigin{"web", "", "127.0.0.1"});
  }
  f.single = inSeconds(Clock::now() - start) / kWrites;
  const Clock::time_point tableStart = Clock::now();
  writeRegs(c, rows);
  f.table = inSeconds(Clock::now() - tableStart) / static_cast<double>(rows.size());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string base = argc > 1 ? argv[1] : std::filesystem::current_path().string();
  const std::string simPath = argc > 2 ? argv[2] : TORVENIX_SIM;
  Subprocess sim(ProcessSpec{{simPath, "--model", kModel, "--line-speed", "--baud", std::to_string(kBaud)}, "", {}});
  if (!sim.waitForStdout("\n", std::chrono::seconds(10))) {
    std::fprintf(stderr, "the simulator did not start\n");
    return 1;
  }
  const std::string out = sim.out();
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  logAttach(devNull, false);
  Config c;
  setDefaultConfig(&c);
  if (layConfig(c, *jsonParse(*dataSet.read("config.json"))) || setInverterType(c, kModel)) return 1;
  c.Mb.Port = out.substr(0, out.find('\n'));
  c.Mb.BaudRate = kBaud;
  if (Error err = connectInverter(c)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  if (Error err = readParams(c)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  // The table as read, written back whole: each row a write and a read-back.
  std::vector<std::vector<std::string>> rows;
  std::uint16_t address = 0;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    for (const Param& p : c.Params) {
      if (p.Known_) rows.push_back({p.Code, std::to_string(p.Address), std::to_string(p.Value)});
    }
    address = getParamByCode(c, "P009")->Address;
  }

  // Rounds taken in turn, the fastest of each counting, so that a burst of
  // scheduling noise on a shared machine does not pass for the record's cost.
  const std::string dir = base + "/torvenix-bench-write-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const auto trail = std::make_shared<AuditTrail>(dir + "/torvenix.db", 100000);
  Figures bare{1e9, 1e9}, kept{1e9, 1e9};
  for (int round = 0; round < kRounds; ++round) {
    for (Figures* f : {&bare, &kept}) {
      c.Audit = f == &kept ? trail : nullptr;
      const Figures got = measure(c, rows, address);
      f->single = std::min(f->single, got.single);
      f->table = std::min(f->table, got.table);
    }
  }
  trail->close();
  std::filesystem::remove_all(dir);

  std::printf("%s at %d bit/s, store in %s\n", kModel, kBaud, base.c_str());
  std::printf("%-38s %9s %9s %7s\n", "", "line only", "recorded", "ratio");
  std::printf("%-38s %7.2f ms %6.2f ms %7.3f\n", "checked write, answered when kept", bare.single * 1e3,
              kept.single * 1e3, kept.single / bare.single);
  std::printf("%-38s %7.2f ms %6.2f ms %7.3f\n", ("table import, per row (" + std::to_string(rows.size()) + ")").c_str(),
              bare.table * 1e3, kept.table * 1e3, kept.table / bare.table);
  return 0;
}
