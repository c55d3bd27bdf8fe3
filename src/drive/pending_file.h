// The audit trail's pending file ("torvenix.db-pending.jsonl" beside the
// store): the records the store did not take, one JSON line each
// (auditLine), until they are moved into the store.
//
// Every change holds an exclusive lock on the file (flock), so that two
// programs in one directory (the service and a console run) never take a
// record the other is still appending. A record is appended and synced to the
// disk before its write is answered; taken records are cleared only after
// the store has committed them, and the store ignores a record it holds
// already (its uid), so that a move cut short and done again keeps each
// record once.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "drive/audit_record.h"

class PendingFile {
 public:
  explicit PendingFile(std::string path) : path_(std::move(path)) {}
  ~PendingFile() { letGo(); }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  const std::string& path() const { return path_; }

  // The file is there and not empty (a look, without the lock).
  bool holdsRecords() const;

  // Appends the records (mode 0600 when the file is made) and syncs them,
  // and the directory entry of a new file, to the disk. REQUIRES: not taken.
  Error addRecords(const std::vector<AuditRecord>& records);

  // Locks the file and returns its records, oldest first; none when there is
  // no file. A line that cannot be read is logged whole and left out; an
  // unfinished last line (an append cut short, never answered) is ignored.
  // The lock holds until emptyTaken() or letGo(). REQUIRES: not taken.
  Result<std::vector<AuditRecord>> takeRecords();
  // Empties the taken file, synced, and lets it go.
  Error emptyTaken();
  // Lets the taken file go as it is.
  void letGo();

 private:
  const std::string path_;
  int fd_ = -1;  // the taken file, locked
};
