// What may be written to a parameter: the read-only mark and the limits.
// Pure rules on the table's texts; reading a limit that names another
// parameter is the drive's business.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "catalogue/param.h"

// True when the parameter carries exactly the read-only mark "●".
bool isReadOnly(const Param& p);

// One limit of a parameter: a number in register units, or the code of
// another parameter whose current register value is the limit.
struct Limit {
  std::string Reference;  // the other parameter's code as written (trimmed); empty for a number
  std::int64_t Value = 0;
};

// Reads a limit text. A text that starts with "f" or "p" (after trimming and
// lower-casing) names another parameter; any other text is a decimal number
// in display units, shifted by Decimal on its digits, truncated and held to
// 32 bits. A text that is neither is "значение '%s' диапазона параметра %s не верно".
Result<Limit> parseLimit(const Param& p, const std::string& text);

// Checks p.Value (signed when the lower limit is negative) against limits in
// register units: the "меньше доступного минимума" and "больше доступного
// максимума" errors name the limit texts and their values.
Error checkRange(const Param& p, std::int64_t min, std::int64_t max);

// How many of a table's values known to be the drive's (Known_) lie outside
// their rows' limits. Only rows whose limits are both numbers are judged: a
// limit that names another parameter moves with that parameter's value,
// which may itself be the one that does not fit.
struct RangeTally {
  std::int64_t Judged = 0;
  std::int64_t Outside = 0;
};
RangeTally tallyRanges(const std::vector<Param>& rows);

// The decimal number `text` times 10^shift, truncated toward zero and held to
// the signed 32-bit range; false when text is no decimal number in the range
// of a 64-bit float.
bool shiftDecimal(const std::string& text, int shift, std::int64_t* out);

// A register value as the user reads it: signed when the lower limit is
// negative, divided by 10^Decimal on its digits, followed by the unit when
// the table gives one ("50.00 Гц", "-1.5", "7"). `point` is the decimal
// point: a spreadsheet on a Russian desktop takes "1.5" for a date and
// reads "1,5" as the number.
std::string displayValue(const Param& p, std::uint16_t v, char point = '.');
