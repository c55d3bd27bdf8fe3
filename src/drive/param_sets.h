// Parameter sets of the current model and their comparison: the values the
// drive gave in its last table read, the factory values of the table, a
// snapshot, or a register-table file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

struct Config;

// One row of a set. A row the model's table does not have as written (an
// unknown code, an address that is not the code's, a second row for one
// address, a value that is no register value) carries the reason.
struct SetRow {
  std::string Code;
  std::uint16_t Address = 0;
  std::optional<std::uint16_t> Value;  // empty: no value (a failed read, no factory value)
  std::string Problem;
};

struct ParamSet {
  std::string Spec;  // as asked: "drive", "factory", "snapshot:7", a file name
  std::vector<SetRow> Rows;
};

// The set a name gives: "drive" (refused unless the last table read of the
// current model went over every row), "factory", "snapshot:ID" (refused when
// the snapshot is of another model), "drive:NAME" (the last complete read of
// that drive on the line, refused when it is of another model or there is
// none). Anything else is "неизвестный набор параметров: %s".
Result<ParamSet> namedSet(Config& c, const std::string& spec);

// The records of a register-table file (code, address, value) as a set of
// the current model, labelled `spec`. A file none of whose codes the model
// has is refused as a file of another model.
Result<ParamSet> fileSet(Config& c, const std::vector<std::vector<std::string>>& records, const std::string& spec);

// One row where the two sets differ, or that one of them lacks; the values
// as the user reads them, with decimals and unit.
struct DiffRow {
  std::string Code;
  std::string Name;
  std::uint16_t Address = 0;
  std::optional<std::string> A, B;
};

struct Comparison {
  std::string A, B;
  std::vector<DiffRow> Rows;  // in table order, rows of neither set's table last
  std::int64_t Same = 0, Differ = 0, OnlyA = 0, OnlyB = 0;
};

// Compares two sets row by row over the current model's table.
Comparison compareSets(Config& c, const ParamSet& a, const ParamSet& b);

// {"a","b","rows":[{"code","name","address","a","b"}],"same","differ","only_a","only_b"}
Json comparisonJson(const Comparison& cmp);

// The difference as an aligned table and a line of counts, for the console.
std::string comparisonText(const Comparison& cmp);

// What the panel marks on a value of the table: not known to be the drive's
// (not read yet, or not reached by the last read), and different from the
// factory value (empty where the table gives none).
struct ValueMark {
  std::string Code;
  std::uint16_t Address = 0;
  bool Known = false;
  std::optional<bool> DiffersFromFactory;
};

struct TableMarks {
  std::string Read;  // the last table read of this model: "none", "incomplete" or "complete"
  std::vector<ValueMark> Rows;  // in table order
};

TableMarks tableMarks(Config& c);
