// Reading the status, fault, warning and monitored registers of the current
// model from the drive.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "catalogue/descriptors.h"
#include "catalogue/state_texts.h"

struct Config;

// One state word as read and as the model's descriptor decodes it.
struct StateWord {
  std::uint16_t Value = 0;
  TextList Texts;
};

// Each reads its register afresh (Mu only to copy the descriptor, never
// across the transaction) and returns the errors of readReg unchanged.
Result<StateWord> readStatusWord(Config& c);
Result<StateWord> readErrorsWord(Config& c);
Result<StateWord> readWarningsWord(Config& c);

// The texts alone, as the panel shows them.
Result<TextList> readStatusReg(Config& c);
Result<TextList> readErrorsReg(Config& c);
Result<TextList> readWarningsReg(Config& c);

// readErrorsReg as the panel shows it: the descriptor's text for the value 0
// is the drive's own "no fault" (one catalogue family says "Аварий нет"
// there, another leaves it empty), so it comes as an empty text: no fault,
// and never an alarm.
Result<TextList> readFaultsShown(Config& c);
Result<StateWord> readShownFaultWord(Config& c);

// Reads every monitored register into MonRegs, stopping at the first
// failure, and returns the entries as read.
Result<std::vector<MonitorReg>> readMonitorValues(Config& c);
Error readMonitorRegs(Config& c);
