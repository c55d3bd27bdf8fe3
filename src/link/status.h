// Reading the status, fault, warning and monitored registers of the current
// model and turning the three state words into texts for the user.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "catalogue/descriptors.h"

struct Config;

using TextList = std::vector<std::string>;

// One text per described bit, in ascending bit order: every bit the
// descriptor names is examined, gaps included (a bit number from 16 up
// reads as 0).
TextList decodeBits(std::uint16_t v, const std::optional<BitTexts>& bits);

// Each reads its register afresh (Mu only to copy the descriptor, never
// across the transaction) and returns the errors of readReg unchanged.
Result<TextList> readStatusReg(Config& c);
Result<TextList> readErrorsReg(Config& c);
Result<TextList> readWarningsReg(Config& c);

// Reads every monitored register into MonRegs, stopping at the first failure.
Error readMonitorRegs(Config& c);
