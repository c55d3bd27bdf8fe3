#include "drive/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/log.h"
#include "base/text.h"
#include "drive/audit_record.h"

namespace {

constexpr const char* kSnapshotSchema =
    "CREATE TABLE IF NOT EXISTS snapshot ("
    " id INTEGER PRIMARY KEY,"
    " time TEXT NOT NULL,"
    " name TEXT,"
    " model TEXT NOT NULL,"
    " slave_id INTEGER NOT NULL,"
    " rows INTEGER NOT NULL,"
    " errors INTEGER NOT NULL,"
    " drive TEXT);"
    "CREATE TABLE IF NOT EXISTS snapshot_row ("
    " snapshot_id INTEGER NOT NULL,"
    " seq INTEGER NOT NULL,"
    " code TEXT NOT NULL,"
    " address INTEGER NOT NULL,"
    " value INTEGER,"
    " error TEXT,"
    " PRIMARY KEY (snapshot_id, seq));";

// Fault records and traces: the listed fields in columns, the whole record
// with its samples zlib-compressed in `body` (`body_size` bytes unpacked);
// `drive_key` is the name in lower case, for the case-blind drive filter.
constexpr const char* kHistorySchema =
    "CREATE TABLE IF NOT EXISTS history ("
    " id INTEGER PRIMARY KEY,"
    " kind TEXT NOT NULL,"
    " time TEXT NOT NULL,"
    " drive TEXT NOT NULL,"
    " drive_key TEXT NOT NULL,"
    " slave_id INTEGER NOT NULL,"
    " model TEXT NOT NULL,"
    " fault_code INTEGER,"
    " fault TEXT NOT NULL,"
    " cleared TEXT,"
    " body_size INTEGER NOT NULL,"
    " body BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS history_kind ON history (kind, id);";

std::string schema() {
  return "CREATE TABLE IF NOT EXISTS audit (id INTEGER PRIMARY KEY, " + auditColumnsSchema() + ", " +
         kAuditUidColumn + " TEXT);" + kSnapshotSchema + kHistorySchema;
}

// A file made before records had their own key gets the column; the index
// makes a record inserted twice (by its key) one row.
std::string uidColumn() {
  return std::string("ALTER TABLE audit ADD COLUMN ") + kAuditUidColumn + " TEXT";
}
std::string uidIndex() {
  return std::string("CREATE UNIQUE INDEX IF NOT EXISTS audit_uid ON audit (") + kAuditUidColumn + ")";
}

Error storeError(std::string_view what, std::string_view detail) {
  return Error("база данных: " + std::string(what) + ": " + std::string(detail));
}

bool hasColumn(sqlite3* db, const char* table, const char* column) {
  const std::string sql = std::string("SELECT ") + column + " FROM " + table + " LIMIT 0";
  sqlite3_stmt* st = nullptr;
  const bool has = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK;
  sqlite3_finalize(st);
  return has;
}

bool damaged(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

// Opens the file as a database and checks it; the code says why not.
int openChecked(const std::string& path, bool create, sqlite3** out) {
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc == SQLITE_OK) sqlite3_busy_timeout(db, kStoreBusyMs);
  if (rc == SQLITE_OK && create) {
    // A quick check once, when the writer opens the file: a file cut short or
    // overwritten shows here, not as a failed write later on.
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        rc = text != nullptr && std::string_view(text) == "ok" ? SQLITE_OK : SQLITE_CORRUPT;
      }
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    sqlite3_finalize(st);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, schema().c_str(), nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK && !hasColumn(db, "audit", kAuditUidColumn)) {
      rc = sqlite3_exec(db, uidColumn().c_str(), nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, uidIndex().c_str(), nullptr, nullptr, nullptr);
  }
  // A file made before drives had names gets the columns, whoever opens it
  // first (a reader of an older file selects them too); its snapshots and
  // records have none.
  for (const char* table : {"snapshot", "audit"}) {
    if (rc == SQLITE_OK && hasColumn(db, table, "id") && !hasColumn(db, table, "drive")) {
      rc = sqlite3_exec(db, (std::string("ALTER TABLE ") + table + " ADD COLUMN drive TEXT").c_str(), nullptr,
                        nullptr, nullptr);
    }
  }
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db);
    db = nullptr;
  }
  *out = db;
  return rc;
}

// Moves a damaged file (and its journal files) out of the way.
Error moveAside(const std::string& path) {
  const std::string aside = path + ".corrupt-" + localTimeText("%Y%m%d-%H%M%S");
  if (::rename(path.c_str(), aside.c_str()) != 0) return storeError("rename " + path, errnoText(errno));
  for (const char* suffix : {"-wal", "-shm"}) ::rename((path + suffix).c_str(), (aside + suffix).c_str());
  logPrint("база данных: файл " + path + " повреждён, он переименован в " + aside + ", начат новый");
  return Error();
}

}  // namespace

Result<std::unique_ptr<StoreDb>> StoreDb::open(const std::string& path, bool create) {
  if (create) {
    // Created by us with owner-only access before SQLite sees it: SQLite
    // would create it as the umask allows, and its journal files copy it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return storeError("open " + path, errnoText(errno));
    ::close(fd);
  }
  sqlite3* db = nullptr;
  int rc = openChecked(path, create, &db);
  if (damaged(rc) && create) {
    if (Error err = moveAside(path)) return err;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    rc = openChecked(path, create, &db);
  }
  if (rc != SQLITE_OK) return storeError(path, sqlite3_errstr(rc));
  return std::unique_ptr<StoreDb>(new StoreDb(db));
}

StoreDb::~StoreDb() { sqlite3_close_v2(db_); }

Error StoreDb::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return lastError("exec");
  return Error();
}

Error StoreDb::checkpoint() {
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK) {
    return lastError("checkpoint");
  }
  return Error();
}

Error StoreDb::lastError(std::string_view what) { return storeError(what, sqlite3_errmsg(db_)); }

StoreStatement::StoreStatement(StoreDb& db, const char* sql) {
  if (sqlite3_prepare_v2(db.handle(), sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
}

StoreStatement::~StoreStatement() { sqlite3_finalize(st_); }

void StoreStatement::bind(int i, std::int64_t v) { sqlite3_bind_int64(st_, i, v); }

void StoreStatement::bind(int i, const std::string& v) {
  sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

void StoreStatement::bind(int i, const std::optional<std::int64_t>& v) {
  if (v) {
    bind(i, *v);
  } else {
    sqlite3_bind_null(st_, i);
  }
}

void StoreStatement::bind(int i, const std::optional<std::string>& v) {
  if (v) {
    bind(i, *v);
  } else {
    sqlite3_bind_null(st_, i);
  }
}

void StoreStatement::bindBlob(int i, std::string_view v) {
  sqlite3_bind_blob64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT);
}

int StoreStatement::step() { return sqlite3_step(st_); }

void StoreStatement::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

std::int64_t StoreStatement::integer(int column) { return sqlite3_column_int64(st_, column); }

std::optional<std::int64_t> StoreStatement::optionalInteger(int column) {
  if (sqlite3_column_type(st_, column) == SQLITE_NULL) return std::nullopt;
  return integer(column);
}

std::string StoreStatement::text(int column) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, column));
  return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, column)));
}

std::optional<std::string> StoreStatement::optionalText(int column) {
  if (sqlite3_column_type(st_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

std::string StoreStatement::blob(int column) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, column));
  return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, column)));
}

Result<StoreDb*> LazyStoreDb::get() {
  if (db_) return db_.get();
  if (closed_) return Error("база данных закрыта: программа завершает работу");
  Result<std::unique_ptr<StoreDb>> db = StoreDb::open(path_, true);
  if (!db) return db.error();
  db_ = std::move(*db);
  return db_.get();
}

Error LazyStoreDb::fail(std::string_view what) {
  if (!db_) return storeError(what, "нет соединения");
  Error err = db_->lastError(what);
  db_->exec("ROLLBACK");
  db_.reset();
  return err;
}

void LazyStoreDb::close() {
  closed_ = true;
  if (!db_) return;
  if (Error err = db_->checkpoint()) logPrint(err);
  db_.reset();
}
