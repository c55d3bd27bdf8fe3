// The run sequence: from the option record to an orderly exit.
#pragma once

#include <string>

#include "base/error.h"
#include "startup/flags.h"

// The program's invocation path (argument 0), set by the entry point.
extern std::string InvocationPath;

// Runs the program as the options ask. Returns no error after an orderly
// shutdown, and an error when the configuration cannot be loaded; a fatal
// log entry anywhere ends the process from inside with status 1.
Error Run(Flags flags);
