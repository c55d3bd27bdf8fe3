#include "drive/audit_trail.h"

#include <sys/stat.h>

#include <algorithm>
#include <variant>

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "drive/pending_file.h"
#include "drive/store.h"

namespace {

using Clock = std::chrono::steady_clock;

// A store that failed is tried again after this; meanwhile records go
// straight to the pending file, so that not every write waits out the
// store's busy time-out.
constexpr std::chrono::seconds kRetry{5};

// How long flush() waits at most: the store's busy time-out and the pending
// file behind it, with room to spare.
constexpr std::chrono::seconds kFlushWait{15};

// A member's column as the store gives it.
void column(StoreStatement& st, int i, std::string& v) { v = st.text(i); }
void column(StoreStatement& st, int i, std::int64_t& v) { v = st.integer(i); }
void column(StoreStatement& st, int i, std::optional<std::string>& v) { v = st.optionalText(i); }
void column(StoreStatement& st, int i, std::optional<std::int64_t>& v) { v = st.optionalInteger(i); }

// A row of "SELECT <auditColumnList()>".
AuditRecord readAudit(StoreStatement& st) {
  AuditRecord r;
  for (std::size_t i = 0; i < kAuditMembers.size(); ++i) {
    std::visit([&](auto member) { column(st, static_cast<int>(i), r.*member); }, kAuditMembers[i].Member);
  }
  return r;
}

// "INSERT OR IGNORE": a record moved twice from the pending file is one row.
std::string insertSql() {
  std::string marks;
  for (std::size_t i = 0; i <= kAuditMembers.size(); ++i) marks += i == 0 ? "?" : ", ?";
  return "INSERT OR IGNORE INTO audit (" + auditColumnList() + ", " + kAuditUidColumn + ") VALUES (" + marks + ")";
}

void bindAudit(StoreStatement& st, const AuditRecord& r) {
  for (std::size_t i = 0; i < kAuditMembers.size(); ++i) {
    std::visit([&](auto member) { st.bind(static_cast<int>(i) + 1, r.*member); }, kAuditMembers[i].Member);
  }
  st.bind(static_cast<int>(kAuditMembers.size()) + 1,
          r.Uid_.empty() ? std::optional<std::string>() : std::optional<std::string>(r.Uid_));
}

}  // namespace

std::string auditPendingPath(const std::string& storePath) { return storePath + "-pending.jsonl"; }

struct AuditTrail::Ticket::Slot {
  bool Done = false;  // guarded by the trail's mu_
  AuditKept Kept;
};

AuditTrail::AuditTrail(std::string path, std::int64_t keep)
    : path_(std::move(path)), pendingPath_(auditPendingPath(path_)), keep_(keep) {
  if (PendingFile(pendingPath_).holdsRecords()) {
    // Records that an earlier run could not keep in the store: moved now.
    std::lock_guard<std::mutex> lock(mu_);
    pendingWaiting_ = true;
    start();
  }
}

AuditTrail::~AuditTrail() {
  close();
  stopTask();  // one that close() started for records that came meanwhile
}

void AuditTrail::stopTask() {
  std::thread task;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    task = std::move(task_);
  }
  wake_.notify_all();
  if (task.joinable()) task.join();
}

void AuditTrail::start() {
  if (!task_.joinable()) task_ = std::thread([this] { run(); });
}

AuditTrail::Ticket AuditTrail::queue(AuditRecord r) {
  if (r.Uid_.empty()) r.Uid_ = newAuditUid();
  Ticket t;
  t.slot_ = std::make_shared<Ticket::Slot>();
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(Queued{std::move(r), t.slot_});
  ++queued_;
  // While close() waits for the task, the task takes this record too, or
  // close() starts another for it.
  if (!stopping_) start();
  wake_.notify_all();
  return t;
}

AuditKept AuditTrail::kept(const Ticket& t) {
  if (!t.slot_) return AuditKept{};
  std::unique_lock<std::mutex> lock(mu_);
  kept_.wait(lock, [&] { return t.slot_->Done; });
  return t.slot_->Kept;
}

AuditKept AuditTrail::record(AuditRecord r) { return kept(queue(std::move(r))); }

void AuditTrail::onRecorded(std::function<void(const AuditRecord&)> listener) {
  std::lock_guard<std::mutex> lock(mu_);
  listener_ = std::move(listener);
}

std::string AuditTrail::lastError() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastError_;
}

void AuditTrail::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    const auto retryDue = [this] { return pendingWaiting_ && !closed_ && Clock::now() >= retryAt_; };
    const auto due = [&] { return stopping_ || !queue_.empty() || retryDue(); };
    if (pendingWaiting_ && !closed_) {
      wake_.wait_until(lock, retryAt_, due);
    } else {
      wake_.wait(lock, due);
    }
    if (queue_.empty()) {
      // The pending file's turn (at an orderly stop too, unless the store
      // has just failed), then the end when stopping.
      if (retryDue()) {
        lock.unlock();
        const bool moved = !writeStore({});
        lock.lock();
        pendingWaiting_ = !moved;
      }
      if (stopping_) return;
      continue;
    }
    std::vector<Queued> batch(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    const auto listener = listener_;
    const bool closed = closed_;
    lock.unlock();
    const AuditKept k = keep(batch, closed);
    if (listener) {
      for (const Queued& q : batch) listener(q.Record);
    }
    lock.lock();
    if (k.At == AuditKept::Where::kPendingFile) pendingWaiting_ = true;
    if (k.At == AuditKept::Where::kStore) pendingWaiting_ = false;
    for (const Queued& q : batch) {
      q.Slot->Kept = k;
      q.Slot->Done = true;
    }
    done_ += batch.size();
    kept_.notify_all();
  }
}

// The note is each record's own: every write of the batch gets it.
AuditKept AuditTrail::keep(const std::vector<Queued>& batch, bool closed) {
  std::string why;
  bool tryStore;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tryStore = Clock::now() >= retryAt_;
    why = lastError_;
  }
  if (closed) {
    why = "база данных закрыта: программа завершает работу";
  } else if (tryStore) {
    const Error err = writeStore(batch);
    if (!err) return AuditKept{};
    why = err.text();
  }
  std::vector<AuditRecord> records;
  for (const Queued& q : batch) records.push_back(q.Record);
  const Error err = PendingFile(pendingPath_).addRecords(records);
  AuditKept k;
  if (!err) {
    k.At = AuditKept::Where::kPendingFile;
    k.Note = why + "; запись журнала сохранена в файле " + pendingPath_;
    logOnce("журнал записи: " + why + "; записи сохраняются в файле " + pendingPath_);
    return k;
  }
  k.At = AuditKept::Where::kNowhere;
  k.Note = why + "; запись журнала не сохранена: " + err.text();
  // The log is all that is left of them.
  for (const AuditRecord& r : records) {
    logPrint("журнал записи: запись не сохранена (" + why + "; " + err.text() + "): " + auditLine(r));
  }
  return k;
}

Error AuditTrail::writeStore(const std::vector<Queued>& batch) {
  const auto fail = [this](Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    lastError_ = err.text();
    retryAt_ = Clock::now() + kRetry;
    return err;
  };
  if (!db_) {
    Result<std::unique_ptr<StoreDb>> db = StoreDb::open(path_, true);
    if (!db) return fail(db.error());
    db_ = std::move(*db);
  }
  // The pending file's records first: they are older than the batch.
  PendingFile pending(pendingPath_);
  std::vector<AuditRecord> moved;
  bool taken = false;
  if (pending.holdsRecords()) {
    Result<std::vector<AuditRecord>> t = pending.takeRecords();
    if (t) {
      moved = std::move(*t);
      taken = true;
    } else {
      logOnce(t.error().text());  // the batch still goes into the store
    }
  }
  const auto broken = [&](const char* what) {
    // The error before the roll-back, which replaces it with "not an error".
    Error err = db_->lastError(what);
    db_->exec("ROLLBACK");
    db_.reset();  // opened afresh for the next records
    return fail(err);
  };
  if (db_->exec("BEGIN IMMEDIATE")) return broken("begin");
  {
    StoreStatement insert(*db_, insertSql().c_str());
    if (!insert.ok()) return broken("insert");
    const auto put = [&](const AuditRecord& r) {
      bindAudit(insert, r);
      const bool ok = insert.step() == SQLITE_DONE;
      insert.reset();
      return ok;
    };
    for (const AuditRecord& r : moved) {
      if (!put(r)) return broken("insert");
    }
    for (const Queued& q : batch) {
      if (!put(q.Record)) return broken("insert");
    }
  }
  {
    // With every commit: two look-ups in the key's order when nothing is
    // old enough to go.
    StoreStatement prune(*db_, "DELETE FROM audit WHERE id <= (SELECT MAX(id) FROM audit) - ?");
    if (!prune.ok()) return broken("prune");
    prune.bind(1, std::max<std::int64_t>(keep_, 1));
    if (prune.step() != SQLITE_DONE) return broken("prune");
  }
  if (db_->exec("COMMIT")) return broken("commit");
  if (taken) {
    if (Error err = pending.emptyTaken()) {
      // Moved again next time, and ignored then by their uid.
      logOnce(err.text());
    } else if (!moved.empty()) {
      logPrint("журнал записи: записи из файла " + pendingPath_ + " перенесены в базу данных:", moved.size());
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  lastError_.clear();
  logged_.clear();  // a failure that comes back is logged again
  retryAt_ = Clock::time_point();
  return Error();
}

void AuditTrail::logOnce(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A full disk must not fill the log as well.
    if (!logged_.insert(text).second) return;
  }
  logPrint(text);
}

void AuditTrail::flush() {
  std::unique_lock<std::mutex> lock(mu_);
  const std::uint64_t upTo = queued_;
  kept_.wait_for(lock, kFlushWait, [&] { return done_ >= upTo; });
}

void AuditTrail::close() {
  stopTask();
  if (db_) {
    if (Error err = db_->checkpoint()) logPrint(err);
    db_.reset();
  }
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = false;
  closed_ = true;
  if (!queue_.empty()) start();  // records that came while the task ended
}

Result<std::vector<AuditRecord>> AuditTrail::newest(std::size_t limit, const std::optional<std::string>& drive) {
  flush();  // what was recorded before this call shows in its answer
  // A trail that cannot keep what is written says so first: a list that
  // silently misses the latest writes would mislead.
  if (const std::string err = lastError(); !err.empty()) return Error(err);
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) return std::vector<AuditRecord>{};
  Result<std::unique_ptr<StoreDb>> db = StoreDb::open(path_, false);
  if (!db) return db.error();
  // Names compare after full Unicode lower-casing, which SQLite does not
  // do: the drive's records are picked here, the newest first, until the
  // limit.
  const std::string sql =
      "SELECT " + auditColumnList() + " FROM audit" + (drive ? " WHERE drive IS NOT NULL" : "") + " ORDER BY id DESC" +
      (drive ? "" : " LIMIT ?");
  StoreStatement select(**db, sql.c_str());
  if (!select.ok()) return (*db)->lastError("select");
  if (!drive) select.bind(1, static_cast<std::int64_t>(limit));
  const std::optional<std::string> wanted = drive ? std::optional<std::string>(toLowerUtf8(*drive)) : std::nullopt;
  std::vector<AuditRecord> out;
  int rc = SQLITE_DONE;
  while (out.size() < limit && (rc = select.step()) == SQLITE_ROW) {
    AuditRecord r = readAudit(select);
    if (wanted && toLowerUtf8(*r.Drive) != *wanted) continue;
    out.push_back(std::move(r));
  }
  if (out.size() < limit && rc != SQLITE_DONE) return (*db)->lastError("select");
  return out;
}

Result<std::optional<AuditRecord>> AuditTrail::newestOf(std::int64_t slaveId) {
  flush();
  if (const std::string err = lastError(); !err.empty()) return Error(err);
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) return std::optional<AuditRecord>();
  Result<std::unique_ptr<StoreDb>> db = StoreDb::open(path_, false);
  if (!db) return db.error();
  const std::string sql = "SELECT " + auditColumnList() + " FROM audit WHERE slave_id = ? ORDER BY id DESC LIMIT 1";
  StoreStatement select(**db, sql.c_str());
  if (!select.ok()) return (*db)->lastError("select");
  select.bind(1, slaveId);
  const int rc = select.step();
  if (rc == SQLITE_ROW) return std::optional<AuditRecord>(readAudit(select));
  if (rc != SQLITE_DONE) return (*db)->lastError("select");
  return std::optional<AuditRecord>();
}

Result<std::vector<AuditRecord>> newestWrites(Config& c, std::size_t limit, const std::optional<std::string>& drive) {
  std::shared_ptr<AuditTrail> trail;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    trail = c.Audit;
  }
  if (!trail) return std::vector<AuditRecord>{};
  return trail->newest(limit, drive);
}

AuditView auditView(Config& c) {
  std::lock_guard<std::mutex> lock(c.Mu);
  return AuditView{c.Type, c.Params};
}
