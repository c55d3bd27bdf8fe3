/*
 * Gathers a drive model's parameter table and register descriptors into a DriveModel and can then
 * put them into the record. collect walks the record's per-type file maps in a fixed order: the
 * parameter CSV first, then each descriptor file through loadDescriptor, which empties the target,
 * reads the file with readFile, parses it as JSON and decodes it. setInverterType and loadModel
 * both fill a whole DriveModel before anything reaches the record. Only setInverterType then hands
 * it to putModel, which moves every field into the record and resets the table's read state, and
 * it also retypes the listed drive entries on the record's slave.
 */
#include "drive/model_select.h"

#include "base/log.h"
#include "drive/table.h"
#include "config/config.h"

namespace {

// The target is emptied first, so when the read, the parse or the decode fails it holds a default
// value rather than the previous file's contents.
template <class T>
Error loadDescriptor(const Config& c, T* target, const std::string& file) {
  *target = T{};
  Result<std::string> content = c.readFile(file);
  if (!content) return content.error();
  Result<Json> j = jsonParse(*content);
  if (!j) return j.error();
  return decode(*j, *target, "");
}

// Null when the map is absent or has no such type; otherwise a pointer into the map, valid while
// the map is unchanged.
const std::string* lookUp(const std::optional<TextMap>& opts, const std::string& type) {
  if (!opts) return nullptr;
  const auto it = opts->find(type);
  return it == opts->end() ? nullptr : &it->second;
}

// Stops at the first failure and returns it, leaving `m` partly filled; both callers then drop
// `m`, so the record is untouched.
Error collect(const Config& c, const std::string& type, DriveModel* m) {
  // Not checked for null here: both callers refuse a type missing from TypeOpts before calling
  // collect.
  logPrint("загрузка описания параметров ПЧ из файла:", *lookUp(c.TypeOpts, type));
  Result<std::vector<Param>> params = readParamsCSV(c, *lookUp(c.TypeOpts, type));
  if (!params) return params.error();
  m->Params = std::move(*params);

  const std::string* file = lookUp(c.StatRegOpts, type);
  if (file == nullptr) return Error("нет такого типа ПЧ в списке регистров статуса: " + type);
  logPrint("загрузка описания регистра статуса ПЧ из файла:", *file);
  logPrint("загрузка описания регистра статуса ПЧ в битовом формате");
  // A failure of the bit-form load is returned at once; the byte form is tried only when the bit
  // form loaded but gave no bits.
  if (Error err = loadStatRegDesc(c, &m->StatReg, *file)) return err;
  // StatRegBytes is replaced only on the byte-form path, so with a bit-form file it keeps whatever
  // the caller seeded into `m`.
  m->IsByteStatusReg = false;
  if (!m->StatReg.Bits || m->StatReg.Bits->empty()) {
    // A value-form file read as the bit form has no bits: read it again.
    logPrint("загрузка описания регистра статуса ПЧ в битовом формате: формат не подходит");
    logPrint("загрузка описания регистра статуса ПЧ в байтовом формате");
    if (Error err = loadStatRegDescBytes(c, &m->StatRegBytes, *file)) return err;
    m->IsByteStatusReg = true;
  }

  file = lookUp(c.ErrorsRegOpts, type);
  if (file == nullptr) return Error("нет такого типа ПЧ в списке регистров ошибки: " + type);
  logPrint("загрузка описания регистра ошибок ПЧ из файла:", *file);
  if (Error err = loadErrRegDesc(c, &m->ErrReg, *file)) return err;

  file = lookUp(c.WarningsRegOpts, type);
  // The warnings register is the only optional descriptor: a missing entry is not an error, and
  // WarnReg then keeps the caller's seed.
  m->IsWarnRegExists = file != nullptr;
  if (file != nullptr) {
    logPrint("загрузка описания регистра предупреждений ПЧ из файла:", *file);
    if (Error err = loadWarnRegDesc(c, &m->WarnReg, *file)) return err;
  }

  file = lookUp(c.MonitRegsOpts, type);
  if (file == nullptr) return Error("нет такого типа ПЧ в списке регистров для мониторинга: " + type);
  logPrint("загрузка описания регистров мониторинга ПЧ из файла:", *file);
  if (Error err = loadMonitorDesc(c, &m->MonRegs, *file)) return err;

  file = lookUp(c.OperationsOpts, type);
  if (file == nullptr) return Error("нет такого типа ПЧ в списке файлов команд: " + type);
  logPrint("загрузка описания команд ПЧ из файла:", *file);
  if (Error err = loadOperationsDesc(c, &m->Ops, *file)) return err;

  file = lookUp(c.FreqOpts, type);
  if (file == nullptr) return Error("нет такого типа ПЧ в списке файлов регистров частоты: " + type);
  logPrint("загрузка описания регистра частоты ПЧ из файла:", *file);
  if (Error err = loadFreqDesc(c, &m->FreqConf, *file)) return err;

  file = lookUp(c.ExcludeExportParamsOpts, type);
  if (file == nullptr) return Error("нет такого типа ПЧ в списке файлов ограниченного экспорта: " + type);
  logPrint("загрузка списка параметров, которые исключены из ограниченного экспорта ПЧ из файла:", *file);
  // The last loader's result is returned as it is; an empty Error here means every step succeeded.
  return loadExcludeExportParams(c, &m->ExclExportParams, *file);
}

}  // namespace

Error loadStatRegDesc(const Config& c, StatusReg* target, const std::string& file) {
  return loadDescriptor(c, target, file);
}
Error loadStatRegDescBytes(const Config& c, StatusRegBytes* target, const std::string& file) {
  return loadDescriptor(c, target, file);
}
Error loadErrRegDesc(const Config& c, ErrorsReg* target, const std::string& file) {
  return loadDescriptor(c, target, file);
}
Error loadWarnRegDesc(const Config& c, WarningsReg* target, const std::string& file) {
  return loadDescriptor(c, target, file);
}
Error loadMonitorDesc(const Config& c, std::vector<MonitorReg>* target, const std::string& file) {
  return loadDescriptor(c, target, file);
}
Error loadOperationsDesc(const Config& c, Operations* target, const std::string& file) {
  return loadDescriptor(c, target, file);
}
Error loadFreqDesc(const Config& c, FrequencyConf* target, const std::string& file) {
  return loadDescriptor(c, target, file);
}
Error loadExcludeExportParams(const Config& c, ExcludeExportParams* target, const std::string& file) {
  return loadDescriptor(c, target, file);
}

Error setInverterType(Config& c, const std::string& type) {
  if (lookUp(c.TypeOpts, type) == nullptr) return Error("нет такого типа ПЧ: " + type);
  logPrint("установка типа ПЧ:", type);

  // Records the new model leaves alone keep what an earlier selection put there.
  DriveModel m;
  // StatReg bytes and WarnReg are the two fields collect may leave untouched (bit-form status
  // register, no warnings entry), so these are seeded from the record.
  m.StatRegBytes = c.StatRegBytes;
  m.WarnReg = c.WarnReg;
  if (Error err = collect(c, type, &m)) return err;
  m.Type = type;
  putModel(c, std::move(m));
  // On a line of listed drives the model is the current drive's: its entry
  // takes it, so that the poller decodes the drive by it and the saved list
  // keeps it.
  if (c.Drives) {
    for (DriveEntry& e : *c.Drives) {
      // Every entry whose SlaveId equals the record's slave is retyped; with no such entry the
      // list is left unchanged.
      if (e.SlaveId == c.Mb.SlaveID) e.Type = type;
    }
  }
  return Error();
}

Result<DriveModel> loadModel(const Config& c, const std::string& type) {
  // Unlike setInverterType, nothing is seeded here, so a skipped byte-form status register or
  // warnings register stays default.
  if (lookUp(c.TypeOpts, type) == nullptr) return Error("нет такого типа ПЧ: " + type);
  DriveModel m;
  if (Error err = collect(c, type, &m)) return err;
  m.Type = type;
  return m;
}

void putModel(Config& c, DriveModel m) {
  const std::string type = m.Type;
  c.Type = type;
  c.Params = std::move(m.Params);
  // Resetting the read state marks the new table unread, so a "drive" set is refused and
  // tableMarks reports "none" until the table is read again.
  c.LastRead_ = TableReadState{};
  c.StatReg = std::move(m.StatReg);
  c.StatRegBytes = std::move(m.StatRegBytes);
  c.IsByteStatusReg = m.IsByteStatusReg;
  c.ErrReg = std::move(m.ErrReg);
  c.WarnReg = std::move(m.WarnReg);
  c.IsWarnRegExists = m.IsWarnRegExists;
  c.MonRegs = std::move(m.MonRegs);
  c.Operations = std::move(m.Ops);
  c.FreqConf = std::move(m.FreqConf);
  c.ExclExportParams = std::move(m.ExclExportParams);
}
