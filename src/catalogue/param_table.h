// The current model's parameter table: loading it from its CSV file and
// looking parameters up. The table lives in Config::Params, guarded by Mu.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalogue/param.h"

struct Config;

// Reads a parameter-table file through readFile into a new table; the record
// is not changed. Rows with a bad Decimal or Address are logged and skipped;
// a record with a field count other than the header's, a record with fewer
// than ten fields or a table without parameters is an error.
Result<std::vector<Param>> readParamsCSV(const Config& c, const std::string& filename);

// Loads a parameter-table file into c.Params; on failure the previous table
// stays. REQUIRES: Mu held, or no other task running.
Error loadParamsCSV(Config& c, const std::string& filename);

// The group description when the record (at least ten fields) is a group
// row, else empty.
std::string getGroupDesc(const std::vector<std::string>& record);

// Copies of the first parameter with that code (compared after full Unicode
// lower-casing) or that address. REQUIRES: Mu held, or no other task running.
Result<Param> getParamByCode(const Config& c, std::string_view code);
Result<Param> getParamByAddress(const Config& c, std::uint16_t address);
