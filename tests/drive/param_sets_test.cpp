// Parameter sets against the simulator: snapshots, comparison, restore plans
// and their execution, and cancelling a table read at a real line's pace.
#include "drive/param_sets.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include "config/config.h"
#include "drive/audit_trail.h"
#include "drive/connection.h"
#include "drive/model_select.h"
#include "drive/registers.h"
#include "drive/restore.h"
#include "drive/snapshots.h"
#include "drive/table.h"
#include "drive/write_path.h"
#include "support/drive_record.h"
#include "support/log_capture.h"
#include "support/simulator.h"
#include "support/temp_dir.h"
#include "tables/register_file.h"

namespace {

using namespace std::chrono_literals;

// Each test starts its own simulator through start(). The Config then gets a drive record for that
// model and device, an audit trail and a snapshot store on one database file, and is connected.
class ParamSetsTest : public testing::Test {
 protected:
  // simArgs is taken by value so the model flags can be appended to the caller's extra arguments.
  void start(const std::string& model = "H700", std::vector<std::string> simArgs = {}) {
    simArgs.insert(simArgs.end(), {"--model", model});
    sim_ = std::make_unique<Simulator>(simArgs);
    ASSERT_FALSE(sim_->device().empty());
    // No test here expects a time-out; a loaded machine may be slow to answer.
    ASSERT_FALSE(layDriveRecord(c_, model, sim_->device(), 1s));
    c_.Audit = std::make_shared<AuditTrail>(dir_.file("torvenix.db"), 1000);
    // The 5 caps how many automatic snapshots are kept. The retention test shows named snapshots
    // are kept beside them.
    c_.Snapshots = std::make_shared<SnapshotStore>(dir_.file("torvenix.db"), 5);
    ASSERT_FALSE(connectInverter(c_));
  }
  // Copies the row under c_.Mu, the same lock the tests take when they read c_.Params or change
  // c_.Mb. The copy stays usable after the lock is released.
  Param row(const std::string& code) {
    std::lock_guard<std::mutex> lock(c_.Mu);
    return *getParamByCode(c_, code);
  }
  // list() puts the newest snapshot first, as the retention test shows, so front() is the snapshot
  // of the latest read.
  std::int64_t newestSnapshot() { return c_.Snapshots->list()->front().Id; }
  // Resolves a set name such as drive, factory or snapshot:<id>. A failure is recorded as a test
  // failure and an empty set is returned so that the test can go on.
  ParamSet set(const std::string& spec) {
    Result<ParamSet> s = namedSet(c_, spec);
    EXPECT_TRUE(s) << spec << ": " << s.error().text();
    return s ? *s : ParamSet{};
  }

  TempDir dir_;
  LogCapture log_;
  Config c_;
  std::unique_ptr<Simulator> sim_;
};

// The codes of the differing rows, in the comparison's order.
std::vector<std::string> codes(const Comparison& cmp) {
  std::vector<std::string> out;
  for (const DiffRow& d : cmp.Rows) out.push_back(d.Code);
  return out;
}

}  // namespace

// namedSet("drive") needs the whole table read first. readParams also stores the automatic
// snapshot that serves as the backup here.
TEST_F(ParamSetsTest, BackupChangeCompareRestore) {
  start();
  EXPECT_EQ(namedSet(c_, "drive").error().text(), "значения ПЧ неизвестны: сначала прочитайте всю таблицу из ПЧ");
  ASSERT_FALSE(readParams(c_));
  const std::int64_t backup = newestSnapshot();

  // A drive fresh from the simulator holds the factory values.
  Comparison cmp = compareSets(c_, set("drive"), set("factory"));
  EXPECT_EQ(cmp.Differ, 0) << comparisonText(cmp);
  EXPECT_GT(cmp.Same, 100);

  // Raw register values. With two decimals, P0.10's 6000 shows as 60.00 Гц in the comparison
  // below.
  for (const auto& [code, value] : std::vector<std::pair<std::string, std::uint16_t>>{
           {"P0.10", 6000}, {"P0.12", 4000}, {"P0.13", 500}}) {
    ASSERT_FALSE(writeRegChecked(c_, row(code).Address, value, WriteOrigin{})) << code;
  }
  ASSERT_FALSE(readParams(c_));
  // Comparing the pre-change snapshot (A) with the new reading (B) must list exactly the three
  // changed codes, with nothing present on only one side.
  cmp = compareSets(c_, set("snapshot:" + std::to_string(backup)), set("drive"));
  EXPECT_EQ(codes(cmp), (std::vector<std::string>{"P0.10", "P0.12", "P0.13"})) << comparisonText(cmp);
  EXPECT_EQ(cmp.Rows[0].A, "50.00 Гц");
  EXPECT_EQ(cmp.Rows[0].B, "60.00 Гц");
  EXPECT_EQ(cmp.OnlyA + cmp.OnlyB, 0);
  EXPECT_EQ(compareSets(c_, set("drive"), set("factory")).Differ, 3);

  // The plan sorts rows into Write, Refused, ReadOnly (skipped) and Same (already equal). Against
  // the backup, only the three changed rows need writing.
  Result<RestorePlan> plan = planRestore(c_, set("snapshot:" + std::to_string(backup)));
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->Write, 3) << planText(*plan);
  EXPECT_EQ(plan->Refused, 0) << planText(*plan);
  EXPECT_GT(plan->ReadOnly, 0);
  // Counting the audit records before the run lets the test check that exactly the planned writes
  // were recorded. The restore's records are then the first three returned by newest().
  const std::size_t recordsBefore = c_.Audit->newest(1000)->size();
  Result<RestoreSummary> done = runRestore(c_, *plan, WriteOrigin{"web", "", ""});
  ASSERT_TRUE(done);
  EXPECT_EQ(summaryText(*done), "записано 3, без изменений " + std::to_string(plan->Same) + ", пропущено " +
                                    std::to_string(plan->ReadOnly) + ", ошибок 0");
  const std::vector<AuditRecord> records = *c_.Audit->newest(1000);
  ASSERT_EQ(records.size(), recordsBefore + 3);  // exactly the three planned writes
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].Readback, records[i].Written);  // each read back
    EXPECT_EQ(records[i].Result, "ok");
  }
  // A fresh read confirms the drive is back at the factory values.
  ASSERT_FALSE(readParams(c_));
  EXPECT_EQ(compareSets(c_, set("drive"), set("factory")).Differ, 0);
  EXPECT_NE(log_.text().find("восстановление параметров: записано 3,"), std::string::npos);
}

// A plan reads the whole table; the reading becomes the backup snapshot
// only when the restore runs, so plans looked at and dropped (the panel's
// "Отмена", -dry-run) leave the snapshot list as it was.
TEST_F(ParamSetsTest, APlanKeepsItsBackupOnlyWhenItRuns) {
  // In the simulator, M110's P009 reads 100. It is changed to 200 after the first read.
  start("M110");
  ASSERT_FALSE(readParams(c_));
  const std::int64_t original = newestSnapshot();
  ASSERT_FALSE(writeRegChecked(c_, row("P009").Address, 200, WriteOrigin{}));
  const std::size_t before = c_.Snapshots->list()->size();

  // Each plan reads the whole table, yet plans that are made and dropped must not add snapshots.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(planRestore(c_, set("snapshot:" + std::to_string(original))));
  EXPECT_EQ(c_.Snapshots->list()->size(), before) << "plans not run left snapshots";

  Result<RestorePlan> plan = planRestore(c_, set("snapshot:" + std::to_string(original)));
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_EQ(plan->Write, 1) << planText(*plan);
  Result<RestoreSummary> done = runRestore(c_, *plan, WriteOrigin{});
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->Written, 1);
  const std::vector<SnapshotInfo> after = *c_.Snapshots->list();
  ASSERT_EQ(after.size(), before + 1);
  // Name is optional; an empty one marks an automatic snapshot.
  EXPECT_FALSE(after.front().Name) << "the backup is an automatic snapshot";
  EXPECT_NE(log_.text().find("снимок перед восстановлением сохранён: " + std::to_string(after.front().Id)),
            std::string::npos);
  // The backup holds the drive as it was before the restore wrote to it.
  const Snapshot backup = *c_.Snapshots->load(after.front().Id);
  // The backup is searched by code. Its P009 holds 200, the value before the restore wrote 100
  // back.
  const auto p009 = std::find_if(backup.Rows.begin(), backup.Rows.end(), [](const SnapshotRow& r) { return r.Code == "P009"; });
  ASSERT_NE(p009, backup.Rows.end());
  EXPECT_EQ(p009->Value, 200);
  EXPECT_EQ(row("P009").Value, 100);
}

// Seven file rows, each built to hit one planning rule. One row is written, the ● row is skipped
// as read-only, and the other five are refused.
TEST_F(ParamSetsTest, PlansRefuseWhatMustNotBeWritten) {
  start();
  Param readOnly;
  {
    std::lock_guard<std::mutex> lock(c_.Mu);
    // Takes the first ● row, which the plan counts as read-only, not refused.
    for (const Param& p : c_.Params) {
      if (p.Property == "●") {
        readOnly = p;
        break;
      }
    }
  }
  const Param maxFreq = row("P0.10");
  const Rows records = {
      {"P0.10", std::to_string(maxFreq.Address), "1"},           // below its 50.00 Hz minimum
      {readOnly.Code, std::to_string(readOnly.Address), "4321"},  // read-only
      {"P0.12", std::to_string(row("P0.12").Address), "4000"},   // fine
      {"P0.12", std::to_string(row("P0.12").Address), "4100"},   // the same address again
      {"P0.17", "9999", "1"},                                    // the code's address is another
      {"P9.99", "9998", "1"},                                    // no such parameter
      {"P0.00", std::to_string(row("P0.00").Address), "x"},      // no number
  };
  Result<ParamSet> file = fileSet(c_, records, "plan.csv");
  ASSERT_TRUE(file) << file.error().text();
  Result<RestorePlan> plan = planRestore(c_, *file);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->Write, 1) << planText(*plan);
  EXPECT_EQ(plan->ReadOnly, 1);
  EXPECT_EQ(plan->Refused, 5);
  std::map<std::string, std::string> reasons;
  // Reasons are keyed by code and address, and += joins them when a key repeats. The planned P0.12
  // row adds no text, so that key holds only the duplicate row's reason.
  for (const PlanRow& r : plan->Rows) reasons[r.Code + "@" + std::to_string(r.Address)] += r.Reason;
  // The file's 1 is a raw register value. The minimum is shown in display units and also raw:
  // 50.00 at two decimals is 5000.
  EXPECT_EQ(reasons["P0.10@" + std::to_string(maxFreq.Address)],
            "значение параметра P0.10 (1) меньше доступного минимума 50.00 (5000)");
  EXPECT_EQ(reasons["P0.12@" + std::to_string(row("P0.12").Address)], "повторная строка для адреса " +
                                                                           std::to_string(row("P0.12").Address));
  EXPECT_EQ(reasons["P0.17@9999"], "адрес 9999 не совпадает с адресом " + std::to_string(row("P0.17").Address) +
                                       " параметра P0.17");
  EXPECT_EQ(reasons["P9.99@9998"], "параметра P9.99 нет в таблице модели H700");
  EXPECT_EQ(reasons["P0.00@" + std::to_string(row("P0.00").Address)], "значение: parsing \"x\": invalid syntax");

  // Only the one planned row is written.
  const std::size_t before = c_.Audit->newest(1000)->size();
  ASSERT_TRUE(runRestore(c_, *plan, WriteOrigin{}));
  EXPECT_EQ(c_.Audit->newest(1000)->size(), before + 1);
  EXPECT_EQ(row("P0.12").Value, 4000);
}

// The first simulator answers for IDs 1 and 2 on one port, and a second simulator provides another
// line. The plan is made against ID 1 on the first port.
TEST_F(ParamSetsTest, APlanRunsOnlyOnTheDriveItWasReadFrom) {
  start("M110", {"--second-id", "2"});
  Simulator other({"--model", "M110"});
  ASSERT_FALSE(other.device().empty());
  ASSERT_FALSE(readParams(c_));
  const std::int64_t backup = newestSnapshot();
  ASSERT_FALSE(writeRegChecked(c_, row("P009").Address, 200, WriteOrigin{}));
  Result<RestorePlan> plan = planRestore(c_, set("snapshot:" + std::to_string(backup)));
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_EQ(plan->Write, 1) << planText(*plan);
  const std::string first = sim_->device();

  // Three ways the selected drive can differ from the plan's: the settings alone changed without
  // reconnecting, a reconnect to ID 2, and a reconnect on the other port. Each is refused with
  // both ports and IDs named, and no audit record is added.
  const struct {
    std::string what, port;
    std::int64_t slave;
    bool reconnect;
  } cases[] = {
      {"its address changed in the settings only", first, 2, false},
      {"the other drive on the line", first, 2, true},
      {"a drive on another line", other.device(), 1, true},
  };
  const std::size_t records = c_.Audit->newest(1000)->size();
  for (const auto& tc : cases) {
    {
      std::lock_guard<std::mutex> lock(c_.Mu);
      c_.Mb.Port = tc.port;
      c_.Mb.SlaveID = static_cast<std::uint8_t>(tc.slave);
    }
    if (tc.reconnect) {
      ASSERT_FALSE(connectInverter(c_)) << tc.what;
    }
    EXPECT_EQ(runRestore(c_, *plan, WriteOrigin{}).error().text(),
              "план восстановления составлен для ПЧ с ID 1 на порту " + first + ", а выбран ПЧ с ID " +
                  std::to_string(tc.slave) + " на порту " + tc.port + ": составьте план заново")
        << tc.what;
    EXPECT_EQ(c_.Audit->newest(1000)->size(), records) << tc.what << ": nothing written";
  }
  // Back on the drive it was read from, the plan runs.
  {
    std::lock_guard<std::mutex> lock(c_.Mu);
    c_.Mb.Port = first;
    c_.Mb.SlaveID = 1;
  }
  ASSERT_FALSE(connectInverter(c_));
  Result<RestoreSummary> done = runRestore(c_, *plan, WriteOrigin{});
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->Written, 1);
  EXPECT_EQ(row("P009").Value, 100);
}

// The fault option leaves one row unread. readTable still stores the snapshot under the given name
// and returns its id and one warning.
TEST_F(ParamSetsTest, ARowNotReadHasNoValueToRestore) {
  start("M110", {"--fault", "noreply@reg=5"});
  std::int64_t id = 0;
  std::vector<std::string> warnings;
  ASSERT_FALSE(readTable(c_, "с пропуском", &id, &warnings));
  EXPECT_EQ(warnings, std::vector<std::string>{"не прочитан 1 параметр из " + std::to_string(c_.Params.size())});
  Result<RestorePlan> plan = planRestore(c_, set("snapshot:" + std::to_string(id)));
  ASSERT_TRUE(plan) << plan.error().text();
  const auto p005 = std::find_if(plan->Rows.begin(), plan->Rows.end(), [](const PlanRow& r) { return r.Code == "P005"; });
  ASSERT_NE(p005, plan->Rows.end());
  // A set row that has no value is refused rather than written, so nothing is planned for writing.
  EXPECT_EQ(p005->What, PlanRow::Action::kRefused);
  EXPECT_EQ(p005->Reason, "в наборе нет значения");
  EXPECT_EQ(plan->Write, 0) << planText(*plan);
}

// parseRegisterSet needs UTF-8 text with a Code;Address;Value header; an empty error text means
// the parse succeeded. A header-only file parses, and fileSet then refuses it as empty.
TEST_F(ParamSetsTest, FilesThatAreNoParameterSetOfTheModel) {
  start();
  const struct {
    std::string text, error;
  } cases[] = {
      {"", "в файле нет заголовка Code;Address;Value: это не таблица регистров"},
      {std::string("C\0o\0d\0e\0", 8), "файл не является текстом в UTF-8: это не таблица регистров"},
      {"\xff\xfe" "C", "файл не является текстом в UTF-8: это не таблица регистров"},
      {"Code;Address;Value\n", ""},  // parses; the set is then refused as empty
      {"Code;Address;Value\nP001;1;5\nP002;2;5\n", ""},
  };
  for (const auto& tc : cases) {
    Result<Rows> rows = parseRegisterSet(tc.text);
    EXPECT_EQ(rows.error().text(), tc.error) << tc.text;
  }
  EXPECT_EQ(fileSet(c_, {}, "x").error().text(), "в файле нет строк с параметрами");
  // P001 and P002 match no code in the selected H700 table, so the whole file is refused.
  EXPECT_EQ(fileSet(c_, *parseRegisterSet("Code;Address;Value\nP001;1;5\nP002;2;5\n"), "m110.csv").error().text(),
            "файл не подходит к модели H700: ни одного её параметра в нём нет");

  TempDir big;
  const std::string path = big.file("big.csv");
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // ftruncate gives the file its size without writing any data. The refusal message states the 8
    // MiB limit.
    ASSERT_EQ(::ftruncate(fileno(f), 200LL * 1024 * 1024), 0);  // 200 MB, never read
    std::fclose(f);
  }
  EXPECT_EQ(loadRegisterSet(path).error().text(), "файл больше 8 МиБ: это не таблица регистров");
}

// One named read is followed by six automatic ones. With the keep-count of 5, the five newest
// automatic snapshots remain at the front, and the named one stays at the back as the oldest.
TEST_F(ParamSetsTest, SnapshotsAreKeptNamedOrByAge) {
  start("M110");
  std::int64_t named = 0;
  ASSERT_FALSE(readTable(c_, std::string("до наладки"), &named));
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(readParams(c_));
  Result<std::vector<SnapshotInfo>> list = c_.Snapshots->list();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 6u);  // five automatic ones (the setting), and the named one
  EXPECT_EQ(list->back().Id, named);
  EXPECT_EQ(list->back().Name, "до наладки");
  EXPECT_FALSE(list->front().Name.has_value());
  EXPECT_EQ(list->front().Model, "M110");
  EXPECT_EQ(list->front().Errors, 0);
  Result<Snapshot> snap = c_.Snapshots->load(named);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Rows.size(), static_cast<std::size_t>(snap->Info.Rows));
  // Snapshot rows keep table order; the fifth row is P004 with the simulator's value 500.
  EXPECT_EQ(snap->Rows[4].Code, "P004");
  EXPECT_EQ(snap->Rows[4].Value, 500);

  ASSERT_FALSE(c_.Snapshots->remove(named));
  EXPECT_EQ(c_.Snapshots->load(named).error().text(), "снимок " + std::to_string(named) + " не найден");
  // A snapshot of another model is not compared with this one's table.
  ASSERT_FALSE(setInverterType(c_, "H700"));
  EXPECT_EQ(namedSet(c_, "snapshot:" + std::to_string(list->front().Id)).error().text(),
            "снимок " + std::to_string(list->front().Id) + " сделан для модели M110, а выбрана H700");
  EXPECT_EQ(namedSet(c_, "factory2").error().text(), "неизвестный набор параметров: factory2");
}

// At 9600 baud with --line-speed, the simulator answers at a real line's pace, so the read is
// still running when the test cancels it.
TEST_F(ParamSetsTest, ACancelledReadStopsAfterTheTransactionInProgress) {
  start("V520", {"--line-speed", "--baud", "9600"});
  std::size_t rows;
  {
    std::lock_guard<std::mutex> lock(c_.Mu);
    rows = c_.Params.size();
  }
  Error result;
  // readParams runs on its own thread while this thread polls c_.Work until five rows are done.
  std::thread reader([&] { result = readParams(c_); });
  while (c_.Work.state().Done < 5) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(c_.Work.state().Op, "read");
  EXPECT_EQ(c_.Work.state().Total, static_cast<std::int64_t>(rows));
  // The read stops after the transaction in progress. The reported count is at least 5 and below
  // the table size, and the error text carries both that count and the total.
  c_.Work.cancel();
  reader.join();
  const std::string prefix = "чтение отменено: прочитано ";
  ASSERT_EQ(result.text().rfind(prefix, 0), 0u) << result.text();
  const int got = std::stoi(result.text().substr(prefix.size()));
  EXPECT_GE(got, 5);
  EXPECT_LT(got, static_cast<int>(rows));
  EXPECT_EQ(result.text(), prefix + std::to_string(got) + " из " + std::to_string(rows));
  // A cancelled read leaves no operation in progress, stores no snapshot and marks the table as
  // incompletely read.
  EXPECT_EQ(c_.Work.state().Op, "");  // nothing in progress any more
  EXPECT_TRUE(c_.Snapshots->list()->empty());  // an incomplete read is no snapshot
  EXPECT_EQ(tableMarks(c_).Read, "incomplete");
}
