// What may be written to a parameter: the read-only mark and the limits.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"
#include "catalogue/param.h"

struct Config;

// True when the parameter carries exactly the read-only mark "●".
bool isReadOnly(const Param& p);

// A limit text in register units. A text that starts with "f" or "p" (after
// trimming and lower-casing) names another parameter, whose register is read
// from the inverter; any other text is a decimal number in display units,
// shifted by Decimal on its digits, truncated and held to 32 bits.
// Must be called with neither Mu nor the bus lock held.
Result<std::int64_t> getRangeValue(Config& c, const Param& p, const std::string& limit);

// Both limits in register units; Max is not looked at when Min fails.
Result<std::pair<std::int64_t, std::int64_t>> getRange(Config& c, const Param& p);

// Checks p.Value (signed when the lower limit is negative) against the limits.
Error checkValue(Config& c, const Param& p);

// The decimal number `text` times 10^shift, truncated toward zero and held to
// the signed 32-bit range; false when text is no decimal number in the range
// of a 64-bit float.
bool shiftDecimal(const std::string& text, int shift, std::int64_t* out);
