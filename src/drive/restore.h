// Verified restore of a parameter set into the drive: a plan first, always
// shown before anything is written, then only the planned rows written
// through the one write path, each read back and recorded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "drive/param_sets.h"
#include "drive/write_path.h"

struct Config;
struct Snapshot;

struct PlanRow {
  enum class Action { kWrite, kSame, kReadOnly, kRefused };
  Action What = Action::kRefused;
  std::string Code, Name;
  std::uint16_t Address = 0;
  std::optional<std::string> From, To;  // the drive's value and the target, as the user reads them
  std::uint16_t Target = 0;             // the register value to write
  std::string Reason;                   // why a row is refused
};

struct RestorePlan {
  std::int64_t Id = 0;
  std::string Source;  // the set's spec
  std::string Model;
  std::string Port;          // the line the drive's values were read on
  std::int64_t SlaveId = 0;  // and the drive's address on it
  std::vector<PlanRow> Rows;  // table order, rows the table does not have last
  std::int64_t Write = 0, Same = 0, ReadOnly = 0, Refused = 0;
  // The drive's table as the plan read it: kept as an automatic snapshot,
  // the backup before the change, only when the restore runs.
  std::shared_ptr<const Snapshot> Backup;
};

// Reads the whole table from the drive, then plans the restore of `target`:
// rows to write (drive value -> target), rows already equal (skipped, sparing
// the drive's EEPROM), read-only rows, and rows refused with the reason (out
// of range, unknown to the model, no value in the set). The reading is held
// in the plan, not kept: a plan looked at and dropped leaves no snapshot. The
// plan is kept as the record's pending one.
Result<RestorePlan> planRestore(Config& c, const ParamSet& target);

struct RestoreSummary {
  std::int64_t Written = 0, Unchanged = 0, Skipped = 0, Errors = 0;
  std::string Cancelled;  // how far a cancelled restore got, empty otherwise
  std::string AuditNote;  // what became of records not in the audit trail
};

// "записано N, без изменений M, пропущено K, ошибок E", how far a cancelled
// restore got, and the audit note on a line of its own.
std::string summaryText(const RestoreSummary& s);

// Keeps the plan's reading as a snapshot, then writes the planned rows in
// table order; refused when the model, the port or the slave ID changed since
// the plan (its values and its "before" were read from another drive), and
// when the record has a snapshot store that does not take the backup
// (nothing is then written). A plan with nothing to write keeps no backup.
// Logs the summary.
Result<RestoreSummary> runRestore(Config& c, const RestorePlan& plan, const WriteOrigin& origin);

// Runs the pending plan with that id: "нет плана восстановления %d" when the
// last plan made is another (or was run already).
Result<RestoreSummary> runPendingRestore(Config& c, std::int64_t planId, const WriteOrigin& origin);

Json planJson(const RestorePlan& plan);
std::string planText(const RestorePlan& plan);
