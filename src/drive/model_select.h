// Selecting an inverter model: its parameter table and register descriptors.
#pragma once

#include <string>

#include "base/error.h"
#include "catalogue/descriptors.h"
#include "catalogue/param.h"

struct Config;

// Everything a model selection gives a drive, gathered before any of it is
// put in place, so that a failure half-way never leaves one model's table
// with another model's command codes.
struct DriveModel {
  std::string Type;
  std::vector<Param> Params;
  StatusReg StatReg;
  StatusRegBytes StatRegBytes;
  bool IsByteStatusReg = false;
  ErrorsReg ErrReg;
  WarningsReg WarnReg;
  bool IsWarnRegExists = false;
  std::vector<MonitorReg> MonRegs;
  Operations Ops;
  FrequencyConf FreqConf;
  ExcludeExportParams ExclExportParams;
};

// The descriptor loaders: each empties its target, reads the file through
// readFile and decodes it. Read and decoding errors are returned unchanged.
Error loadStatRegDesc(const Config& c, StatusReg* target, const std::string& file);
Error loadStatRegDescBytes(const Config& c, StatusRegBytes* target, const std::string& file);
Error loadErrRegDesc(const Config& c, ErrorsReg* target, const std::string& file);
Error loadWarnRegDesc(const Config& c, WarningsReg* target, const std::string& file);
Error loadMonitorDesc(const Config& c, std::vector<MonitorReg>* target, const std::string& file);
Error loadOperationsDesc(const Config& c, Operations* target, const std::string& file);
Error loadFreqDesc(const Config& c, FrequencyConf* target, const std::string& file);
Error loadExcludeExportParams(const Config& c, ExcludeExportParams* target, const std::string& file);

// Selects the model: loads its table and every descriptor, then puts all of
// them and the model name into the record at once, and into the current
// drive's entry of a list. On failure the record is left exactly as it was. REQUIRES: Mu held, or no other task running.
Error setInverterType(Config& c, const std::string& type);

// A model's table and descriptors read through the record's data files; the
// record is not changed. Takes no lock.
Result<DriveModel> loadModel(const Config& c, const std::string& type);

// Puts a model into the record as the current drive's, its table starting
// unread. REQUIRES: Mu held, or no other task running.
void putModel(Config& c, DriveModel m);
