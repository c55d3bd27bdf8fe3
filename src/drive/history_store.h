// Fault records and traces in the store: what a drive did in the seconds
// around a fault (or a trace's trigger), kept whole as JSON and listed by a
// few columns. The newest records of each kind are kept up to a number.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "drive/store.h"

inline constexpr const char* kFaultKind = "fault";
inline constexpr const char* kTraceKind = "trace";

// One kept record as it is listed.
struct HistoryEntry {
  std::int64_t Id = 0;
  std::string Kind;                        // "fault" or "trace"
  std::string Time;                        // RFC 3339 (ms): the fault's moment; a trace's trigger (its start when it never triggered)
  std::string Drive;
  std::int64_t SlaveId = 0;
  std::string Model;
  std::optional<std::int64_t> FaultCode;   // faults only
  std::string Fault;                       // the fault's texts; a trace's condition
  std::optional<std::string> Cleared;      // RFC 3339, faults only, once cleared
};

// {"id","kind","time","drive","slave_id","model","fault_code","fault","cleared"}
Json historyEntryJson(const HistoryEntry& e);

// The text of the error for a record that is not there (kNotFound).
Error historyNotFound(std::int64_t id);

class HistoryStore {
 public:
  // The store at `path` (torvenix.db; same file as the snapshots and audit
  // trail, its own table), keeping the newest `keep` records of each kind.
  // Nothing is opened before the first use.
  HistoryStore(std::string path, std::int64_t keep);
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Keeps the entry (Id ignored) and `body`, the record's whole JSON with its
  // samples, compressed. Returns the id.
  Result<std::int64_t> save(const HistoryEntry& e, const Json& body);
  // Newest first; `drive` empty for all (else matches the name, case-
  // insensitive, or the slave ID as decimal text).
  Result<std::vector<HistoryEntry>> list(const std::string& kind, const std::string& drive, std::int64_t limit);
  // "запись %d не найдена" (kNotFound) when there is none; a body that does
  // not unpack or parse is an error naming the record.
  Result<std::pair<HistoryEntry, Json>> load(std::int64_t id);
  // Sets the record's clearing time; the listed columns are what counts, the
  // body keeps what was known when it was saved.
  Error setCleared(std::int64_t id, const std::string& time);
  // At the orderly end: checkpoint and close; later calls are refused.
  void close();

 private:
  const std::int64_t keep_;
  std::mutex mu_;  // leaf lock around the connection; no lock of the record or the bus is held with it
  LazyStoreDb db_;
};
