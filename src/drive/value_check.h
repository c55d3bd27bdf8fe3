// The limits of a parameter in register units, with a limit that names
// another parameter read from the drive, and the check of a value against
// them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"
#include "catalogue/param.h"

struct Config;
class Drive;

// One limit in register units; a reference limit is the other parameter's
// current register value, read from the drive `d` (the current one when
// null), unscaled. Must be called with neither Mu nor the bus lock held.
Result<std::int64_t> getRangeValue(Config& c, const Param& p, const std::string& limit, Drive* d = nullptr);

// Both limits in register units; Max is not looked at when Min fails.
Result<std::pair<std::int64_t, std::int64_t>> getRange(Config& c, const Param& p, Drive* d = nullptr);

// Checks p.Value (signed when the lower limit is negative) against the limits.
Error checkValue(Config& c, const Param& p, Drive* d = nullptr);
