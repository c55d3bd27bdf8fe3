// The three state words of a drive (status, faults, warnings) turned into
// texts for the user, by the model's descriptors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/descriptors.h"

using TextList = std::vector<std::string>;

// One text per described bit, in ascending bit order: every bit the
// descriptor names is examined, gaps included (a bit number from 16 up
// reads as 0).
TextList decodeBits(std::uint16_t v, const std::optional<BitTexts>& bits);

// The status word: the bit form, or in the value form the one text listed
// for the value, "Не определено" when none is.
TextList statusTexts(std::uint16_t v, bool byValue, const StatusReg& bitForm, const StatusRegBytes& valueForm);

// The fault word: its bits, then the text listed for the value, if any.
TextList faultTexts(std::uint16_t v, const ErrorsReg& reg);

// The warning word: the text listed for the value, or nothing.
TextList warningTexts(std::uint16_t v, const WarningsReg& reg);
