// The audit trail: one record per attempt to write to the drive, kept in the
// store. Records are written by a task of the trail's own, so that recording
// never holds a lock of the record or the bus and never delays a
// transaction; a store that cannot be written never stops a write.
#pragma once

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
#include "base/json.h"

class StoreDb;
struct Config;

struct AuditRecord {
  std::string Time;    // RFC 3339, local, milliseconds
  std::string Source;  // "console", "web", "mqtt"
  std::string User;    // the web user, when the panel asks for one
  std::string Remote;  // the remote address of a web write
  std::string Model;
  std::int64_t SlaveId = 0;
  std::int64_t Address = 0;                // the register written, EEPROM bit included
  std::optional<std::string> Code;         // the parameter, when the register is one of the table
  std::optional<std::int64_t> Before;      // the table's value, when it was read from the drive
  std::int64_t Written = 0;
  std::optional<std::int64_t> Readback;    // the value read back, when it was
  std::string Result;                      // "ok" or the error text
};

// The record as the "/audit/" answer gives it.
Json auditJson(const AuditRecord& r);

// The records as a table for the console: a header line, then one line per
// record, columns padded to their widest entry.
std::string auditTable(const std::vector<AuditRecord>& records);

// The records as a CSV file: a header line, then one line per record.
std::string auditCsv(const std::vector<AuditRecord>& records);

class AuditTrail {
 public:
  // The store at `path`, keeping the newest `keep` records. Nothing is
  // opened or created before the first record.
  AuditTrail(std::string path, std::int64_t keep);
  // Writes what is still queued, then stops.
  ~AuditTrail();
  AuditTrail(const AuditTrail&) = delete;
  AuditTrail& operator=(const AuditTrail&) = delete;

  // Queues the record; returns at once.
  void record(AuditRecord r);

  // The newest records first, at most `limit`, once those queued before the
  // call are written. No store yet: none.
  Result<std::vector<AuditRecord>> newest(std::size_t limit);

  // Waits (a few seconds at most) until every record queued so far is
  // written or given up: before the program ends, or answers from the store.
  void flush();

  // The last failure to write the store, empty while it works.
  std::string lastError() const;

  // Called on the trail's task with each record written (or, with the store
  // failing, each record given up).
  void onRecorded(std::function<void(const AuditRecord&)> listener);

 private:
  void run();
  void writeBatch(std::vector<AuditRecord> batch);
  void fail(const Error& err);

  const std::string path_;
  const std::int64_t keep_;

  mutable std::mutex mu_;  // leaf lock: guards the queue and the figures below
  std::condition_variable wake_, written_;
  std::deque<AuditRecord> queue_;
  std::uint64_t queued_ = 0, done_ = 0;  // records ever queued, ever handled
  bool stopping_ = false;
  std::string lastError_;
  std::function<void(const AuditRecord&)> listener_;
  std::set<std::string> logged_;   // failures already in the log
  std::unique_ptr<StoreDb> db_;    // the task's own connection
  std::int64_t sincePrune_ = 0;
  std::thread task_;  // started with the first record
};

// The newest records of the record's trail, newest first; none when the
// record has no trail. Takes Mu only to find the trail.
Result<std::vector<AuditRecord>> newestWrites(Config& c, std::size_t limit);
