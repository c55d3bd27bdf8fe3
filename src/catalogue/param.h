// One parameter of an inverter's parameter table.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

// Column positions of the table's twelve columns; the first ten are also the
// field positions of a parameter-table record.
inline constexpr int cCode = 0;
inline constexpr int cName = 1;
inline constexpr int cRange = 2;
inline constexpr int cDefault = 3;
inline constexpr int cProperty = 4;
inline constexpr int cUnit = 5;
inline constexpr int cDecimal = 6;
inline constexpr int cMin = 7;
inline constexpr int cMax = 8;
inline constexpr int cAddress = 9;
inline constexpr int cValue = 10;
inline constexpr int cGroup = 11;

// Fields every parameter-table record must have.
inline constexpr int COLCOUNT = 10;

struct Param {
  std::string Code;      // as the inverter names it; may hold Cyrillic letters
  std::string Name;
  std::string Range;     // description of the admissible values, never interpreted
  std::string Default;   // factory value as text
  std::string Property;  // "●" marks a read-only parameter
  std::string Unit;      // "NULL" where there is none
  std::int32_t Decimal = 0;  // display value = register value / 10^Decimal
  std::string Min;       // display units, or the code of another parameter
  std::string Max;
  std::uint16_t Address = 0;
  std::uint16_t Value = 0;   // last known register value
  std::string Group;     // description of the group row above it
  bool Known_ = false;   // Value is what the drive holds, as last read or written and read back

  // The twelve fields in column order joined by "<::>".
  std::string String() const;

  bool operator==(const Param&) const = default;
};

// The parameter as a JSON object with its twelve keys, in field order.
void write(JsonOut& o, const Param& p);
Json toJson(const Param& p);
