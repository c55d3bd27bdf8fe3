// Reading the status, fault, warning and monitored registers of the current
// model from the drive.
#pragma once

#include "base/error.h"
#include "catalogue/state_texts.h"

struct Config;

// Each reads its register afresh (Mu only to copy the descriptor, never
// across the transaction) and returns the errors of readReg unchanged.
Result<TextList> readStatusReg(Config& c);
Result<TextList> readErrorsReg(Config& c);
Result<TextList> readWarningsReg(Config& c);

// readErrorsReg as the panel shows it: the descriptor's text for the value 0
// is the drive's own "no fault" (one catalogue family says "Аварий нет"
// there, another leaves it empty), so it comes as an empty text: no fault,
// and never an alarm.
Result<TextList> readFaultsShown(Config& c);

// Reads every monitored register into MonRegs, stopping at the first failure.
Error readMonitorRegs(Config& c);
