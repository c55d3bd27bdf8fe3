// The one write path against the simulator: read-back, the table brought up
// to date, and the audit trail in a real SQLite file.
#include "drive/write_path.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/config.h"
#include "drive/audit_trail.h"
#include "drive/connection.h"
#include "drive/model_select.h"
#include "drive/registers.h"
#include "drive/table.h"
#include "support/drive_record.h"
#include "support/log_capture.h"
#include "support/simulator.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

class WritePathTest : public testing::Test {
 protected:
  void start(std::vector<std::string> simArgs = {}, const std::string& model = "H700") {
    simArgs.insert(simArgs.end(), {"--model", model});
    sim_ = std::make_unique<Simulator>(simArgs);
    ASSERT_FALSE(sim_->device().empty());
    ASSERT_FALSE(layDriveRecord(c_, model, sim_->device(), 50ms));
    c_.Audit = std::make_shared<AuditTrail>(dbPath(), 1000);
    ASSERT_FALSE(connectInverter(c_));
  }
  std::string dbPath() const { return dir_.file("torvenix.db"); }
  Param row(const std::string& code) {
    std::lock_guard<std::mutex> lock(c_.Mu);
    return *getParamByCode(c_, code);
  }
  std::vector<AuditRecord> trail(std::size_t n = 100) {
    Result<std::vector<AuditRecord>> r = c_.Audit->newest(n);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<AuditRecord>{};
  }

  TempDir dir_;
  LogCapture log_;
  Config c_;
  std::unique_ptr<Simulator> sim_;
};

}  // namespace

TEST_F(WritePathTest, ATableWriteIsReadBackAndRecordedOnce) {
  start();
  const Param maxFreq = row("P0.10");
  WriteOrigin web{"web", "anna", "127.0.0.1"};
  ASSERT_FALSE(writeRegChecked(c_, maxFreq.Address, 6000, web));
  EXPECT_EQ(row("P0.10").Value, 6000);  // the table holds what the drive holds
  EXPECT_TRUE(row("P0.10").Known_);

  std::vector<AuditRecord> records = trail();
  ASSERT_EQ(records.size(), 1u);
  const AuditRecord& r = records[0];
  EXPECT_EQ(r.Source, "web");
  EXPECT_EQ(r.User, "anna");
  EXPECT_EQ(r.Remote, "127.0.0.1");
  EXPECT_EQ(r.Model, "H700");
  EXPECT_EQ(r.SlaveId, 1);
  EXPECT_EQ(r.Address, maxFreq.Address);
  EXPECT_EQ(r.Code, "P0.10");
  EXPECT_FALSE(r.Before.has_value());  // never read from the drive before
  EXPECT_EQ(r.Written, 6000);
  EXPECT_EQ(r.Readback, 6000);
  EXPECT_EQ(r.Result, "ok");
  EXPECT_EQ(r.Time.size(), std::string("2026-12-15T14:03:07.250+03:00").size()) << r.Time;

  // From the console: the value known before is the one read back last time.
  ASSERT_TRUE(writeReg(c_, maxFreq.Address, 6500));
  records = trail();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Source, "console");
  EXPECT_EQ(records[0].User, "");
  EXPECT_EQ(records[0].Before, 6000);
  EXPECT_EQ(records[0].Readback, 6500);

  struct stat st{};
  ASSERT_EQ(::stat(dbPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WritePathTest, ADriveThatDoesNotKeepTheWriteFailsIt) {
  start({"--fault", "nostore@all"});
  const Param p = row("P0.10");
  const Error err = writeRegChecked(c_, p.Address, 6000, WriteOrigin{"web", "", "::1"});
  EXPECT_EQ(err.text(), "ПЧ не принял значение параметра P0.10: записано 6000, прочитано 5000");
  EXPECT_EQ(row("P0.10").Value, 5000);  // what the drive kept
  const std::vector<AuditRecord> records = trail();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Readback, 5000);
  EXPECT_EQ(records[0].Result, err.text());

  // The console's file import reports it the same way.
  EXPECT_EQ(writeRegs(c_, {{"P0.10", std::to_string(p.Address), "6100"}}).text(), "во время записи возникала ошибка");
  EXPECT_NE(log_.text().find("ошибка записи в регистр: " + std::to_string(p.Address) +
                             " [] ПЧ не принял значение параметра P0.10: записано 6100, прочитано 5000\n"),
            std::string::npos);
}

TEST_F(WritePathTest, CommandsAndTheSetPointAreNotReadBack) {
  start();
  std::uint16_t command, setPoint;
  {
    std::lock_guard<std::mutex> lock(c_.Mu);
    command = c_.Operations.Address;
    setPoint = c_.FreqConf.Address;
  }
  ASSERT_FALSE(writeRegChecked(c_, setPoint, 5000, WriteOrigin{"web", "", ""}));
  ASSERT_FALSE(writeRegChecked(c_, command, 1, WriteOrigin{"web", "", ""}));
  const std::vector<AuditRecord> records = trail();
  ASSERT_EQ(records.size(), 2u);
  for (const AuditRecord& r : records) {
    EXPECT_FALSE(r.Readback.has_value()) << r.Address;
    EXPECT_FALSE(r.Code.has_value()) << r.Address;
    EXPECT_EQ(r.Result, "ok");
  }
}

TEST_F(WritePathTest, RefusedWritesAreRecordedAndNothingIsSent) {
  start();
  Param readOnly;
  {
    std::lock_guard<std::mutex> lock(c_.Mu);
    for (const Param& p : c_.Params) {
      if (p.Property == "●") {
        readOnly = p;
        break;
      }
    }
  }
  ASSERT_FALSE(readOnly.Code.empty());
  EXPECT_EQ(writeRegChecked(c_, readOnly.Address, 1, WriteOrigin{"web", "", ""}).text(),
            "параметр " + readOnly.Code + " только для чтения");
  const std::vector<AuditRecord> records = trail();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Result, "параметр " + readOnly.Code + " только для чтения");
  EXPECT_FALSE(records[0].Readback.has_value());
}

TEST_F(WritePathTest, AStoreThatCannotBeOpenedNeverStopsAWrite) {
  // Something else in the way of the file (as a read-only directory or a
  // full disk would be): every open fails, whoever runs the test.
  ASSERT_EQ(::mkdir(dbPath().c_str(), 0700), 0);
  start();
  const Param p = row("P0.10");
  EXPECT_FALSE(writeRegChecked(c_, p.Address, 6000, WriteOrigin{"web", "", ""}));
  EXPECT_FALSE(writeRegChecked(c_, p.Address, 6100, WriteOrigin{"web", "", ""}));
  EXPECT_EQ(row("P0.10").Value, 6100);
  Result<std::vector<AuditRecord>> r = c_.Audit->newest(10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "база данных: open " + dbPath() + ": is a directory");
  EXPECT_EQ(c_.Audit->lastError(), r.error().text());
  // Logged once, however many writes meet it.
  const std::string log = log_.text();
  EXPECT_NE(log.find("база данных: open"), std::string::npos);
  EXPECT_EQ(log.find("база данных: open"), log.rfind("база данных: open"));
}

TEST(AuditTrailTest, ACorruptStoreIsMovedAsideAndANewOneStarted) {
  TempDir dir;
  LogCapture log;
  dir.write("torvenix.db", std::string(4096, 'x'));
  {
    AuditTrail trail(dir.file("torvenix.db"), 3);
    for (int i = 0; i < 5; ++i) {
      AuditRecord r;
      r.Time = "t" + std::to_string(i);
      r.Source = "console";
      r.Written = i;
      r.Result = "ok";
      trail.record(r);
    }
    Result<std::vector<AuditRecord>> records = trail.newest(10);
    ASSERT_TRUE(records) << records.error().text();
    ASSERT_EQ(records->size(), 3u);  // the newest three are kept
    EXPECT_EQ((*records)[0].Written, 4);
    EXPECT_EQ((*records)[2].Written, 2);
    EXPECT_EQ(trail.lastError(), "");
  }
  EXPECT_NE(log.text().find("база данных: файл " + dir.file("torvenix.db") + " повреждён, он переименован в " +
                            dir.file("torvenix.db.corrupt-")),
            std::string::npos)
      << log.text();
}
