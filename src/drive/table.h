// The current model's parameter table in the record: loading it through the
// record's data files and separator, and looking rows up. The table lives in
// Config::Params, guarded by Mu.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalogue/param.h"

struct Config;
class Drive;

// Reads a parameter-table file through readFile with the record's separator
// into a new table; the record is not changed.
Result<std::vector<Param>> readParamsCSV(const Config& c, const std::string& filename);

// Loads a parameter-table file into c.Params; on failure the previous table
// stays. REQUIRES: Mu held, or no other task running.
Error loadParamsCSV(Config& c, const std::string& filename);

// Copies of the first row with that code (compared after full Unicode
// lower-casing) or that address. REQUIRES: Mu held, or no other task running.
Result<Param> getParamByCode(const Config& c, std::string_view code);
Result<Param> getParamByAddress(const Config& c, std::uint16_t address);

// The first row with exactly that code (byte for byte), or null. REQUIRES:
// Mu held, or no other task running.
Param* rowByCode(Config& c, const std::string& code);
Param* rowByCode(std::vector<Param>& table, const std::string& code);

// Stores a value into the first row with exactly that code. REQUIRES: Mu
// held, or no other task running.
Error setParamValueByCode(Config& c, const std::string& code, std::uint16_t value);
Error setParamValueByCode(std::vector<Param>& table, const std::string& code, std::uint16_t value);

// The parameter-table file of the current model ("" when the catalogue has
// none). Takes Mu.
std::string tableFileName(Config& c);

// Puts the values of register-table records (code, address, value) into the
// table by code, loading the current model's table first when none is
// loaded; unknown codes pass quietly, and the values are not the drive's
// until read. A value that is no number stops the import with its parse
// error (*badValue set); a table that cannot be loaded stops it with its own
// error. `drive` is the drive whose table takes them (null: the current
// one). Takes Mu for the whole import.
Error importValues(Config& c, const std::vector<std::vector<std::string>>& records, bool* badValue,
                   Drive* drive = nullptr);
