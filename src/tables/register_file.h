// The register-table file, the exchange format for parameter values:
//
//   Code;Address;Value
//   P001;1;271
//
// ";" always separates, every line ends with a line feed, values are raw
// register values in decimal.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalogue/csv_reader.h"

struct Config;

using Rows = std::vector<std::vector<std::string>>;

// Where an export goes: a file, or the answer to a web request.
using TextSink = std::function<Error(std::string_view)>;

// Writes the current table's register-table file to `out`; a limited export
// leaves out the codes of the model's exclusion list. Takes Mu to read the
// table. A failed write gives "ошибка записи CSV: %v", also logged.
Error exportParamsCSV(Config& c, const TextSink& out, bool isLimit);

// Full export into the named file, created or truncated.
Error saveParamsCSV(Config& c, const std::string& filename);

// The rows after the header of a register-table file; a row with another
// field count than the header fails the whole read.
Result<Rows> convParamsCSV(std::string_view text);
Result<Rows> loadRegsCSV(const std::string& filename);

// Register-table files are kilobytes; a parameter set is refused above this.
inline constexpr std::size_t kMaxRegisterSetBytes = 8 * 1024 * 1024;

// A register-table file taken as a parameter set to compare or restore, read
// strictly: UTF-8 text (a UTF-16 or binary file is refused, not guessed at)
// with the header "Code;Address;Value" and at most kMaxRegisterSetBytes.
Result<Rows> parseRegisterSet(std::string_view text);

// The file at `filename` as a parameter set; its size is checked before it
// is read.
Result<Rows> loadRegisterSet(const std::string& filename);
