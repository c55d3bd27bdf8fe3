/*
 * Keeps snapshots of the parameter table in a lazily opened SQLite database guarded by one mutex.
 * save writes the header row and every table row, then prunes old automatic snapshots, all inside
 * one transaction. list and load read headers through a shared column list decoded by infoFrom,
 * and remove deletes a snapshot's rows before its header. snapshotInfoJson renders a header for
 * the caller.
 */
#include "drive/snapshots.h"

#include "base/log.h"
#include "drive/store.h"

Json snapshotInfoJson(const SnapshotInfo& s) {
  Json j = Json::object();
  j["id"] = s.Id;
  j["time"] = s.Time;
  // A missing name or drive becomes JSON null.
  j["name"] = s.Name ? Json(*s.Name) : Json(nullptr);
  j["model"] = s.Model;
  j["slave_id"] = s.SlaveId;
  j["drive"] = s.Drive ? Json(*s.Drive) : Json(nullptr);
  j["rows"] = s.Rows;
  j["errors"] = s.Errors;
  return j;
}

// Only the path is kept here; the database is opened by db_ on first use.
SnapshotStore::SnapshotStore(std::string path, std::int64_t keepAutomatic)
    : keep_(keepAutomatic), db_(std::move(path)) {}

SnapshotStore::~SnapshotStore() { close(); }

void SnapshotStore::close() {
  std::lock_guard<std::mutex> lock(mu_);
  db_.close();
}

Result<std::int64_t> SnapshotStore::save(const Snapshot& s) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<StoreDb*> opened = db_.get();
  if (!opened) return opened.error();
  StoreDb& db = **opened;
  // Every failure inside the transaction is reported through db_.fail with the name of the step
  // that failed.
  const auto broken = [&](const char* what) { return db_.fail(what); };
  // One transaction covers the header, the rows and the pruning, so the commit applies them
  // together.
  if (db.exec("BEGIN")) return broken("begin");
  std::int64_t id;
  {
    StoreStatement head(db, "INSERT INTO snapshot (time, name, model, slave_id, rows, errors, drive) VALUES (?,?,?,?,?,?,?)");
    if (!head.ok()) return broken("insert");
    head.bind(1, s.Info.Time);
    head.bind(2, s.Info.Name);
    head.bind(3, s.Info.Model);
    head.bind(4, s.Info.SlaveId);
    head.bind(5, static_cast<std::int64_t>(s.Rows.size()));
    std::int64_t errors = 0;
    // Errors counts the rows without a value; for example, 3 rows with one failed read give rows 3
    // and errors 1.
    for (const SnapshotRow& r : s.Rows) errors += r.Value ? 0 : 1;
    head.bind(6, errors);
    head.bind(7, s.Info.Drive);
    if (head.step() != SQLITE_DONE) return broken("insert");
    // The new header's rowid becomes the snapshot_id of each row inserted below.
    id = sqlite3_last_insert_rowid(db.handle());
  }
  {
    StoreStatement row(db, "INSERT INTO snapshot_row (snapshot_id, seq, code, address, value, error) VALUES (?,?,?,?,?,?)");
    if (!row.ok()) return broken("insert");
    for (std::size_t i = 0; i < s.Rows.size(); ++i) {
      const SnapshotRow& r = s.Rows[i];
      row.bind(1, id);
      // seq is the vector index, which load orders by to return the rows in their saved order.
      row.bind(2, static_cast<std::int64_t>(i));
      row.bind(3, r.Code);
      row.bind(4, static_cast<std::int64_t>(r.Address));
      // Exactly one of value or error is bound per row, depending on whether the read succeeded.
      row.bind(5, r.Value ? std::optional<std::int64_t>(*r.Value) : std::nullopt);
      row.bind(6, r.Value ? std::nullopt : std::optional<std::string>(r.Error));
      if (row.step() != SQLITE_DONE) return broken("insert");
      // The reset lets the one prepared statement be rebound for the next row.
      row.reset();
    }
  }
  // Named snapshots are never pruned here. With keep_ = 20 and 23 automatic snapshots, the OFFSET
  // skips the newest 20 and LIMIT -1 places no upper bound, so the 3 oldest ids are selected.
  if (!s.Info.Name) {
    // Only automatic snapshots go by age; the newest `keep_` of them stay.
    StoreStatement old(db,
                       "SELECT id FROM snapshot WHERE name IS NULL ORDER BY id DESC LIMIT -1 OFFSET ?");
    if (!old.ok()) return broken("prune");
    old.bind(1, keep_);
    // All ids are collected before any delete, so the deletes never run while the select is still
    // being stepped.
    std::vector<std::int64_t> ids;
    while (old.step() == SQLITE_ROW) ids.push_back(old.integer(0));
    for (std::int64_t gone : ids) {
      // A snapshot's rows are deleted before its header.
      StoreStatement rows(db, "DELETE FROM snapshot_row WHERE snapshot_id = ?");
      StoreStatement head(db, "DELETE FROM snapshot WHERE id = ?");
      rows.bind(1, gone);
      head.bind(1, gone);
      if (rows.step() != SQLITE_DONE || head.step() != SQLITE_DONE) return broken("prune");
    }
  }
  if (db.exec("COMMIT")) return broken("commit");
  return id;
}

namespace {

// Column indexes follow the order in kInfoColumns; changing one requires changing the other.
SnapshotInfo infoFrom(StoreStatement& st) {
  SnapshotInfo s;
  s.Id = st.integer(0);
  s.Time = st.text(1);
  s.Name = st.optionalText(2);
  s.Model = st.text(3);
  s.SlaveId = st.integer(4);
  s.Rows = st.integer(5);
  s.Errors = st.integer(6);
  s.Drive = st.optionalText(7);
  return s;
}

constexpr const char* kInfoColumns = "SELECT id, time, name, model, slave_id, rows, errors, drive FROM snapshot";

}  // namespace

Result<std::vector<SnapshotInfo>> SnapshotStore::list() {
  std::lock_guard<std::mutex> lock(mu_);
  Result<StoreDb*> opened = db_.get();
  if (!opened) return opened.error();
  StoreDb& db = **opened;
  StoreStatement st(db, (std::string(kInfoColumns) + " ORDER BY id DESC").c_str());
  if (!st.ok()) return db.lastError("select");
  std::vector<SnapshotInfo> out;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) out.push_back(infoFrom(st));
  // A step that ends with anything other than done after the rows is reported as a select error,
  // not as a short list.
  if (rc != SQLITE_DONE) return db.lastError("select");
  return out;
}

Result<Snapshot> SnapshotStore::load(std::int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<StoreDb*> opened = db_.get();
  if (!opened) return opened.error();
  StoreDb& db = **opened;
  Snapshot s;
  {
    StoreStatement head(db, (std::string(kInfoColumns) + " WHERE id = ?").c_str());
    if (!head.ok()) return db.lastError("select");
    head.bind(1, id);
    // Any step result other than a row, including a database error, is reported as "not found".
    if (head.step() != SQLITE_ROW) return Error("снимок " + std::to_string(id) + " не найден");
    s.Info = infoFrom(head);
  }
  StoreStatement rows(db, "SELECT code, address, value, error FROM snapshot_row WHERE snapshot_id = ? ORDER BY seq");
  if (!rows.ok()) return db.lastError("select");
  rows.bind(1, id);
  int rc;
  while ((rc = rows.step()) == SQLITE_ROW) {
    SnapshotRow r;
    r.Code = rows.text(0);
    r.Address = static_cast<std::uint16_t>(rows.integer(1));
    // A NULL value leaves Value empty, and a NULL error becomes an empty string.
    if (auto v = rows.optionalInteger(2)) r.Value = static_cast<std::uint16_t>(*v);
    r.Error = rows.optionalText(3).value_or("");
    s.Rows.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) return db.lastError("select");
  return s;
}

Error SnapshotStore::remove(std::int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<StoreDb*> opened = db_.get();
  if (!opened) return opened.error();
  StoreDb& db = **opened;
  // The rows are deleted before the header, matching the prune in save.
  StoreStatement rows(db, "DELETE FROM snapshot_row WHERE snapshot_id = ?");
  StoreStatement head(db, "DELETE FROM snapshot WHERE id = ?");
  if (!rows.ok() || !head.ok()) return db.lastError("delete");
  rows.bind(1, id);
  head.bind(1, id);
  if (rows.step() != SQLITE_DONE || head.step() != SQLITE_DONE) return db.lastError("delete");
  // sqlite3_changes counts the last statement, the header delete, so an unknown id reports not
  // found.
  if (sqlite3_changes(db.handle()) == 0) return Error("снимок " + std::to_string(id) + " не найден");
  return Error();
}
