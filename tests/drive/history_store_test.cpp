// The fault history's store on a real SQLite file: what is kept comes back
// whole, is listed by kind and drive, goes by age per kind, and a damaged
// record is an error, not a crash.
#include "drive/history_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/temp_dir.h"

namespace {

// Only the fault kind gets a FaultCode, so a trace record carries no fault code, and each kind
// gets its own fault text.
HistoryEntry entry(const std::string& kind, const std::string& drive, std::int64_t slaveId) {
  HistoryEntry e;
  e.Kind = kind;
  e.Time = "2026-12-16T03:12:45.250+03:00";
  e.Drive = drive;
  e.SlaveId = slaveId;
  e.Model = "H700";
  if (kind == kFaultKind) e.FaultCode = 7;
  e.Fault = kind == kFaultKind ? "перегрузка по току" : "ток > 10";
  return e;
}

// A failed list turns into {-1}. No expected list can equal that, not even the empty one, so an
// error always fails the comparison instead of passing as "nothing found".
std::vector<std::int64_t> ids(const Result<std::vector<HistoryEntry>>& r) {
  std::vector<std::int64_t> out;
  if (!r) return {-1};
  for (const HistoryEntry& e : *r) out.push_back(e.Id);
  return out;
}

class HistoryStoreTest : public testing::Test {
 protected:
  TempDir dir_;
  // The second argument is the number of records kept per kind. KeepsTheNewestOfEachKind saves
  // five faults and finds only the last three.
  HistoryStore store_{dir_.file("torvenix.db"), 3};
};

TEST_F(HistoryStoreTest, KeepsTheRecordWholeAndClearsItLater) {
  // A body with nested arrays and mixed number types, so that load must give back the exact JSON,
  // not an approximation.
  Json body = {{"samples", Json::array({{{"t", -0.5}, {"fault", 0}}, {{"t", 0.0}, {"fault", 7}}})}};
  Result<std::int64_t> id = store_.save(entry(kFaultKind, "Насос", 2), body);
  ASSERT_TRUE(id) << id.error().text();

  Result<std::pair<HistoryEntry, Json>> kept = store_.load(*id);
  ASSERT_TRUE(kept) << kept.error().text();
  // Until setCleared runs, "cleared" serialises as null and the id appears first in the JSON.
  EXPECT_EQ(jsonEncode(historyEntryJson(kept->first)),
            R"({"id":)" + std::to_string(*id) +
                R"(,"kind":"fault","time":"2026-12-16T03:12:45.250+03:00","drive":"Насос","slave_id":2,)"
                R"("model":"H700","fault_code":7,"fault":"перегрузка по току","cleared":null})");
  EXPECT_EQ(kept->second, body);

  // setCleared returns an error value that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(store_.setCleared(*id, "2026-12-16T03:13:00.000+03:00"));
  EXPECT_EQ(store_.load(*id)->first.Cleared, "2026-12-16T03:13:00.000+03:00");
  // list shows the cleared time too, not only load.
  EXPECT_EQ(store_.list(kFaultKind, "", 10)->front().Cleared, "2026-12-16T03:13:00.000+03:00");
}

TEST_F(HistoryStoreTest, ListsByKindAndDriveNewestFirst) {
  // The ids grow in save order, so "newest first" means descending ids. The trace record sits
  // between the faults to check that it never appears in a fault list.
  const std::int64_t pump = *store_.save(entry(kFaultKind, "Насос", 2), Json::object());
  const std::int64_t fan = *store_.save(entry(kFaultKind, "Вентилятор", 3), Json::object());
  const std::int64_t trace = *store_.save(entry(kTraceKind, "Насос", 2), Json::object());
  const std::int64_t pump2 = *store_.save(entry(kFaultKind, "Насос", 2), Json::object());

  const struct {
    std::string Kind, Drive;
    std::int64_t Limit;
    std::vector<std::int64_t> Want;
  } cases[] = {
      {kFaultKind, "", 100, {pump2, fan, pump}},
      {kFaultKind, "", 2, {pump2, fan}},
      {kFaultKind, "насос", 100, {pump2, pump}},  // the name without regard to case
      {kFaultKind, "НАСОС", 100, {pump2, pump}},
      {kFaultKind, "3", 100, {fan}},  // the slave ID
      {kFaultKind, "Мельница", 100, {}},
      {kTraceKind, "", 100, {trace}},
      {kTraceKind, "2", 100, {trace}},
  };
  // The drive filter matches the name without regard to case, or the slave ID as digits. An empty
  // filter matches every record of the kind, and Limit cuts the list from the newest end.
  for (const auto& c : cases) {
    EXPECT_EQ(ids(store_.list(c.Kind, c.Drive, c.Limit)), c.Want) << c.Kind << " " << c.Drive << " " << c.Limit;
  }
}

TEST_F(HistoryStoreTest, KeepsTheNewestOfEachKind) {
  std::vector<std::int64_t> faults;
  const std::int64_t trace = *store_.save(entry(kTraceKind, "Насос", 2), Json::object());
  // Five faults against a limit of three: the two oldest go, while the older trace survives
  // because pruning counts each kind apart.
  for (int i = 0; i < 5; ++i) faults.push_back(*store_.save(entry(kFaultKind, "Насос", 2), Json::object()));
  EXPECT_EQ(ids(store_.list(kFaultKind, "", 100)), (std::vector<std::int64_t>{faults[4], faults[3], faults[2]}));
  EXPECT_EQ(ids(store_.list(kTraceKind, "", 100)), std::vector<std::int64_t>{trace});
  // A pruned record loads as kNotFound, just as if it had never been saved.
  EXPECT_TRUE(store_.load(faults[0]).error().is(ErrorKind::kNotFound));
}

TEST_F(HistoryStoreTest, AnAbsentRecordIsNotFound) {
  Result<std::pair<HistoryEntry, Json>> none = store_.load(42);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrorKind::kNotFound));
  EXPECT_EQ(none.error().text(), "запись 42 не найдена");
  // setCleared on a missing id reports kNotFound rather than silently changing nothing.
  EXPECT_TRUE(store_.setCleared(42, "2026-12-16T03:13:00.000+03:00").is(ErrorKind::kNotFound));
}

TEST_F(HistoryStoreTest, ADamagedRecordIsAnErrorAndTheOthersStillRead) {
  const std::int64_t good = *store_.save(entry(kFaultKind, "Насос", 2), Json{{"samples", Json::array()}});
  const std::int64_t bad = *store_.save(entry(kFaultKind, "Насос", 2), Json{{"samples", Json::array()}});
  const struct {
    const char* Name;
    const char* Sql;
  } damages[] = {
      {"bytes", "UPDATE history SET body = x'00ff00ff' WHERE id = ?"},
      {"size", "UPDATE history SET body_size = 9000000000 WHERE id = ?"},
      {"empty", "UPDATE history SET body = x'' WHERE id = ?"},
  };
  // Each damage is written through a separate SQLite connection to the same file. The damages
  // accumulate on the bad row, and every state must still load as "damaged".
  for (const auto& d : damages) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.file("torvenix.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, d.Sql, -1, &st, nullptr), SQLITE_OK) << d.Name;
    sqlite3_bind_int64(st, 1, bad);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << d.Name;
    sqlite3_finalize(st);
    sqlite3_close(db);

    Result<std::pair<HistoryEntry, Json>> r = store_.load(bad);
    ASSERT_FALSE(r) << d.Name;
    EXPECT_EQ(r.error().text(), "база данных: запись " + std::to_string(bad) + " повреждена") << d.Name;
    EXPECT_TRUE(store_.load(good)) << d.Name;
    // A damaged body does not drop the row from list, and order stays newest first.
    EXPECT_EQ(ids(store_.list(kFaultKind, "", 10)), (std::vector<std::int64_t>{bad, good})) << d.Name;
  }
}

TEST_F(HistoryStoreTest, NothingIsKeptAfterClose) {
  ASSERT_TRUE(store_.save(entry(kFaultKind, "Насос", 2), Json::object()));
  // After close, save and list return errors instead of reopening the file.
  store_.close();
  EXPECT_FALSE(store_.save(entry(kFaultKind, "Насос", 2), Json::object()));
  EXPECT_FALSE(store_.list(kFaultKind, "", 10));
}

}  // namespace
