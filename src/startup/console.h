// The console operations a run can ask for, between connecting and serving.
#pragma once

#include "base/error.h"
#include "startup/flags.h"

struct Config;

// Performs the operations the options ask for, in a fixed order, each at
// most once: read the table, print it, import a register-table file, export
// one, write one register, read one register repeatedly. Failures end the
// process with a fatal entry, except a failed repeated read, whose error is
// returned for Run to hand back.
Error runConsoleOperations(Config& c, const Flags& flags);
