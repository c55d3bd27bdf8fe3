#include "drive/audit_trail.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/table_text.h"
#include "catalogue/csv_reader.h"
#include "config/config.h"
#include "drive/store.h"

namespace {

// A store that stalls must not make the queue eat the memory.
constexpr std::size_t kMaxQueued = 10000;

// Old records go in steps, not with every insert.
constexpr std::int64_t kPruneEvery = 1000;

std::string cell(const std::string& s) { return csvField(s, ';'); }

template <class T>
std::string csvOptional(const std::optional<T>& v) {
  if (!v) return "";
  if constexpr (std::is_same_v<T, std::string>) {
    return cell(*v);
  } else {
    return std::to_string(*v);
  }
}

template <class T>
Json jsonOptional(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json auditJson(const AuditRecord& r) {
  Json j = Json::object();
  j["time"] = r.Time;
  j["source"] = r.Source;
  j["user"] = r.User;
  j["remote"] = r.Remote;
  j["model"] = r.Model;
  j["slave_id"] = r.SlaveId;
  j["address"] = r.Address;
  j["code"] = jsonOptional(r.Code);
  j["before"] = jsonOptional(r.Before);
  j["written"] = r.Written;
  j["readback"] = jsonOptional(r.Readback);
  j["result"] = r.Result;
  return j;
}

std::string auditCsv(const std::vector<AuditRecord>& records) {
  std::string out = "time;source;user;remote;model;slave_id;address;code;before;written;readback;result\r\n";
  for (const AuditRecord& r : records) {
    out += cell(r.Time) + ";" + cell(r.Source) + ";" + cell(r.User) + ";" + cell(r.Remote) + ";" +
           cell(r.Model) + ";" + std::to_string(r.SlaveId) + ";" + std::to_string(r.Address) + ";" +
           csvOptional(r.Code) + ";" + csvOptional(r.Before) + ";" + std::to_string(r.Written) + ";" +
           csvOptional(r.Readback) + ";" + cell(r.Result) + "\r\n";
  }
  return out;
}

std::string auditTable(const std::vector<AuditRecord>& records) {
  std::vector<std::vector<std::string>> rows = {
      {"время", "источник", "пользователь", "адрес клиента", "модель", "ID", "регистр", "параметр", "было",
       "записано", "прочитано", "результат"}};
  const auto opt = [](const auto& v) -> std::string {
    if (!v) return "-";
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) {
      return *v;
    } else {
      return std::to_string(*v);
    }
  };
  for (const AuditRecord& r : records) {
    rows.push_back({r.Time, r.Source, r.User.empty() ? "-" : r.User, r.Remote.empty() ? "-" : r.Remote, r.Model,
                    std::to_string(r.SlaveId), std::to_string(r.Address), opt(r.Code), opt(r.Before),
                    std::to_string(r.Written), opt(r.Readback), r.Result});
  }
  return alignedTable(rows);
}

AuditTrail::AuditTrail(std::string path, std::int64_t keep) : path_(std::move(path)), keep_(keep) {}

AuditTrail::~AuditTrail() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (task_.joinable()) task_.join();
}

void AuditTrail::record(AuditRecord r) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!task_.joinable()) task_ = std::thread([this] { run(); });
  if (queue_.size() >= kMaxQueued) {
    queue_.pop_front();
    ++done_;
    if (logged_.insert("overflow").second) logPrint("журнал записи: очередь переполнена, старые записи отброшены");
  }
  queue_.push_back(std::move(r));
  ++queued_;
  wake_.notify_all();
}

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
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to write
    std::vector<AuditRecord> batch(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    const auto listener = listener_;
    lock.unlock();
    writeBatch(batch);
    if (listener) {
      for (const AuditRecord& r : batch) listener(r);
    }
    lock.lock();
    done_ += batch.size();
    written_.notify_all();
  }
}

void AuditTrail::fail(const Error& err) {
  std::lock_guard<std::mutex> lock(mu_);
  lastError_ = err.text();
  // Once per kind of failure: a full disk must not fill the log as well.
  if (logged_.insert(err.text()).second) logPrint(err.text());
}

void AuditTrail::writeBatch(std::vector<AuditRecord> batch) {
  if (!db_) {
    Result<std::unique_ptr<StoreDb>> db = StoreDb::open(path_, true);
    if (!db) return fail(db.error());
    db_ = std::move(*db);
  }
  const auto broken = [&](const char* what) {
    fail(db_->lastError(what));
    db_.reset();  // opened afresh for the next records
  };
  if (db_->exec("BEGIN")) return broken("begin");
  {
    StoreStatement insert(*db_,
                          "INSERT INTO audit (time, source, user, remote, model, slave_id, address, code, before, "
                          "written, readback, result) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)");
    if (!insert.ok()) {
      db_->exec("ROLLBACK");
      return broken("insert");
    }
    for (const AuditRecord& r : batch) {
      insert.bind(1, r.Time);
      insert.bind(2, r.Source);
      insert.bind(3, r.User);
      insert.bind(4, r.Remote);
      insert.bind(5, r.Model);
      insert.bind(6, r.SlaveId);
      insert.bind(7, r.Address);
      insert.bind(8, r.Code);
      insert.bind(9, r.Before);
      insert.bind(10, r.Written);
      insert.bind(11, r.Readback);
      insert.bind(12, r.Result);
      if (insert.step() != SQLITE_DONE) {
        db_->exec("ROLLBACK");
        return broken("insert");
      }
      insert.reset();
    }
  }
  sincePrune_ += static_cast<std::int64_t>(batch.size());
  if (sincePrune_ >= std::min(kPruneEvery, std::max<std::int64_t>(keep_, 1))) {
    StoreStatement prune(*db_, "DELETE FROM audit WHERE id <= (SELECT MAX(id) FROM audit) - ?");
    prune.bind(1, keep_);
    if (!prune.ok() || prune.step() != SQLITE_DONE) {
      db_->exec("ROLLBACK");
      return broken("prune");
    }
    sincePrune_ = 0;
  }
  if (db_->exec("COMMIT")) {
    db_->exec("ROLLBACK");
    return broken("commit");
  }
  std::lock_guard<std::mutex> lock(mu_);
  lastError_.clear();
}

void AuditTrail::flush() {
  std::unique_lock<std::mutex> lock(mu_);
  const std::uint64_t upTo = queued_;
  written_.wait_for(lock, std::chrono::seconds(5), [&] { return done_ >= upTo; });
}

Result<std::vector<AuditRecord>> AuditTrail::newest(std::size_t limit) {
  flush();  // what was recorded before this call shows in its answer
  // A trail that cannot keep what is written says so first: a list that
  // silently misses the latest writes would mislead.
  if (const std::string err = lastError(); !err.empty()) return Error(err);
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) return std::vector<AuditRecord>{};
  Result<std::unique_ptr<StoreDb>> db = StoreDb::open(path_, false);
  if (!db) return db.error();
  StoreStatement select(**db,
                        "SELECT time, source, user, remote, model, slave_id, address, code, before, written, "
                        "readback, result FROM audit ORDER BY id DESC LIMIT ?");
  if (!select.ok()) return (*db)->lastError("select");
  select.bind(1, static_cast<std::int64_t>(limit));
  std::vector<AuditRecord> out;
  int rc;
  while ((rc = select.step()) == SQLITE_ROW) {
    AuditRecord r;
    r.Time = select.text(0);
    r.Source = select.text(1);
    r.User = select.text(2);
    r.Remote = select.text(3);
    r.Model = select.text(4);
    r.SlaveId = select.integer(5);
    r.Address = select.integer(6);
    r.Code = select.optionalText(7);
    r.Before = select.optionalInteger(8);
    r.Written = select.integer(9);
    r.Readback = select.optionalInteger(10);
    r.Result = select.text(11);
    out.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) return (*db)->lastError("select");
  return out;
}

Result<std::vector<AuditRecord>> newestWrites(Config& c, std::size_t limit) {
  std::shared_ptr<AuditTrail> trail;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    trail = c.Audit;
  }
  if (!trail) return std::vector<AuditRecord>{};
  return trail->newest(limit);
}
