// Factory values of a parameter table in register form: what a drive fresh
// from the factory holds in each parameter's register.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "catalogue/param.h"

// The register value of a number written in display units: decimal digits
// shifted by `decimal` places ("50.00" with 2 -> 5000, "5" with 1 -> 50,
// a decimal comma read like the point), extra fraction digits rounded half
// away from zero; "0x03FF" taken as it is. A negative value is stored as
// 16-bit two's complement. Empty when the text is not a number or does not
// fit in 16 bits.
std::optional<std::uint16_t> registerFromDisplay(std::string_view text, std::int32_t decimal);

// The parameter's factory value in register form: its Default as a number,
// or bare hex digits with a letter among them ("001F") as a hex mask. Empty
// where the table writes no value ("depends on the model": the drive's
// rating decides).
std::optional<std::uint16_t> factoryRegister(const Param& p);

// What a drive fresh from the factory holds: the factory value, else Min,
// else 0.
std::uint16_t factoryValue(const Param& p);
