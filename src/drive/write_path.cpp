#include "drive/write_path.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/globals.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_text.h"
#include "catalogue/value_rules.h"
#include "config/config.h"
#include "drive/audit_trail.h"
#include "drive/emulation.h"
#include "drive/registers.h"
#include "drive/table.h"
#include "drive/value_check.h"
#include "link/modbus_master.h"

namespace {

constexpr std::uint16_t kEepromBit = 0x8000;

// The model takes the EEPROM bit on its write addresses. REQUIRES: Mu.
bool takesEeprom(const Config& c) {
  if (!c.EepromTypeOpts) return false;
  const auto& models = *c.EepromTypeOpts;
  return std::find(models.begin(), models.end(), c.Type) != models.end();
}

// The EEPROM bit for writes, when it is on and the model takes it. REQUIRES: Mu.
std::uint16_t eepromBit(const Config& c) { return c.EepromEnabled && takesEeprom(c) ? kEepromBit : 0; }

// What a write is aimed at, taken from the record under Mu before anything
// goes on the line.
struct WritePlan {
  std::uint16_t Register = 0;  // as sent, EEPROM bit included
  std::uint16_t Value = 0;
  std::optional<Param> Row;    // the table row the register belongs to
  bool ReadBack = false;
  std::string Model;
  std::int64_t SlaveId = 0;
  std::shared_ptr<AuditTrail> Audit;
};

// REQUIRES: Mu. `row` is the row the caller has already chosen, when it has.
WritePlan planWrite(const Config& c, std::uint16_t reg, std::uint16_t value, std::optional<Param> row) {
  WritePlan plan;
  plan.Register = reg;
  plan.Value = value;
  if (!row) {
    Result<Param> found = getParamByAddress(c, reg);
    // An address with the EEPROM bit names the parameter without it.
    if (!found && (reg & kEepromBit) != 0 && takesEeprom(c)) {
      found = getParamByAddress(c, static_cast<std::uint16_t>(reg & ~kEepromBit));
    }
    if (found) row = std::move(*found);
  }
  plan.Row = std::move(row);
  plan.ReadBack = plan.Row && !c.Emulate && plan.Row->Address != c.Operations.Address &&
                  plan.Row->Address != c.FreqConf.Address;
  plan.Model = c.Type;
  plan.SlaveId = c.Mb.SlaveID;
  plan.Audit = c.Audit;
  return plan;
}

WritePlan planWrite(Config& c, std::uint16_t reg, std::uint16_t value, std::optional<Param> row = std::nullopt) {
  std::lock_guard<std::mutex> lock(c.Mu);
  return planWrite(static_cast<const Config&>(c), reg, value, std::move(row));
}

std::vector<std::uint8_t> valueBytes(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)};
}

// The write transaction itself, under the bus lock: the only place that
// sends function code 6.
Result<std::vector<std::uint8_t>> transactWrite(Config& c, std::uint16_t reg, std::uint16_t value) {
  std::lock_guard<FairMutex> bus(mu);
  if (c.Emulate) {
    std::this_thread::sleep_for(kEmulatedTransaction);
    return valueBytes(value);
  }
  if (!c.LineTaken_.empty()) return Error(ErrorKind::kLineTaken, c.LineTaken_);
  if (!c.Connected || !c.Client) return Error(ErrorKind::kNotConnected, "not connected");
  modbus::WriteReply r = c.Client->writeSingleRegister(reg, value);
  // The inverter may store another value than asked (a limit of its own):
  // what it reports is the answer, not a fault.
  if (r.Err && !r.OtherValue) return r.Err;
  return r.Value;
}

AuditRecord recordOf(const WritePlan& plan, const WriteOrigin& origin) {
  AuditRecord r;
  r.Time = rfc3339Local(std::chrono::system_clock::now());
  r.Source = origin.Source;
  r.User = origin.User;
  r.Remote = origin.Remote;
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

void recordAttempt(const WritePlan& plan, AuditRecord r, const std::string& result) {
  r.Result = result;
  if (plan.Audit) plan.Audit->record(std::move(r));
}

// The table row written now holds what the drive holds (a model switched
// meanwhile has another table: nothing to update there).
void storeInTable(Config& c, const Param& row, std::optional<std::uint16_t> value) {
  std::lock_guard<std::mutex> lock(c.Mu);
  for (Param& p : c.Params) {
    if (p.Code == row.Code && p.Address == row.Address) {
      if (value) p.Value = *value;
      p.Known_ = value.has_value();
      return;
    }
  }
}

Result<std::vector<std::uint8_t>> performWrite(Config& c, const WritePlan& plan, const WriteOrigin& origin) {
  AuditRecord rec = recordOf(plan, origin);
  Result<std::vector<std::uint8_t>> w = transactWrite(c, plan.Register, plan.Value);
  if (!w) {
    // Sent and unanswered, the value may or may not have been taken.
    if (plan.Row && !w.error().is(ErrorKind::kNotConnected)) storeInTable(c, *plan.Row, std::nullopt);
    recordAttempt(plan, std::move(rec), w.error().text());
    return w;
  }
  if (plan.ReadBack) {
    Result<std::uint16_t> back = readReg(c, plan.Row->Address);
    if (!back) {
      storeInTable(c, *plan.Row, std::nullopt);
      const Error err("не удалось проверить запись параметра " + plan.Row->Code + ": " + back.error().text());
      recordAttempt(plan, std::move(rec), err.text());
      return err;
    }
    rec.Readback = *back;
    storeInTable(c, *plan.Row, *back);
    if (*back != plan.Value) {
      const Error err("ПЧ не принял значение параметра " + plan.Row->Code + ": записано " +
                      std::to_string(plan.Value) + ", прочитано " + std::to_string(*back));
      recordAttempt(plan, std::move(rec), err.text());
      return err;
    }
  }
  recordAttempt(plan, std::move(rec), "ok");
  return w;
}

// A write the policy refused still counts as an attempt.
void keepRefusal(Config& c, std::uint16_t reg, std::uint16_t value, const Param& row, const WriteOrigin& origin,
                 const Error& err) {
  const WritePlan plan = planWrite(c, reg, value, row);
  recordAttempt(plan, recordOf(plan, origin), err.text());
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

}  // namespace

Result<std::vector<std::uint8_t>> writeReg(Config& c, std::uint16_t reg, std::uint16_t value,
                                           const WriteOrigin& origin) {
  return performWrite(c, planWrite(c, reg, value), origin);
}

Error writeRegChecked(Config& c, std::uint16_t address, std::uint16_t value, const WriteOrigin& origin) {
  // A copy of the row and the EEPROM state, so that neither lock is held
  // while the limits are read from the inverter or the register is written.
  Result<Param> row = Error("");
  std::uint16_t bit;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    row = getParamByAddress(c, address);
    bit = eepromBit(c);
  }
  std::uint16_t target = address;
  if (row) {
    if (isReadOnly(*row)) {
      const Error err("параметр " + row->Code + " только для чтения");
      logPrint(err);
      keepRefusal(c, address, value, *row, origin, err);
      return err;
    }
    Param asked = *row;
    asked.Value = value;
    if (Error err = checkValue(c, asked)) {
      logPrint(err);
      keepRefusal(c, address, value, *row, origin, err);
      return err;
    }
    target = static_cast<std::uint16_t>(address | bit);
  }
  logPrint("запись в регистр: " + std::to_string(target) + " <- " + std::to_string(value) + " (hex: " + hex4(target) +
           " <- " + hex4(value) + ", bin: " + binary(target, 1) + " <- " + binary(value, 4) + ")");
  std::optional<Param> chosen;
  if (row) chosen = std::move(*row);
  Result<std::vector<std::uint8_t>> w = performWrite(c, planWrite(c, target, value, std::move(chosen)), origin);
  return w ? Error() : w.error();
}

std::string writeParams(Config& c, const WriteOrigin& origin) {
  logPrint("запись регистров в ПЧ");
  std::string answer;
  // The table as it stands now, written whole: a model switched meanwhile
  // must not slip its rows (values never read from this drive) into the
  // write, nor the EEPROM bit of one model onto the registers of another.
  std::vector<Param> table;
  std::uint16_t bit;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    table = c.Params;
    bit = eepromBit(c);
  }
  OperationProgress::Scope work = c.Work.begin("write", static_cast<std::int64_t>(table.size()));
  std::int64_t done = 0, errors = 0;
  for (const Param& p : table) {
    if (work.cancelled()) {
      const std::string text = "запись отменена: записано " + std::to_string(done) + " из " + std::to_string(table.size());
      logPrint(text);
      return answer + text;
    }
    work.step(++done, errors);
    if (isReadOnly(p)) continue;
    const auto target = static_cast<std::uint16_t>(p.Address | bit);
    if (Error err = checkValue(c, p)) {
      logPrint(err);
      answer += err.text();
      keepRefusal(c, target, p.Value, p, origin, err);
      ++errors;
      continue;
    }
    Result<std::vector<std::uint8_t>> w = performWrite(c, planWrite(c, target, p.Value, p), origin);
    if (!w) {
      ++errors;
      logLine("ошибка записи в параметр " + p.Code + " по адресу " + std::to_string(target) + ": " + bytesText({}) +
              " " + w.error().text());
    }
  }
  return answer + "ok";
}

Error writeRegs(Config& c, const std::vector<std::vector<std::string>>& records, const WriteOrigin& origin) {
  bool failed = false;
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
    Result<std::vector<std::uint8_t>> w =
        writeReg(c, static_cast<std::uint16_t>(address.Value), static_cast<std::uint16_t>(value.Value), origin);
    if (!w) {
      logPrint("ошибка записи в регистр:", address.Value, bytesText({}), w.error());
      failed = true;
      ++errors;
    }
  }
  if (failed) return Error("во время записи возникала ошибка");
  return Error();
}
