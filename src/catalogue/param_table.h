// A parameter table: reading it from its CSV file and looking parameters up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalogue/param.h"

// Reads the content of a parameter-table file with the given separator into
// a new table. Rows with a bad Decimal or Address are logged and skipped; a
// record with a field count other than the header's, a record with fewer
// than ten fields or a table without parameters ("пустая таблица: FILE") is
// an error.
Result<std::vector<Param>> parseParamsCSV(std::string_view content, char separator, const std::string& filename);

// The group description when the record (at least ten fields) is a group
// row, else empty.
std::string getGroupDesc(const std::vector<std::string>& record);

// Copies of the first parameter with that code (compared after full Unicode
// lower-casing) or that address.
Result<Param> findParamByCode(const std::vector<Param>& params, std::string_view code);
Result<Param> findParamByAddress(const std::vector<Param>& params, std::uint16_t address);
