// A number as a person types it (a parameter's value as the table shows it,
// the frequency set-point as the panel's field takes it) turned into the
// register value that goes to the drive. Every place that takes such a
// number converts it here, so that one text gives one register value
// whichever way it arrives.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "catalogue/descriptors.h"
#include "catalogue/param.h"

// How a register holds a typed number: the register value is the number
// times Step times 10^Decimal (a negative Decimal divides), and a Signed
// register keeps a negative value as 16-bit two's complement.
struct ValueScale {
  std::uint16_t Step = 1;  // at least 1
  std::int32_t Decimal = 0;
  bool Signed = false;
};

// A parameter's scale: 10^Decimal, signed when its lower limit is a negative
// number (as the limit check reads the value).
ValueScale scaleOf(const Param& p);

// The set-point's scale: the descriptor's step, unsigned. REQUIRES: a model
// with a set-point (f.Step at least 1).
ValueScale scaleOf(const FrequencyConf& f);

// The register value for `text`: a decimal number with an optional sign and
// "." or "," as its decimal point (no exponent; blanks around it are
// ignored), scaled on its decimal digits, so that no binary fraction creeps
// in, and rounded to the nearest integer, halves away from zero: "8.2" at
// step 100 is 820, "27.15" at 1 decimal 272, "-0.55" at 1 decimal -6, that
// is 65530 in a signed register. Errors: "'%s' не является числом" and
// "%s не помещается в регистр (от %s до %s)", the range in display units.
Result<std::uint16_t> registerValue(std::string_view text, const ValueScale& scale);
