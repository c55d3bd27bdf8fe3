/*
 * Keeps each record's JSON zlib-packed in the history table beside the columns a list needs, all
 * behind one mutex around a connection opened on first use. save() inserts the row and prunes
 * older rows of the same kind in one transaction. list() and load() read the columns back through
 * entryFrom, and load() also unpacks the body to its stored text length. setCleared() changes only
 * the cleared column.
 */
#include "drive/history_store.h"

#include <zlib.h>

#include "base/text.h"

Json historyEntryJson(const HistoryEntry& e) {
  Json j = Json::object();
  j["id"] = e.Id;
  j["kind"] = e.Kind;
  j["time"] = e.Time;
  j["drive"] = e.Drive;
  j["slave_id"] = e.SlaveId;
  j["model"] = e.Model;
  // Absent optionals become JSON null, so every key is present in each entry.
  j["fault_code"] = e.FaultCode ? Json(*e.FaultCode) : Json(nullptr);
  j["fault"] = e.Fault;
  j["cleared"] = e.Cleared ? Json(*e.Cleared) : Json(nullptr);
  return j;
}

Error historyNotFound(std::int64_t id) {
  return Error(ErrorKind::kNotFound, "запись " + std::to_string(id) + " не найдена");
}

namespace {

// The record's JSON text, zlib-packed; empty when zlib fails.
std::string pack(const std::string& text) {
  // compressBound gives the worst-case packed size; compress2 then overwrites size with the real
  // length, and the resize below trims to it.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                static_cast<uLong>(text.size()), Z_BEST_SPEED) != Z_OK) {
    // save() takes an empty result as failure and stores nothing.
    return std::string();
  }
  out.resize(size);
  return out;
}

std::optional<std::string> unpack(const std::string& packed, std::int64_t size) {
  // A size out of reason is damage, not a reason to allocate it.
  if (size < 0 || size > (std::int64_t{1} << 30)) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  uLongf got = static_cast<uLongf>(size);
  // The output must be exactly `size` bytes: a body that unpacks shorter counts as damaged too.
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &got, reinterpret_cast<const Bytef*>(packed.data()),
                 static_cast<uLong>(packed.size())) != Z_OK ||
      got != static_cast<uLongf>(size)) {
    return std::nullopt;
  }
  return out;
}

// The column order matches entryFrom's indices 0 to 8; load() appends body_size and body as 9 and
// 10.
constexpr const char* kEntryColumns = "SELECT id, kind, time, drive, slave_id, model, fault_code, fault, cleared";

HistoryEntry entryFrom(StoreStatement& st) {
  HistoryEntry e;
  e.Id = st.integer(0);
  e.Kind = st.text(1);
  e.Time = st.text(2);
  e.Drive = st.text(3);
  e.SlaveId = st.integer(4);
  e.Model = st.text(5);
  e.FaultCode = st.optionalInteger(6);
  e.Fault = st.text(7);
  e.Cleared = st.optionalText(8);
  return e;
}

}  // namespace

HistoryStore::HistoryStore(std::string path, std::int64_t keep) : keep_(keep), db_(std::move(path)) {}

HistoryStore::~HistoryStore() { close(); }

void HistoryStore::close() {
  std::lock_guard<std::mutex> lock(mu_);
  db_.close();
}

Result<std::int64_t> HistoryStore::save(const HistoryEntry& e, const Json& body) {
  const std::string text = jsonEncode(body);
  const std::string packed = pack(text);
  if (packed.empty()) return Error("база данных: запись не сжата");
  std::lock_guard<std::mutex> lock(mu_);
  Result<StoreDb*> opened = db_.get();
  if (!opened) return opened.error();
  StoreDb& db = **opened;
  // Insert and prune commit together or not at all from this call's view; each failure returns
  // through db_.fail with its step's name.
  if (db.exec("BEGIN")) return db_.fail("begin");
  std::int64_t id;
  {
    StoreStatement st(db,
                      "INSERT INTO history (kind, time, drive, drive_key, slave_id, model, fault_code, fault, cleared,"
                      " body_size, body) VALUES (?,?,?,?,?,?,?,?,?,?,?)");
    if (!st.ok()) return db_.fail("insert");
    st.bind(1, e.Kind);
    st.bind(2, e.Time);
    st.bind(3, e.Drive);
    // drive_key holds the lowercased name that list() compares with a lowercased query.
    st.bind(4, toLowerUtf8(e.Drive));
    st.bind(5, e.SlaveId);
    st.bind(6, e.Model);
    st.bind(7, e.FaultCode);
    st.bind(8, e.Fault);
    st.bind(9, e.Cleared);
    // The uncompressed length, which unpack needs to size its buffer.
    st.bind(10, static_cast<std::int64_t>(text.size()));
    st.bindBlob(11, packed);
    if (st.step() != SQLITE_DONE) return db_.fail("insert");
    id = sqlite3_last_insert_rowid(db.handle());
  }
  {
    // Each kind goes by age on its own: many traces do not push out faults.
    StoreStatement old(db,
                       "DELETE FROM history WHERE kind = ? AND id IN"
                       " (SELECT id FROM history WHERE kind = ? ORDER BY id DESC LIMIT -1 OFFSET ?)");
    // LIMIT -1 OFFSET keep skips the newest `keep` ids of this kind and deletes the rest: with
    // keep 100 and a 101st fault saved, the oldest fault goes.
    if (!old.ok()) return db_.fail("prune");
    old.bind(1, e.Kind);
    old.bind(2, e.Kind);
    old.bind(3, keep_);
    if (old.step() != SQLITE_DONE) return db_.fail("prune");
  }
  if (db.exec("COMMIT")) return db_.fail("commit");
  return id;
}

Result<std::vector<HistoryEntry>> HistoryStore::list(const std::string& kind, const std::string& drive,
                                                     std::int64_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<StoreDb*> opened = db_.get();
  if (!opened) return opened.error();
  StoreDb& db = **opened;
  std::string sql = std::string(kEntryColumns) + " FROM history WHERE kind = ?";
  std::optional<std::int64_t> slaveId;
  // A query that parses as decimal also matches by slave ID: "12" finds a drive named "12" or
  // slave 12. Otherwise slaveId stays empty and binds as NULL.
  if (!drive.empty()) {
    const IntParse p = parseDecimal(drive, 64);
    if (p.Status == IntParse::kOk) slaveId = p.Value;
    sql += " AND (drive_key = ? OR slave_id = ?)";
  }
  sql += " ORDER BY id DESC LIMIT ?";
  StoreStatement st(db, sql.c_str());
  if (!st.ok()) return db.lastError("select");
  // Placeholders are bound in the order they were added to sql.
  int i = 1;
  st.bind(i++, kind);
  if (!drive.empty()) {
    st.bind(i++, toLowerUtf8(drive));
    st.bind(i++, slaveId);  // NULL matches no slave ID
  }
  st.bind(i++, limit);
  std::vector<HistoryEntry> out;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) out.push_back(entryFrom(st));
  // Any step result other than a row or the end is an error, and rows already read are dropped.
  if (rc != SQLITE_DONE) return db.lastError("select");
  return out;
}

Result<std::pair<HistoryEntry, Json>> HistoryStore::load(std::int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<StoreDb*> opened = db_.get();
  if (!opened) return opened.error();
  StoreDb& db = **opened;
  StoreStatement st(db, (std::string(kEntryColumns) + ", body_size, body FROM history WHERE id = ?").c_str());
  if (!st.ok()) return db.lastError("select");
  st.bind(1, id);
  const int rc = st.step();
  // No row on the first step means no record with that id.
  if (rc == SQLITE_DONE) return historyNotFound(id);
  if (rc != SQLITE_ROW) return db.lastError("select");
  HistoryEntry e = entryFrom(st);
  const std::optional<std::string> text = unpack(st.blob(10), st.integer(9));
  // Failing to unpack and failing to parse give the same error naming the record.
  const Error damaged("база данных: запись " + std::to_string(id) + " повреждена");
  if (!text) return damaged;
  Result<Json> body = jsonParse(*text);
  if (!body) return damaged;
  return std::make_pair(std::move(e), std::move(*body));
}

Error HistoryStore::setCleared(std::int64_t id, const std::string& time) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<StoreDb*> opened = db_.get();
  if (!opened) return opened.error();
  StoreDb& db = **opened;
  StoreStatement st(db, "UPDATE history SET cleared = ? WHERE id = ?");
  if (!st.ok()) return db.lastError("update");
  st.bind(1, time);
  st.bind(2, id);
  if (st.step() != SQLITE_DONE) return db.lastError("update");
  // An UPDATE that touched no row ran without error, so a missing id is reported here as not
  // found.
  if (sqlite3_changes(db.handle()) == 0) return historyNotFound(id);
  return Error();
}
