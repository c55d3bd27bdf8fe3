// The bus scan against simulated drives that keep their own speed and parity
// (they read what the program put on the pseudo-terminal): where they are
// found, two on one line, and a scan cancelled half-way while the panel's
// reads get a clear error instead of the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/globals.h"
#include "base/text.h"
#include "config/config.h"
#include "drive/bus_scan.h"
#include "drive/connection.h"
#include "drive/model_select.h"
#include "drive/registers.h"
#include "support/drive_record.h"
#include "support/log_capture.h"
#include "support/simulator.h"

namespace {

using namespace std::chrono_literals;

// Speeds with short tries keep the scan of every address at every setting
// quick; the program's own setting is the first of them.
void prepare(Config& c, const std::string& port, std::vector<std::int32_t> speeds) {
  ASSERT_FALSE(layDriveRecord(c, "H700", port, 50ms));
  c.Mb.BaudRate = speeds.front();
  c.Mb.Parity = "N";
  c.Mb.SlaveID = 1;
  c.Mb.BaudRateOpts = speeds;
}

std::string where(const FoundDrive& d) {
  return std::to_string(d.BaudRate) + d.Parity + "/" + std::to_string(d.SlaveId);
}

std::vector<std::string> places(const ScanResult& r) {
  std::vector<std::string> out;
  for (const FoundDrive& d : r.Found) out.push_back(where(d));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(BusScanTest, FindsTheDriveAtItsOwnSpeedParityAndAddress) {
  LogCapture log;
  Simulator sim({"--model", "H700", "--slave-id", "7", "--baud", "19200", "--parity", "E", "--line-check",
                 "--strict-addresses"});
  Config c;
  prepare(c, sim.device(), {115200, 19200});
  Result<ScanResult> r = scanBus(c);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(places(*r), std::vector<std::string>{"19200E/7"});
  EXPECT_EQ(r->Tries, 2 * 3 * 247);
  EXPECT_NE(log.text().find("поиск устройств окончен: найдено 1 устройство за 1482 попытки\n"), std::string::npos)
      << log.text();
  EXPECT_FALSE(r->Cancelled);
  ASSERT_EQ(r->Found.size(), 1u);
  bool undecided = true;
  EXPECT_EQ(leadingModels(r->Found[0], &undecided), std::vector<std::string>{"H700"});
  EXPECT_FALSE(undecided);
  ScanResult last;
  ASSERT_TRUE(lastScan(c, &last));
  EXPECT_EQ(places(last), places(*r));
  EXPECT_EQ(scanJson(last)["found"][0]["slave_id"], 7);
}

// A drive that answers at any address (as the simulator does without
// --strict-addresses) fits the models whose probed registers hold values
// within their limits, best first; models whose tables are the same cannot be
// told apart, and the answer says so.
TEST(BusScanTest, ModelGuessesAreRankedByAnswersWithinTheirRowsLimits) {
  const struct {
    std::string model;
    std::vector<std::string> leading;
  } cases[] = {
      {"H700", {"H700"}},
      {"M110", {"M110", "M120", "M130", "M140", "M150"}},  // one table
      {"M400", {"M400", "M410"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.model);
    LogCapture log;
    Simulator sim({"--model", tc.model, "--baud", "115200", "--line-check"});
    Config c;
    prepare(c, sim.device(), {115200});
    Result<ScanResult> r = scanBus(c);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->Found.size(), 1u);
    const Json drive = scanJson(*r)["found"][0];
    EXPECT_EQ(drive["models"], Json(tc.leading)) << drive.dump();
    EXPECT_EQ(drive["undecided"], tc.leading.size() > 1);
    ASSERT_EQ(drive["ranking"].size(), c.TypeOpts->size());
    EXPECT_LT(drive["ranking"][tc.leading.size()]["fit"], drive["ranking"][0]["fit"]);
    const std::string text = scanText(*r);
    if (tc.leading.size() > 1) {
      EXPECT_NE(text.find("модели: " + joinStrings(tc.leading, ", ") + " (ответы их не различают: "), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("модель: " + tc.model + " ("), std::string::npos) << text;
    }
  }
}

TEST(BusScanTest, FindsTwoDrivesOnOneLine) {
  LogCapture log;
  Simulator sim({"--model", "H700", "--slave-id", "3", "--second-id", "9", "--baud", "115200", "--line-check"});
  Config c;
  prepare(c, sim.device(), {115200});
  Result<ScanResult> r = scanBus(c);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(places(*r), (std::vector<std::string>{"115200N/3", "115200N/9"}));
  EXPECT_NE(log.text().find("поиск устройств окончен: найдено 2 устройства за "), std::string::npos) << log.text();
}

TEST(BusScanTest, CancelStopsTheScanAndGivesTheLineBack) {
  LogCapture log;
  Simulator sim({"--model", "H700", "--baud", "115200"});
  Config c;
  prepare(c, sim.device(), {115200, 57600});
  ASSERT_FALSE(connectInverter(c));
  ASSERT_TRUE(readReg(c, c.StatReg.Address).ok());

  Result<ScanResult> r = Error("not run");
  std::thread scan([&] { r = scanBus(c); });
  while (c.Work.state().Done < 20) std::this_thread::sleep_for(1ms);
  // Meanwhile the line is the scan's: a poll is told so, and a second scan too.
  Result<std::uint16_t> poll = readReg(c, c.StatReg.Address);
  ASSERT_FALSE(poll.ok());
  EXPECT_EQ(poll.error().text(), kLineTakenText);
  EXPECT_EQ(scanBus(c).error().text(), "поиск устройств уже идёт");
  c.Work.cancel();
  scan.join();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->Cancelled);
  EXPECT_LT(r->Tries, 2 * 3 * 247);
  EXPECT_EQ(c.Work.state().Op, "");
  // The connected link takes its own settings back with its next transaction.
  EXPECT_TRUE(readReg(c, c.StatReg.Address).ok());
}
