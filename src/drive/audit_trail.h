// The audit trail: one record per attempt to write to the drive, kept in the
// store before the write is answered. A task of the trail's own writes the
// records, taking together those queued while it writes: writes that come
// one after another in a run (an import, the table written) share its
// commits.
//
// A store that does not take a record within its busy time-out (held by
// another process, unreadable, its disk full) never stops a write: the record
// goes to the pending file beside it ("torvenix.db-pending.jsonl", one JSON
// line per record, synced to the disk before the write is answered), and is
// moved into the store once it takes records again: tried again every few
// seconds, and with the next run's start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "drive/audit_record.h"

class StoreDb;
struct Config;

// The pending file beside the store at `storePath`.
std::string auditPendingPath(const std::string& storePath);

// Where a record went.
struct AuditKept {
  enum class Where { kStore, kPendingFile, kNowhere };
  Where At = Where::kStore;
  // Empty in the store; otherwise what the write's answer says of its
  // record: that it waits in the pending file, or that it was not kept.
  std::string Note;
};

class AuditTrail {
 public:
  // A record queued, for kept().
  class Ticket {
   public:
    Ticket() = default;

   private:
    friend class AuditTrail;
    struct Slot;
    std::shared_ptr<Slot> slot_;
  };

  // The store at `path`, keeping the newest `keep` records (REQUIRES: keep
  // > 0). Nothing is opened or created before the first record, unless the
  // pending file holds records of an earlier run: those are moved at once.
  AuditTrail(std::string path, std::int64_t keep);
  // Closes first.
  ~AuditTrail();
  AuditTrail(const AuditTrail&) = delete;
  AuditTrail& operator=(const AuditTrail&) = delete;

  // Keeps the record and returns where it went, once it is there: committed
  // to the store, or synced to the pending file. REQUIRES: neither the
  // record's lock nor the bus lock is held (this waits for the disk).
  AuditKept record(AuditRecord r);

  // Queues the record and returns at once: for a run of writes, which waits
  // for its records with kept() before it answers.
  Ticket queue(AuditRecord r);
  // Where the queued record went, once it is there. Same REQUIRES as record().
  AuditKept kept(const Ticket& t);

  // The newest records first, at most `limit`, once those queued before the
  // call are kept; with `drive`, only the records of the drive of that name
  // (without regard to case). No store yet: none. A store that fails: its
  // error.
  Result<std::vector<AuditRecord>> newest(std::size_t limit, const std::optional<std::string>& drive = std::nullopt);

  // The newest record of the drive at slave ID `slaveId`, once those queued
  // before the call are kept; none when it has none or there is no store.
  Result<std::optional<AuditRecord>> newestOf(std::int64_t slaveId);

  // Waits until every record queued so far is kept.
  void flush();

  // The last failure to write the store, empty while it works.
  std::string lastError() const;

  // Called on the trail's task with each record, once it is kept (or given
  // up), before its write is answered.
  void onRecorded(std::function<void(const AuditRecord&)> listener);

  // At the program's orderly end: keeps what is queued, moves the pending
  // file's records into the store if it takes them, folds the store's
  // write-ahead log into its main file (so that the file alone holds every
  // record) and closes it. A record that comes later goes to the pending
  // file, for the next run.
  void close();

  const std::string& pendingPath() const { return pendingPath_; }

 private:
  struct Queued {
    AuditRecord Record;
    std::shared_ptr<Ticket::Slot> Slot;
  };

  void start();  // REQUIRES: mu_
  // Stops the writer task and waits for it: what it holds is written first.
  // Takes mu_ itself.
  void stopTask();
  void run();
  // Into the store, or else the pending file; on the task.
  AuditKept keep(const std::vector<Queued>& batch, bool closed);
  // The pending file's records and the batch in one transaction; on the task.
  Error writeStore(const std::vector<Queued>& batch);
  void logOnce(const std::string& text);

  const std::string path_, pendingPath_;
  const std::int64_t keep_;

  mutable std::mutex mu_;  // leaf lock: guards the queue and the figures below
  std::condition_variable wake_, kept_;
  std::deque<Queued> queue_;
  std::uint64_t queued_ = 0, done_ = 0;  // records ever queued, ever kept
  bool stopping_ = false;        // the task ends once the queue is empty
  bool closed_ = false;          // the store is closed: records go to the pending file
  bool pendingWaiting_ = false;  // the pending file holds records to move
  std::string lastError_;
  std::function<void(const AuditRecord&)> listener_;
  std::set<std::string> logged_;  // failures already in the log
  std::thread task_;

  std::chrono::steady_clock::time_point retryAt_;  // a store that failed is tried again then

  // The task's own.
  std::unique_ptr<StoreDb> db_;
};

// The newest records of the record's trail, newest first; none when the
// record has no trail. Takes Mu only to find the trail.
Result<std::vector<AuditRecord>> newestWrites(Config& c, std::size_t limit,
                                              const std::optional<std::string>& drive = std::nullopt);

// The current model and a copy of its table, for the forms of records a
// person reads. Takes Mu.
AuditView auditView(Config& c);
