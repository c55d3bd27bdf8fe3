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
#include "catalogue/param.h"

struct Config;

using Rows = std::vector<std::vector<std::string>>;

// Where an export goes: a file, or the answer to a web request.
using TextSink = std::function<Error(std::string_view)>;

// A table to export in place of the record's own (another drive's), with its
// model's exclusion list.
struct ExportedTable {
  std::vector<Param> Rows;
  std::string Excluded;
};

// Writes the current table's register-table file to `out` (`other`'s when
// given); a limited export
// leaves out the codes of the model's exclusion list. A row whose value is
// not known to be the drive's (not reached by the last read, its read failed,
// imported, or no read yet) is left out too, never written with a value the
// drive may not hold: its code goes into *unread (when given) and the log
// names them all. Takes Mu to read the table. A failed write gives
// "ошибка записи CSV: %v", also logged.
Error exportParamsCSV(Config& c, const TextSink& out, bool isLimit, std::vector<std::string>* unread = nullptr,
                      const ExportedTable* other = nullptr);

// Full export into the named file, created or truncated; *unread as for
// exportParamsCSV.
Error saveParamsCSV(Config& c, const std::string& filename, std::vector<std::string>* unread = nullptr);

// The log line for the rows an export left out: how many, and their codes.
std::string unreadRowsText(const std::vector<std::string>& codes);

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
