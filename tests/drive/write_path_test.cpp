// The one write path against the simulator: read-back, the table brought up
// to date, and the audit trail in a real SQLite file.
#include "drive/write_path.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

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

// The fixture starts the simulator for a model and lays the drive record with a 50 ms timeout. It
// then opens an audit trail in a temporary directory that keeps 1000 records, and connects. start
// must run before row or trail.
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
  // This takes c_.Mu because the table is shared with the connection code. It returns a copy and
  // dereferences without a check, so the code must be in the table.
  Param row(const std::string& code) {
    std::lock_guard<std::mutex> lock(c_.Mu);
    return *getParamByCode(c_, code);
  }
  // Records come newest first. On failure it both flags the test and returns an empty list, so a
  // size assertion fails instead of crashing.
  std::vector<AuditRecord> trail(std::size_t n = 100) {
    Result<std::vector<AuditRecord>> r = c_.Audit->newest(n);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<AuditRecord>{};
  }

  // Members are destroyed in reverse order, so the simulator and the config, with its audit trail,
  // go before the directory that holds the database.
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
  // The returned Error is false on success. With P0.10 at two decimals, 6000 stands for 60.00 Hz.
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
  // Only the length is compared, so any moment of writing passes while the millisecond and offset
  // layout is still checked.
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
  // Masking with 0777 drops the file-type bits, leaving the permissions, which should be owner
  // read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WritePathTest, ADriveThatDoesNotKeepTheWriteFailsIt) {
  // With "nostore" the simulator answers writes but keeps its old value, so the read-back gives
  // 5000, not 6000.
  start({"--fault", "nostore@all"});
  const Param p = row("P0.10");
  const Error err = writeRegChecked(c_, p.Address, 6000, WriteOrigin{"web", "", "::1"});
  // In the units the value was typed in.
  EXPECT_EQ(err.text(), "ПЧ не принял значение параметра P0.10: записано 60.00 Гц, прочитано 50.00 Гц");
  EXPECT_TRUE(err.is(ErrorKind::kNotKept));
  // On a mismatch the table takes the read-back value, not the one asked for.
  EXPECT_EQ(row("P0.10").Value, 5000);  // what the drive kept
  const std::vector<AuditRecord> records = trail();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Readback, 5000);
  EXPECT_EQ(records[0].Result, err.text());

  // The console's file import reports it the same way.
  EXPECT_EQ(writeRegs(c_, {{"P0.10", std::to_string(p.Address), "6100"}}).text(), "во время записи возникала ошибка");
  EXPECT_NE(log_.text().find("ошибка записи в регистр: " + std::to_string(p.Address) +
                             " [] ПЧ не принял значение параметра P0.10: записано 61.00 Гц, прочитано 50.00 Гц\n"),
            std::string::npos);
}

TEST_F(WritePathTest, CommandsAndTheSetPointAreNotReadBack) {
  start();
  std::uint16_t command, setPoint;
  {
    std::lock_guard<std::mutex> lock(c_.Mu);
    // Both addresses come from the configuration, not the table, and are read under the lock.
    // Neither write is expected to carry a code or a read-back.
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
      // Rows marked with this property are read-only. The first one found is used, and the
      // assertion after the loop guards against a table with none.
      if (p.Property == "●") {
        readOnly = p;
        break;
      }
    }
  }
  ASSERT_FALSE(readOnly.Code.empty());
  // The refusal comes before anything is sent, yet it is still recorded with its reason and no
  // read-back.
  const Error err = writeRegChecked(c_, readOnly.Address, 1, WriteOrigin{"web", "", ""});
  EXPECT_EQ(err.text(), "параметр " + readOnly.Code + " только для чтения");
  EXPECT_TRUE(err.is(ErrorKind::kReadOnly));
  const std::vector<AuditRecord> records = trail();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Result, "параметр " + readOnly.Code + " только для чтения");
  EXPECT_FALSE(records[0].Readback.has_value());
}

TEST_F(WritePathTest, AStoreThatCannotBeOpenedKeepsRecordsInThePendingFileUntilItCan) {
  // Something else in the way of the file (as a read-only directory or a
  // full disk would be): every open fails, whoever runs the test.
  ASSERT_EQ(::mkdir(dbPath().c_str(), 0700), 0);
  start();
  const Param p = row("P0.10");
  const std::string pending = dbPath() + "-pending.jsonl";
  const std::string why = "база данных: open " + dbPath() + ": is a directory";
  for (std::uint16_t value : {6000, 6100}) {
    std::string note;
    // The write itself succeeds (false error). The last argument receives a note telling why the
    // store failed and where the record went instead.
    EXPECT_FALSE(writeRegChecked(c_, p.Address, value, WriteOrigin{"web", "", ""}, nullptr, &note));
    EXPECT_EQ(note, why + "; запись журнала сохранена в файле " + pending);
  }
  EXPECT_EQ(row("P0.10").Value, 6100);
  // One JSON line each, for the owner only.
  struct stat st{};
  ASSERT_EQ(::stat(pending.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string lines = dir_.read("torvenix.db-pending.jsonl");
  // Two newline-ended lines, one per write.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  EXPECT_NE(lines.find(R"("written":6100)"), std::string::npos) << lines;

  Result<std::vector<AuditRecord>> r = c_.Audit->newest(10);
  // Reading the trail fails with the same reason that lastError keeps.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), why);
  EXPECT_EQ(c_.Audit->lastError(), why);
  // Logged once, however many writes meet it.
  const std::string log = log_.text();
  const std::string line = "журнал записи: " + why + "; записи сохраняются в файле " + pending;
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // The first and last matches are the same position only if the line appears exactly once.
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;

  // The way cleared, the trail takes them within seconds, oldest first.
  ASSERT_EQ(::rmdir(dbPath().c_str()), 0);
  // Records move into the store in the background, so this polls every 100 ms for up to 20 s.
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    r = c_.Audit->newest(10);
    if (r) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  // Newest first: 6100, then 6000, which still carries its read-back.
  EXPECT_EQ((*r)[0].Written, 6100);
  EXPECT_EQ((*r)[1].Written, 6000);
  EXPECT_EQ((*r)[1].Readback, 6000);
  EXPECT_EQ(dir_.read("torvenix.db-pending.jsonl"), "");
  EXPECT_NE(log_.text().find("журнал записи: записи из файла " + pending + " перенесены в базу данных: 2"),
            std::string::npos);
}

TEST(AuditTrailTest, APendingFileIsMovedOnceWhateverAnEarlierMoveLeftBehind) {
  TempDir dir;
  LogCapture log;
  const auto made = [](int written) {
    AuditRecord r;
    r.Time = "2026-12-15T14:03:07.250+03:00";
    r.Source = "web";
    r.User = "anna";
    r.Remote = "10.0.0.7";
    r.Model = "H700";
    r.SlaveId = 3;
    r.Address = 10;
    r.Code = "P0.10";
    r.Written = written;
    r.Result = "ok";
    r.Uid_ = newAuditUid();
    return r;
  };
  // Each record gets its own Uid_. Only the lost one should be added, so the copy of the stored
  // record must not be moved twice.
  const AuditRecord inStore = made(1), lost = made(2);
  {
    AuditTrail trail(dir.file("torvenix.db"), 100);
    ASSERT_EQ(trail.record(inStore).At, AuditKept::Where::kStore);
  }
  // A move cut short after its commit left a record the store holds; an
  // append cut short left half a line, never answered.
  const std::string unfinished = auditLine(made(3));
  // The pending file holds the record already stored, one that is not, and half of a third line.
  dir.write("torvenix.db-pending.jsonl",
            auditLine(inStore) + "\n" + auditLine(lost) + "\n" + unfinished.substr(0, unfinished.size() / 2));
  AuditTrail trail(dir.file("torvenix.db"), 100);  // moves them at once
  // It starts as an error so the assertions below report something if the deadline passes before
  // the first read.
  Result<std::vector<AuditRecord>> records = Error("");
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    records = trail.newest(10);
    // The loop stops only when exactly two records are in the store. A third would mean the stored
    // one or the broken line was taken in.
    if (records && records->size() == 2) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(records) << records.error().text();
  ASSERT_EQ(records->size(), 2u);
  // Every member as it was.
  EXPECT_EQ(auditJson((*records)[0]), auditJson(lost));
  EXPECT_EQ(auditJson((*records)[1]), auditJson(inStore));
  EXPECT_EQ(dir.read("torvenix.db-pending.jsonl"), "");
}

TEST(AuditTrailTest, ACorruptStoreIsMovedAsideAndANewOneStarted) {
  TempDir dir;
  LogCapture log;
  // 4096 bytes of 'x' are not a valid SQLite file, so opening it must treat the file as damaged.
  dir.write("torvenix.db", std::string(4096, 'x'));
  {
    // A capacity of 3 means writing values 0 through 4 leaves 4, 3 and 2.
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
    // Once the damaged file is set aside and a new store is opened, no error remains.
    EXPECT_EQ(trail.lastError(), "");
  }
  EXPECT_NE(log.text().find("база данных: файл " + dir.file("torvenix.db") + " повреждён, он переименован в " +
                            dir.file("torvenix.db.corrupt-")),
            std::string::npos)
      << log.text();
}
