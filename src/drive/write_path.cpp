#include "drive/write_path.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "base/time_text.h"
#include "catalogue/param_table.h"
#include "catalogue/value_rules.h"
#include "config/config.h"
#include "drive/audit_trail.h"
#include "drive/connection.h"
#include "drive/drive.h"
#include "drive/registers.h"
#include "drive/table.h"
#include "drive/value_check.h"
#include "link/modbus_master.h"

namespace {

constexpr std::uint16_t kEepromBit = 0x8000;

// The model takes the EEPROM bit on its write addresses. REQUIRES: Mu.
bool takesEeprom(const Config& c, const std::string& type) {
  if (!c.EepromTypeOpts) return false;
  const auto& models = *c.EepromTypeOpts;
  return std::find(models.begin(), models.end(), type) != models.end();
}

// The EEPROM bit for writes, when it is on and the model takes it. REQUIRES: Mu.
std::uint16_t eepromBit(const Config& c, const std::string& type) {
  return c.EepromEnabled && takesEeprom(c, type) ? kEepromBit : 0;
}

// What a write is aimed at, taken from the record under Mu before anything
// goes on the line.
struct WritePlan {
  std::uint16_t Register = 0;  // as sent, EEPROM bit included
  std::uint16_t Value = 0;
  std::optional<Param> Row;    // the table row the register belongs to
  bool ReadBack = false;
  std::string Model;
  std::int64_t SlaveId = 0;
  std::optional<std::string> DriveName;
  Drive* Target = nullptr;  // the drive written; null: the current one
  std::shared_ptr<AuditTrail> Audit;
};

// `row` is the row the caller has already chosen, when it has; `d` the
// drive written (null: the current one). Takes Mu.
WritePlan planWrite(Config& c, Drive* d, std::uint16_t reg, std::uint16_t value,
                    std::optional<Param> row = std::nullopt) {
  std::lock_guard<std::mutex> lock(c.Mu);
  const DriveView view = viewOf(c, d);
  WritePlan plan;
  plan.Register = reg;
  plan.Value = value;
  if (!row) {
    Result<Param> found = findParamByAddress(*view.Table, reg);
    // An address with the EEPROM bit names the parameter without it.
    if (!found && (reg & kEepromBit) != 0 && takesEeprom(c, view.Type)) {
      found = findParamByAddress(*view.Table, static_cast<std::uint16_t>(reg & ~kEepromBit));
    }
    if (found) row = std::move(*found);
  }
  plan.Row = std::move(row);
  plan.ReadBack = plan.Row && !c.Emulate && plan.Row->Address != view.CommandAddress &&
                  plan.Row->Address != view.Freq.Address;
  plan.Model = view.Type;
  plan.SlaveId = view.SlaveId;
  plan.DriveName = view.Name;
  plan.Target = d;
  plan.Audit = c.Audit;
  return plan;
}

// The write transaction itself, first in the line's queue: the only place
// that sends function code 6.
Result<std::vector<std::uint8_t>> transactWrite(Config& c, std::uint8_t slave, std::uint16_t reg,
                                                std::uint16_t value, LinePriority p) {
  return lineOf(c).write(slave, reg, value, p);
}

AuditRecord recordOf(const WritePlan& plan, const WriteOrigin& origin) {
  AuditRecord r;
  r.Time = rfc3339Local(std::chrono::system_clock::now());
  r.Source = origin.Source;
  r.User = origin.User;
  r.Remote = origin.Remote;
  r.Drive = plan.DriveName;
  r.Model = plan.Model;
  r.SlaveId = plan.SlaveId;
  r.Address = plan.Register;
  r.Written = plan.Value;
  if (plan.Row) {
    r.Code = plan.Row->Code;
    if (plan.Row->Known_) r.Before = plan.Row->Value;
  }
  return r;
}

// The records of a run of writes (an import, the table written): queued as
// the run goes, so that the trail commits together those that come while it
// writes, and waited for before the run answers.
class RecordRun {
 public:
  RecordRun() = default;
  RecordRun(const RecordRun&) = delete;
  RecordRun& operator=(const RecordRun&) = delete;
  ~RecordRun() { finish(); }

  void add(const std::shared_ptr<AuditTrail>& trail, AuditRecord r) {
    queued_.emplace_back(trail, trail->queue(std::move(r)));
  }

  // Waits until every record is kept; the audit note of those that are not
  // in the trail, empty when all are.
  std::string finish() {
    std::string note;
    std::size_t aside = 0;
    for (const auto& [trail, ticket] : queued_) {
      const AuditKept k = trail->kept(ticket);
      if (k.At == AuditKept::Where::kStore) continue;
      ++aside;
      note = k.Note;
    }
    queued_.clear();
    if (aside > 1) note += " (записей: " + std::to_string(aside) + ")";
    return note;
  }

 private:
  std::vector<std::pair<std::shared_ptr<AuditTrail>, AuditTrail::Ticket>> queued_;
};

// Records the attempt: queued in the run when there is one, otherwise kept
// before this returns. Returns the audit note (empty in a run).
std::string recordAttempt(const WritePlan& plan, AuditRecord r, const std::string& result, RecordRun* run) {
  r.Result = result;
  if (!plan.Audit) return "";
  if (run != nullptr) {
    run->add(plan.Audit, std::move(r));
    return "";
  }
  return plan.Audit->record(std::move(r)).Note;
}

// The table row written now holds what the drive holds (a model switched
// meanwhile has another table: nothing to update there). The drive's table
// is the record's while it is current, wherever it was at the write.
void storeInTable(Config& c, const WritePlan& plan, std::optional<std::uint16_t> value) {
  const Param& row = *plan.Row;
  std::lock_guard<std::mutex> lock(c.Mu);
  const DriveView view = viewOf(c, plan.Target);
  if (view.SlaveId != plan.SlaveId || view.Type != plan.Model) return;
  for (Param& p : *view.Table) {
    if (p.Code == row.Code && p.Address == row.Address) {
      if (value) p.Value = *value;
      p.Known_ = value.has_value();
      return;
    }
  }
}

// The write, its read-back and its record. `run` collects the record when
// given; otherwise it is kept before this returns and `note` gets its audit
// note.
Result<std::vector<std::uint8_t>> performWrite(Config& c, const WritePlan& plan, const WriteOrigin& origin,
                                               RecordRun* run = nullptr, std::string* note = nullptr) {
  AuditRecord rec = recordOf(plan, origin);
  // The bus lock is let go inside each transaction: the record is kept with
  // no lock held.
  const auto recorded = [&](const std::string& result) {
    std::string n = recordAttempt(plan, std::move(rec), result, run);
    if (note != nullptr) *note = std::move(n);
  };
  const auto slave = static_cast<std::uint8_t>(plan.SlaveId);
  // The read-back follows its write on the line with nothing less urgent
  // between them.
  Line::WriteRead wr =
      plan.ReadBack
          ? lineOf(c).writeThenRead(slave, plan.Register, plan.Value, plan.Row->Address, origin.Priority)
          : Line::WriteRead{transactWrite(c, slave, plan.Register, plan.Value, origin.Priority), std::nullopt};
  Result<std::vector<std::uint8_t>>& w = wr.Written;
  if (!w) {
    // Sent and unanswered, the value may or may not have been taken.
    if (plan.Row && !w.error().is(ErrorKind::kNotConnected)) storeInTable(c, plan, std::nullopt);
    recorded(w.error().text());
    return w;
  }
  if (plan.ReadBack) {
    const Result<std::uint16_t>& back = *wr.Back;
    if (!back) {
      storeInTable(c, plan, std::nullopt);
      const Error err("не удалось проверить запись параметра " + plan.Row->Code + ": " + back.error().text());
      recorded(err.text());
      return err;
    }
    rec.Readback = *back;
    storeInTable(c, plan, *back);
    if (*back != plan.Value) {
      // In the units the value was typed in.
      const Error err(ErrorKind::kNotKept, "ПЧ не принял значение параметра " + plan.Row->Code + ": записано " +
                      displayValue(*plan.Row, plan.Value) + ", прочитано " + displayValue(*plan.Row, *back));
      recorded(err.text());
      return err;
    }
  }
  recorded("ok");
  return w;
}

// A write the policy refused still counts as an attempt.
std::string keepRefusal(Config& c, Drive* d, std::uint16_t reg, std::uint16_t value, std::optional<Param> row,
                        const WriteOrigin& origin, const Error& err, RecordRun* run = nullptr) {
  const WritePlan plan = planWrite(c, d, reg, value, std::move(row));
  return recordAttempt(plan, recordOf(plan, origin), err.text(), run);
}

std::string binary(unsigned v, std::size_t minDigits) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + (v & 1)));
    v >>= 1;
  } while (v != 0);
  if (out.size() < minDigits) out.insert(0, minDigits - out.size(), '0');
  return out;
}

std::string hex4(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04X", v);
  return buf;
}

// A register value of the set-point in the units its field takes.
std::string setPointShown(std::uint16_t v, const FrequencyConf& f) {
  char buf[64];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v) / f.Step);
  return std::string(buf, r.ptr);
}

// Where the write policy lets a value go.
struct Allowed {
  std::uint16_t Target = 0;  // the address, with the EEPROM bit where it applies
  std::optional<Param> Row;  // the table row the address belongs to
};

// The write policy for one value by address: a parameter of the table must
// not be read-only and its value must lie within its limits; the frequency
// set-point must not exceed its descriptor's maximum, which a drive does not
// always hold to itself (150 % of the reference frequency would be taken).
// A refusal is logged and kept in the audit trail (in `run`'s batch when
// given); `note` gets what became of its record when it is not in the trail.
Result<Allowed> applyPolicy(Config& c, Drive* d, std::uint16_t address, std::uint16_t value,
                            const WriteOrigin& origin, std::string* note = nullptr, RecordRun* run = nullptr) {
  // A copy of the row, the set-point and the EEPROM state, so that neither
  // lock is held while the limits are read from the inverter.
  Result<Param> row = Error("");
  FrequencyConf freq;
  std::uint16_t bit;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    const DriveView view = viewOf(c, d);
    row = findParamByAddress(*view.Table, address);
    freq = view.Freq;
    bit = eepromBit(c, view.Type);
  }
  const auto refuse = [&](const Error& err, std::optional<Param> of) -> Result<Allowed> {
    logPrint(err);
    const std::string kept = keepRefusal(c, d, address, value, std::move(of), origin, err, run);
    if (note != nullptr) *note = kept;
    return err;
  };
  Allowed allowed;
  allowed.Target = address;
  if (!row) {
    if (freq.Step != 0 && address == freq.Address && value > freq.Max) {
      return refuse(Error(ErrorKind::kOutOfRange, "задание частоты " + setPointShown(value, freq) + " (" +
                                                      std::to_string(value) + ") больше доступного максимума " +
                                                      setPointShown(freq.Max, freq) + " (" + std::to_string(freq.Max) +
                                                      ")"),
                    std::nullopt);
    }
    return allowed;
  }
  if (isReadOnly(*row)) {
    return refuse(Error(ErrorKind::kReadOnly, "параметр " + row->Code + " только для чтения"), *row);
  }
  Param asked = *row;
  asked.Value = value;
  if (Error err = checkValue(c, asked, d)) return refuse(err, *row);
  allowed.Target = static_cast<std::uint16_t>(address | bit);
  allowed.Row = std::move(*row);
  return allowed;
}

}  // namespace

Result<std::vector<std::uint8_t>> writeReg(Config& c, std::uint16_t reg, std::uint16_t value,
                                           const WriteOrigin& origin) {
  return performWrite(c, planWrite(c, nullptr, reg, value), origin);
}

Error writeRegChecked(Config& c, std::uint16_t address, std::uint16_t value, const WriteOrigin& origin,
                      std::vector<std::uint8_t>* stored, std::string* auditNote, Drive* drive) {
  std::string ignored;
  std::string& note = auditNote != nullptr ? *auditNote : ignored;
  note.clear();
  Result<Allowed> allowed = applyPolicy(c, drive, address, value, origin, &note);
  if (!allowed) return allowed.error();
  const std::uint16_t target = allowed->Target;
  logPrint("запись в регистр: " + std::to_string(target) + " <- " + std::to_string(value) + " (hex: " + hex4(target) +
           " <- " + hex4(value) + ", bin: " + binary(target, 1) + " <- " + binary(value, 4) + ")");
  Result<std::vector<std::uint8_t>> w =
      performWrite(c, planWrite(c, drive, target, value, std::move(allowed->Row)), origin, nullptr, &note);
  if (!w) return w.error();
  if (stored != nullptr) *stored = *w;
  return Error();
}

std::string writeAnswer(const Error& err, const std::string& auditNote) {
  std::string answer = err ? err.text() : "ok";
  if (!auditNote.empty()) answer += "\n" + auditNote;
  return answer;
}

std::string writeParams(Config& c, const WriteOrigin& origin, Drive* drive) {
  logPrint("запись регистров в ПЧ");
  std::string answer;
  // The table as it stands now, written whole: a model switched meanwhile
  // must not slip its rows (values never read from this drive) into the
  // write, nor the EEPROM bit of one model onto the registers of another.
  std::vector<Param> table;
  std::uint16_t bit;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    const DriveView view = viewOf(c, drive);
    table = *view.Table;
    bit = eepromBit(c, view.Type);
  }
  RecordRun run;
  const auto withNote = [&run](std::string text) {
    const std::string note = run.finish();
    return note.empty() ? text : text + "\n" + note;
  };
  OperationProgress::Scope work = c.Work.begin("write", static_cast<std::int64_t>(table.size()));
  std::int64_t done = 0, errors = 0;
  for (const Param& p : table) {
    if (work.cancelled()) {
      const std::string text = "запись отменена: записано " + std::to_string(done) + " из " + std::to_string(table.size());
      logPrint(text);
      return withNote(answer + text);
    }
    work.step(++done, errors);
    if (isReadOnly(p)) continue;
    const auto target = static_cast<std::uint16_t>(p.Address | bit);
    if (Error err = checkValue(c, p, drive)) {
      logPrint(err);
      answer += err.text();
      keepRefusal(c, drive, target, p.Value, p, origin, err, &run);
      ++errors;
      continue;
    }
    Result<std::vector<std::uint8_t>> w = performWrite(c, planWrite(c, drive, target, p.Value, p), origin, &run);
    if (!w) {
      ++errors;
      logLine("ошибка записи в параметр " + p.Code + " по адресу " + std::to_string(target) + ": " + bytesText({}) +
              " " + w.error().text());
    }
  }
  return withNote(answer + "ok");
}

Error writeRegs(Config& c, const std::vector<std::vector<std::string>>& records, const WriteOrigin& origin,
                bool checked) {
  bool failed = false;
  // Its records are kept before it returns; the trail logs where they went.
  RecordRun run;
  OperationProgress::Scope work = c.Work.begin("import", static_cast<std::int64_t>(records.size()));
  std::int64_t done = 0, errors = 0;
  for (const std::vector<std::string>& r : records) {
    if (work.cancelled()) {
      const std::string text = "запись отменена: записано " + std::to_string(done) + " из " + std::to_string(records.size());
      logPrint(text);
      return Error(text);
    }
    work.step(++done, errors);
    if (r.size() < 3) {  // a row of another file layout: nothing to write
      logPrint("ошибка в адресе регистра:", r.empty() ? "" : r[0], "запись короче трёх полей");
      failed = true;
      continue;
    }
    const IntParse address = parseDecimal(r[1], 32);
    if (address.Status != IntParse::kOk) {
      logPrint("ошибка в адресе регистра:", r[0], parseErrorText(r[1], address));
      failed = true;
      continue;
    }
    const IntParse value = parseDecimal(r[2], 32);
    if (value.Status != IntParse::kOk) {
      logPrint("ошибка в значении регистра:", r[0], parseErrorText(r[2], value));
      failed = true;
      continue;
    }
    const auto reg = static_cast<std::uint16_t>(address.Value);
    const auto v = static_cast<std::uint16_t>(value.Value);
    std::optional<Param> row;
    std::uint16_t target = reg;
    if (checked) {
      Result<Allowed> allowed = applyPolicy(c, nullptr, reg, v, origin, nullptr, &run);
      if (!allowed) {  // logged and kept in the trail: the row is passed over
        failed = true;
        ++errors;
        continue;
      }
      target = allowed->Target;
      row = std::move(allowed->Row);
    }
    Result<std::vector<std::uint8_t>> w = performWrite(c, planWrite(c, nullptr, target, v, std::move(row)), origin, &run);
    if (!w) {
      logPrint("ошибка записи в регистр:", address.Value, bytesText({}), w.error());
      failed = true;
      ++errors;
    }
  }
  if (failed) return Error("во время записи возникала ошибка");
  return Error();
}

std::string refuseWrite(Config& c, const RefusedWrite& w, const WriteOrigin& origin) {
  logPrint(w.Reason);
  AuditRecord r;
  std::shared_ptr<AuditTrail> trail;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    trail = c.Audit;
    const DriveView view = viewOf(c, w.Target);
    r.Drive = view.Name;
    r.Model = view.Type;
    r.SlaveId = view.SlaveId;
    // A register of the table names its parameter and the value known before.
    if (w.Address && !w.Code && *w.Address >= 0 && *w.Address <= 0xFFFF) {
      if (Result<Param> row = findParamByAddress(*view.Table, static_cast<std::uint16_t>(*w.Address))) {
        r.Code = row->Code;
        if (row->Known_) r.Before = row->Value;
      }
    }
  }
  r.Time = rfc3339Local(std::chrono::system_clock::now());
  r.Source = origin.Source;
  r.User = origin.User;
  r.Remote = origin.Remote;
  r.Address = w.Address.value_or(0);
  r.Written = w.Value;
  if (w.Code) r.Code = w.Code;
  r.Result = w.Reason.text();
  const std::string note = trail ? trail->record(std::move(r)).Note : "";
  return writeAnswer(w.Reason, note);
}
