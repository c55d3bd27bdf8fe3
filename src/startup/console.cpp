#include "startup/console.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "drive/audit_trail.h"
#include "drive/history_store.h"
#include "drive/bus_scan.h"
#include "drive/doctor.h"
#include "drive/param_sets.h"
#include "base/table_text.h"
#include "drive/registers.h"
#include "drive/station.h"
#include "drive/restore.h"
#include "drive/write_path.h"
#include "startup/progress_bar.h"
#include "tables/register_file.h"

namespace {

void readWholeTable(Config& c, const Flags& flags) {
  logPrint("чтение параметров ПЧ, подождите");
  if (flags.Snapshot.empty()) {
    if (Error err = readParams(c)) logFatal(err);
    return;
  }
  std::int64_t id = 0;
  if (Error err = readTable(c, flags.Snapshot, &id)) logFatal(err);
  logPrint("снимок сохранён: " + std::to_string(id) + " " + flags.Snapshot);
}

// Every drive's table in turn, each made current for its read; the drive
// current before is current again after.
void readEveryTable(Config& c, const Flags& flags) {
  Station& station = stationOf(c);
  const std::shared_ptr<Drive> was = station.current();
  const std::vector<std::shared_ptr<Drive>> drives = station.drives();
  for (std::size_t i = 0; i < drives.size(); ++i) {
    const Drive& d = *drives[i];
    logPrint("привод " + std::to_string(i + 1) + " из " + std::to_string(drives.size()) + ": " + d.name() + " (" +
             d.type() + ", адрес " + std::to_string(d.slaveId()) + ")");
    if (Error err = station.makeCurrent(d.name())) logFatal(err);
    readWholeTable(c, flags);
  }
  if (was) {
    if (Error err = station.makeCurrent(was->name())) logFatal(err);
  }
}

std::string wordText(const std::optional<StateWord>& w) {
  if (!w) return "";
  std::string out;
  for (const std::string& t : w->Texts) {
    if (t.empty()) continue;
    out += (out.empty() ? "" : ", ") + t;
  }
  return out;
}

// Every drive asked once; false when one of them did not answer.
bool printDrives(Config& c) {
  Station& station = stationOf(c);
  station.pollRound(LinePriority::kInteractive);
  const std::shared_ptr<Drive> current = station.current();
  std::vector<std::vector<std::string>> rows = {{"", "Привод", "Адрес", "Модель", "Связь", "Статус", "Авария"}};
  bool all = true;
  for (const std::shared_ptr<Drive>& d : station.drives()) {
    const DrivePoll p = d->lastPoll();
    all = all && p.Answering;
    rows.push_back({d == current ? "*" : "", d->name(), std::to_string(d->slaveId()), d->type(),
                    p.Answering ? "есть" : "нет: " + p.Error, p.Answering ? wordText(p.Status) : "",
                    p.Answering ? wordText(p.Fault) : ""});
  }
  writeStdout(alignedTable(rows));
  return all;
}

// The set a console option names: "factory", "snapshot:ID", "drive:NAME"
// or a register-table file. Another drive's table is read first: a run of
// its own has read nothing of it (a drive cloned onto the current one is
// "-drive NEW -restore drive:OLD").
Result<ParamSet> namedOrFileSet(Config& c, const std::string& spec) {
  if (spec == "factory" || spec.rfind("snapshot:", 0) == 0) return namedSet(c, spec);
  constexpr std::string_view kDrivePrefix = "drive:";
  if (spec.rfind(kDrivePrefix, 0) == 0) {
    Station& station = stationOf(c);
    Result<std::shared_ptr<Drive>> d = station.find(spec.substr(kDrivePrefix.size()));
    if (!d) return d.error();
    if (*d != station.current()) {
      logPrint("чтение таблицы привода " + (*d)->name());
      if (Error err = readParams(c, nullptr, d->get())) return err;
    }
    return namedSet(c, spec);
  }
  Result<Rows> rows = loadRegisterSet(spec);
  if (!rows) return rows.error();
  return fileSet(c, *rows, spec);
}

void compareWith(Config& c, const Flags& flags) {
  if (!flags.ReadRegs && flags.Snapshot.empty()) {
    logFatal("перед сравнением нужно считать содержимое регистров. Для этого укажите параметр командной строки: "
             "'-readregs'");
  }
  logPrint("сравнение таблицы ПЧ с набором:", flags.Compare);
  Result<ParamSet> drive = namedSet(c, "drive");
  if (!drive) logFatal("ошибка сравнения:", drive.error());
  Result<ParamSet> other = namedOrFileSet(c, flags.Compare);
  if (!other) logFatal("ошибка сравнения:", other.error());
  writeStdout(comparisonText(compareSets(c, *drive, *other)));
}

void restoreFrom(Config& c, const Flags& flags) {
  logPrint("восстановление параметров из набора:", flags.Restore);
  Result<ParamSet> target = namedOrFileSet(c, flags.Restore);
  if (!target) logFatal("ошибка восстановления:", target.error());
  Result<RestorePlan> plan = planRestore(c, *target);
  if (!plan) logFatal("ошибка восстановления:", plan.error());
  writeStdout(planText(*plan));
  if (flags.DryRun) {
    logPrint("пробный запуск: в ПЧ ничего не записано");
    return;
  }
  Result<RestoreSummary> summary = runRestore(c, *plan, WriteOrigin{});
  if (!summary) logFatal("ошибка восстановления:", summary.error());
  writeStdout(summaryText(*summary) + "\n");
}

void printTable(Config& c) {
  logPrint("таблица параметров");
  Json table;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    if (c.Params.empty()) return;
    table = toJson(c.Params);
  }
  pprint(table);
}

void importFile(Config& c, const Flags& flags) {
  logPrint("чтение таблицы регистров из файла:", flags.Import);
  Result<Rows> rows = loadRegsCSV(flags.Import);
  if (!rows) logFatal("ошибка чтения", rows.error());
  logPrint("запись в ПЧ. Подождите");
  if (Error err = writeRegs(c, *rows, WriteOrigin{}, flags.Checked)) logPrint("ошибка записи в ПЧ", err);
  if (flags.Web) {
    // The web panel starts with the values now in the inverter.
    logPrint("обновление информации о содержимом регистров ПЧ. Подождите");
    if (Error err = readParams(c)) logFatal(err);
  }
}

void exportFile(Config& c, const Flags& flags) {
  bool noTable;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    noTable = c.Params.empty();
  }
  if (noTable || !flags.ReadRegs) {
    logFatal(
        "перед экспортом нужно считать содержимое регистров. Для этого укажите параметр командной строки: "
        "'-readregs'");
  }
  logPrint("сохранение таблицы регистров в файл:", flags.Export);
  std::vector<std::string> unread;
  if (Error err = saveParamsCSV(c, flags.Export, &unread)) logPrint(err);
  // The file holds what was read; a backup that lacks rows is no backup to
  // rely on, and a script must see it from the exit status.
  if (!unread.empty()) logFatal("файл экспорта неполон:", flags.Export);
}

// A number of the "-writereg" argument; a text that is none ends the run.
std::int64_t argumentNumber(const std::string& text, const std::string& arg) {
  const IntParse p = parseDecimal(text, 32);
  if (p.Status != IntParse::kOk) {
    logPrint(parseErrorText(text, p), arg);
    logFatal("неверный аргумент: ", p.Value, arg);
  }
  return p.Value;
}

// A register tool: the value goes to the register as it is, unless the run
// asks for the table's rules (-checked).
void writeOneRegister(Config& c, const std::string& arg, bool checked) {
  logPrint("запись в регистр", arg);
  const std::vector<std::string> parts = splitString(arg, "<-");
  if (parts.size() < 2) logFatal("неверный аргумент: " + arg);
  const auto address = static_cast<std::uint16_t>(argumentNumber(parts[0], arg));
  const auto value = static_cast<std::uint16_t>(argumentNumber(parts[1], arg));
  std::vector<std::uint8_t> stored;
  Error err;
  if (checked) {
    err = writeRegChecked(c, address, value, WriteOrigin{}, &stored);
  } else if (Result<std::vector<std::uint8_t>> r = writeReg(c, address, value)) {
    stored = *r;
  } else {
    err = r.error();
  }
  if (err) logPrint("ошибка при записи:", err);
  logPrint("результат записи:", bytesText(stored));
}

// The newest records of the audit trail as an aligned table on standard
// output, values in the display units of the current model's table.
void printAudit(Config& c, std::int32_t count) {
  logPrint("журнал записи в ПЧ, последние записи:", count);
  if (!c.Audit) return;
  Result<std::vector<AuditRecord>> records = c.Audit->newest(static_cast<std::size_t>(count));
  if (!records) {
    logPrint(records.error());
    return;
  }
  writeStdout(auditTable(*records, auditView(c)));
}

// The newest fault records as an aligned table on standard output.
void printFaults(Config& c, std::int32_t count) {
  logPrint("история аварий, последние записи:", count);
  if (!c.Records) return;
  Result<std::vector<HistoryEntry>> records = c.Records->list(kFaultKind, "", count);
  if (!records) {
    logPrint(records.error());
    return;
  }
  std::vector<std::vector<std::string>> table = {{"N", "время", "привод", "ID", "модель", "код", "авария", "сброшена"}};
  for (const HistoryEntry& e : *records) {
    table.push_back({std::to_string(e.Id), e.Time, e.Drive, std::to_string(e.SlaveId), e.Model,
                     e.FaultCode ? std::to_string(*e.FaultCode) : "-", e.Fault.empty() ? "-" : e.Fault,
                     e.Cleared.value_or("-")});
  }
  writeStdout(alignedTable(table));
}

Error readOneRegister(Config& c, const Flags& flags) {
  const auto address = static_cast<std::uint16_t>(flags.ReadReg);
  logPrint("чтение регистра:", address);
  writeStdout("содержимое регистра: \n");
  for (std::int32_t i = 0; i < flags.ReadRegNum; ++i) {
    Result<std::uint16_t> v = readReg(c, address);
    if (!v) {
      logPrint(v.error());
      return v.error();
    }
    writeStdout(std::to_string(*v) + " ");
    if (flags.ReadRegPeriod > 0) std::this_thread::sleep_for(std::chrono::milliseconds(flags.ReadRegPeriod));
  }
  writeStdout("\n");
  return Error();
}

// False when a check failed.
bool diagnoseLink(Config& c) {
  logPrint("диагностика связи");
  const std::vector<DoctorCheck> checks = runDoctor(c);
  writeStdout(doctorText(checks));
  return std::none_of(checks.begin(), checks.end(),
                      [](const DoctorCheck& ch) { return ch.Level == CheckLevel::kFail; });
}

// False when no drive was found.
bool scanLine(Config& c) {
  logPrint("поиск устройств на линии, подождите");
  Result<ScanResult> r = scanBus(c);
  if (!r) {
    logPrint("ошибка поиска устройств:", r.error());
    return false;
  }
  writeStdout(scanText(*r));
  return !r->Found.empty();
}

}  // namespace

ConsoleOutcome runConsoleOperations(Config& c, const Flags& flags) {
  const ConsoleProgress bar(c.Work);
  ConsoleOutcome out;
  // A failed diagnosis does not stop the run: a scan is what one runs after
  // the doctor finds no drive.
  if (flags.Doctor && !diagnoseLink(c)) out.DiagnosisFailed = true;
  if (flags.Scan && !scanLine(c)) out.DiagnosisFailed = true;
  if (flags.Drives && !printDrives(c)) out.DiagnosisFailed = true;
  if (flags.Import.empty() && (flags.ReadRegs || !flags.Snapshot.empty())) {
    if (flags.AllDrives) {
      readEveryTable(c, flags);
    } else {
      readWholeTable(c, flags);
    }
  }
  if (flags.ShowRegs) printTable(c);
  if (!flags.Import.empty() && !flags.Export.empty()) {
    logFatal("невозможно одновременно записывать и читать из ПЧ. Укажите только одну из опций");
  }
  if (!flags.Import.empty()) importFile(c, flags);
  if (!flags.Export.empty()) exportFile(c, flags);
  if (!flags.Compare.empty()) compareWith(c, flags);
  if (!flags.Restore.empty()) restoreFrom(c, flags);
  if (!flags.WriteReg.empty()) writeOneRegister(c, flags.WriteReg, flags.Checked);
  if (flags.ReadReg != -1) out.ReadFailure = readOneRegister(c, flags);
  if (flags.Audit > 0) printAudit(c, flags.Audit);
  if (flags.Faults > 0) printFaults(c, flags.Faults);
  return out;
}
