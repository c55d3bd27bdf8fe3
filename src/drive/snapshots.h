// Snapshots of the parameter table in the store: every table read that went
// over the whole table, and named ones taken on demand. The newest automatic
// ones are kept up to a number; named ones stay until deleted.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

#include "drive/store.h"

struct SnapshotRow {
  std::string Code;
  std::uint16_t Address = 0;
  std::optional<std::uint16_t> Value;  // empty when the read failed
  std::string Error;                   // the read's error text
};

struct SnapshotInfo {
  std::int64_t Id = 0;
  std::string Time;                // RFC 3339
  std::optional<std::string> Name;  // automatic snapshots have none
  std::string Model;
  std::int64_t SlaveId = 0;
  std::optional<std::string> Drive;  // the drive's name on the line; none in files made before there were names
  std::int64_t Rows = 0;
  std::int64_t Errors = 0;
};

struct Snapshot {
  SnapshotInfo Info;
  std::vector<SnapshotRow> Rows;
};

// {"id","time","name","model","slave_id","rows","errors"}
Json snapshotInfoJson(const SnapshotInfo& s);

class SnapshotStore {
 public:
  // The store at `path`, keeping the newest `keepAutomatic` automatic
  // snapshots. Nothing is opened before the first use.
  SnapshotStore(std::string path, std::int64_t keepAutomatic);
  ~SnapshotStore();
  SnapshotStore(const SnapshotStore&) = delete;
  SnapshotStore& operator=(const SnapshotStore&) = delete;

  // Keeps the snapshot (Info.Id is ignored) and returns its id.
  Result<std::int64_t> save(const Snapshot& s);
  // Newest first.
  Result<std::vector<SnapshotInfo>> list();
  // "снимок %d не найден" when there is none.
  Result<Snapshot> load(std::int64_t id);
  Error remove(std::int64_t id);

  // At the program's orderly end: folds the store's write-ahead log into its
  // main file and closes it; what is asked later is refused.
  void close();

 private:
  const std::int64_t keep_;
  std::mutex mu_;  // leaf lock around the connection; no lock of the record or the bus is held with it
  LazyStoreDb db_;
};
