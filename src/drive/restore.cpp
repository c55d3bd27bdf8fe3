/*
 * Builds and runs a verified restore of a parameter set into the current drive. planRestore reads
 * the drive's whole table aside as a backup, copies the record's table, model and drive identity
 * under Mu, and classifies each matching parameter as write, same, read-only or refused. The plan
 * is returned and a copy becomes the record's pending plan. runRestore re-checks the drive
 * identity before starting and before each write, saves the backup only when something will be
 * written, and writes just the kWrite rows through writeRegChecked. runPendingRestore takes the
 * pending plan by id, and planJson and planText render a plan.
 */
#include "drive/restore.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "base/log.h"
#include "base/table_text.h"
#include "catalogue/value_rules.h"
#include "config/config.h"
#include "drive/line.h"
#include "drive/registers.h"
#include "drive/snapshots.h"
#include "drive/value_check.h"
#include "link/modbus_master.h"

namespace {

// Process-wide plan counter; the atomic pre-increment in planRestore gives each plan a distinct id
// even when plans are made concurrently, the first one getting 1.
std::atomic<std::int64_t> lastPlanId{0};

// Stable machine keys for planJson; the return after the switch covers a value outside the four
// enumerators.
const char* actionKey(PlanRow::Action a) {
  switch (a) {
    case PlanRow::Action::kWrite: return "write";
    case PlanRow::Action::kSame: return "same";
    case PlanRow::Action::kReadOnly: return "readonly";
    case PlanRow::Action::kRefused: return "refused";
  }
  return "refused";
}

// The user-facing labels used by planText, one per action.
const char* actionText(PlanRow::Action a) {
  switch (a) {
    case PlanRow::Action::kWrite: return "записать";
    case PlanRow::Action::kSame: return "без изменений";
    case PlanRow::Action::kReadOnly: return "только чтение";
    case PlanRow::Action::kRefused: return "отклонено";
  }
  return "";
}

// The line and the drive the record's values come from: the line of the
// handler in use, else the record's, and the current drive's slave ID (the
// handler serves every drive on its line, each request naming its own).
// REQUIRES: Mu.
std::pair<std::string, std::int64_t> driveOf(const Config& c) {
  std::shared_ptr<ModbusHandler> handler = c.Line_ ? c.Line_->handler() : nullptr;
  // Only a live handler outside emulation supplies the line; otherwise the record's own port is
  // the line.
  if (!c.Emulate && handler) return {handler->settings().Line.Device, c.Mb.SlaveID};
  return {c.Mb.Port, c.Mb.SlaveID};
}

// Why the plan must not run on the drive the record names now; none when it
// may. REQUIRES: Mu.
Error otherDrive(const Config& c, const RestorePlan& plan) {
  // The model is compared first, so a model change reports the model rather than the port or slave
  // ID.
  if (c.Type != plan.Model) {
    return Error("план восстановления составлен для модели " + plan.Model + ", а выбрана " + c.Type);
  }
  // The record's drive and the handler's: either may have changed.
  for (const auto& [port, slave] : {driveOf(c), std::pair<std::string, std::int64_t>(c.Mb.Port, c.Mb.SlaveID)}) {
    // Both pairs, the handler's view and the record's, must each equal the plan's port and slave
    // ID; the first mismatch is reported with its own values.
    if (port != plan.Port || slave != plan.SlaveId) {
      return Error("план восстановления составлен для ПЧ с ID " + std::to_string(plan.SlaveId) + " на порту " +
                   plan.Port + ", а выбран ПЧ с ID " + std::to_string(slave) + " на порту " + port +
                   ": составьте план заново");
    }
  }
  return Error();
}

// The backup before the change: the plan's reading, kept as a snapshot;
// its id in the log. No store, no backup (and no error).
Error keepBackup(Config& c, const RestorePlan& plan) {
  // The store pointer is copied under Mu and saved outside it, so the store's own lock is never
  // taken while Mu is held.
  std::shared_ptr<SnapshotStore> store;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    store = c.Snapshots;
  }
  if (!store || !plan.Backup) return Error();
  Result<std::int64_t> id = store->save(*plan.Backup);
  // Failing here stops runRestore before the first write, so the drive stays untouched.
  if (!id) return Error("снимок перед восстановлением не сохранён: " + id.error().text() + "; в ПЧ ничего не записано");
  logPrint("снимок перед восстановлением сохранён:", *id);
  return Error();
}

// Called once per plan row, so Write + Same + ReadOnly + Refused always equals Rows.size().
void tally(RestorePlan& plan, PlanRow::Action a) {
  switch (a) {
    case PlanRow::Action::kWrite: ++plan.Write; break;
    case PlanRow::Action::kSame: ++plan.Same; break;
    case PlanRow::Action::kReadOnly: ++plan.ReadOnly; break;
    case PlanRow::Action::kRefused: ++plan.Refused; break;
  }
}

}  // namespace

Result<RestorePlan> planRestore(Config& c, const ParamSet& target) {
  auto backup = std::make_shared<Snapshot>();
  // A failed reading returns the error with no plan made and the pending plan left as it was.
  if (Error err = readTableAside(c, backup.get())) return err;
  std::vector<Param> table;
  RestorePlan plan;
  plan.Backup = std::move(backup);
  plan.Id = ++lastPlanId;
  plan.Source = target.Spec;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    // The table, model and drive identity are taken under one lock, so the plan describes one
    // consistent moment of the record.
    table = c.Params;
    plan.Model = c.Type;
    std::tie(plan.Port, plan.SlaveId) = driveOf(c);
  }
  std::map<std::string, const SetRow*> wanted;
  for (const SetRow& r : target.Rows) {
    // Rows with a Problem are excluded here and listed as refused later; emplace keeps the first
    // row of a code that appears twice in the set.
    if (r.Problem.empty()) wanted.emplace(r.Code, &r);
  }
  std::set<std::string> done;
  for (const Param& p : table) {
    const auto it = wanted.find(p.Code);
    // Only table parameters present in the set give rows, each code at most once; a set row
    // without a Problem whose code is missing from the table yields no row.
    if (it == wanted.end() || !done.insert(p.Code).second) continue;
    const SetRow& r = *it->second;
    PlanRow row;
    row.Code = p.Code;
    row.Name = p.Name;
    row.Address = p.Address;
    // From stays empty when the drive's value was never read, and planText then shows "-".
    if (p.Known_) row.From = displayValue(p, p.Value);
    if (!r.Value) {
      row.What = PlanRow::Action::kRefused;
      row.Reason = "в наборе нет значения";
    } else {
      row.Target = *r.Value;
      row.To = displayValue(p, *r.Value);
      Param asked = p;
      asked.Value = *r.Value;
      // Read-only is tested before equality, so a read-only parameter is never reported as the
      // same even when it matches. Equality needs a known value: for example, a known 50 against a
      // target of 50 gives kSame, and no write is made.
      if (isReadOnly(p)) {
        row.What = PlanRow::Action::kReadOnly;
      } else if (p.Known_ && p.Value == *r.Value) {
        row.What = PlanRow::Action::kSame;
      } else if (Error err = checkValue(c, asked)) {
        row.What = PlanRow::Action::kRefused;
        row.Reason = err.text();
      } else {
        row.What = PlanRow::Action::kWrite;
      }
    }
    tally(plan, row.What);
    plan.Rows.push_back(std::move(row));
  }
  // The set's problem rows come after the table rows, in set order, each refused with its own
  // problem text and the set's address.
  for (const SetRow& r : target.Rows) {
    if (r.Problem.empty()) continue;
    PlanRow row;
    row.What = PlanRow::Action::kRefused;
    row.Code = r.Code;
    row.Address = r.Address;
    row.Reason = r.Problem;
    tally(plan, row.What);
    plan.Rows.push_back(std::move(row));
  }
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    // The pending plan is a separate copy that replaces any earlier pending plan; an older plan's
    // id then no longer runs through runPendingRestore.
    c.PendingRestore_ = std::make_shared<RestorePlan>(plan);
  }
  return plan;
}

namespace {

// The cancel text is appended only when a restore stopped early.
std::string countsText(const RestoreSummary& s) {
  std::string text = "записано " + std::to_string(s.Written) + ", без изменений " + std::to_string(s.Unchanged) +
                     ", пропущено " + std::to_string(s.Skipped) + ", ошибок " + std::to_string(s.Errors);
  if (!s.Cancelled.empty()) text += "; " + s.Cancelled;
  return text;
}

}  // namespace

std::string summaryText(const RestoreSummary& s) {
  return s.AuditNote.empty() ? countsText(s) : countsText(s) + "\n" + s.AuditNote;
}

Result<RestoreSummary> runRestore(Config& c, const RestorePlan& plan, const WriteOrigin& origin) {
  // otherDrive requires Mu, so every check goes through this lambda.
  const auto refused = [&] {
    std::lock_guard<std::mutex> lock(c.Mu);
    return otherDrive(c, plan);
  };
  if (Error err = refused()) return err;
  // The backup is kept only when at least one row will be written, and its failure aborts the run
  // before any write.
  if (plan.Write > 0) {
    if (Error err = keepBackup(c, plan)) {
      logPrint(err);
      return err;
    }
  }
  logPrint("восстановление параметров из набора", plan.Source);
  RestoreSummary s;
  // Unchanged and skipped counts are taken from the plan and not recounted during the run.
  s.Unchanged = plan.Same;
  s.Skipped = plan.ReadOnly + plan.Refused;
  // Progress counts only the rows to write, matching the done counter below.
  OperationProgress::Scope work = c.Work.begin("restore", plan.Write);
  std::int64_t done = 0, aside = 0;
  for (const PlanRow& row : plan.Rows) {
    if (row.What != PlanRow::Action::kWrite) continue;
    // Cancellation is checked before each write. For example, a cancel after 3 of 10 writes leaves
    // 7 unwritten and records "after 3 of 10".
    if (work.cancelled()) {
      s.Cancelled = "отменено после " + std::to_string(done) + " из " + std::to_string(plan.Write);
      break;
    }
    // The drive may change under a running restore (another connection made
    // from the panel): the rest is not written to another one.
    if (Error err = refused()) {
      // The drive re-check comes after the cancel test, so a cancel takes priority when both
      // apply.
      s.Cancelled = err.text() + "; остановлено после " + std::to_string(done) + " из " + std::to_string(plan.Write);
      break;
    }
    std::string note;
    // A failed write is counted and the loop goes on with the next row; only cancellation or a
    // drive change stops it.
    if (Error err = writeRegChecked(c, row.Address, row.Target, origin, nullptr, &note)) {
      ++s.Errors;
    } else {
      ++s.Written;
    }
    if (!note.empty()) {
      ++aside;
      // Only the latest note is kept, with the count added from the second onward; the third note
      // reads as that note followed by the count 3.
      s.AuditNote = note + (aside > 1 ? " (записей: " + std::to_string(aside) + ")" : "");
    }
    work.step(++done, s.Errors);
  }
  logPrint("восстановление параметров:", countsText(s));
  return s;
}

// The plan is moved out under Mu, so each plan runs at most once, and it is consumed even when
// runRestore then refuses it. A wrong id leaves the pending plan in place.
Result<RestoreSummary> runPendingRestore(Config& c, std::int64_t planId, const WriteOrigin& origin) {
  std::shared_ptr<RestorePlan> plan;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    if (c.PendingRestore_ && c.PendingRestore_->Id == planId) plan = std::move(c.PendingRestore_);
  }
  if (!plan) return Error("нет плана восстановления " + std::to_string(planId));
  return runRestore(c, *plan, origin);
}

Json planJson(const RestorePlan& plan) {
  Json rows = Json::array();
  for (const PlanRow& r : plan.Rows) {
    // Absent from and to values become JSON null rather than empty strings.
    rows.push_back({{"action", actionKey(r.What)},
                    {"code", r.Code},
                    {"name", r.Name},
                    {"address", r.Address},
                    {"from", r.From ? Json(*r.From) : Json(nullptr)},
                    {"to", r.To ? Json(*r.To) : Json(nullptr)},
                    {"reason", r.Reason}});
  }
  Json j = Json::object();
  j["id"] = plan.Id;
  j["source"] = plan.Source;
  j["model"] = plan.Model;
  j["rows"] = rows;
  j["write"] = plan.Write;
  j["same"] = plan.Same;
  j["readonly"] = plan.ReadOnly;
  j["refused"] = plan.Refused;
  return j;
}

std::string planText(const RestorePlan& plan) {
  std::vector<std::vector<std::string>> rows = {{"действие", "параметр", "адрес", "в ПЧ", "из набора", "причина"}};
  for (const PlanRow& r : plan.Rows) {
    // Equal rows are left out of the table, but they still count in the totals line.
    if (r.What == PlanRow::Action::kSame) continue;  // counted below, not listed
    rows.push_back({actionText(r.What), r.Code, std::to_string(r.Address), r.From.value_or("-"), r.To.value_or("-"),
                    r.Reason});
  }
  return alignedTable(rows) + "записать " + std::to_string(plan.Write) + ", без изменений " +
         std::to_string(plan.Same) + ", только чтение " + std::to_string(plan.ReadOnly) + ", отклонено " +
         std::to_string(plan.Refused) + "\n";
}
