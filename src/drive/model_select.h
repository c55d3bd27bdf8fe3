// Selecting an inverter model: its parameter table and register descriptors.
#pragma once

#include <string>

#include "base/error.h"
#include "catalogue/descriptors.h"

struct Config;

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
// them and the model name into the record at once. On failure the record is
// left exactly as it was. REQUIRES: Mu held, or no other task running.
Error setInverterType(Config& c, const std::string& type);
