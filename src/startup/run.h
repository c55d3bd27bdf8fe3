// The run sequence: from the option record to an orderly exit.
#pragma once

#include <string>

#include "base/error.h"
#include "startup/flags.h"

// The program's invocation path (argument 0), set by the entry point.
extern std::string InvocationPath;

// Runs the program as the options ask. Returns no error after an orderly
// shutdown, and an error when the configuration cannot be loaded or a
// repeated read fails; a fatal log entry anywhere ends the process from
// inside with status 1. *exitStatus becomes 1 when a diagnosis the options
// asked for failed (a check of -doctor, a -scan that found no drive), so that
// a script can tell, and 0 otherwise; the run ends in order either way.
Error Run(Flags flags, int* exitStatus);
