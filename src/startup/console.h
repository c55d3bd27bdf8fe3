// The console operations a run can ask for, between connecting and serving.
#pragma once

#include "base/error.h"
#include "startup/flags.h"

struct Config;

// What the console operations leave to the rest of the run.
struct ConsoleOutcome {
  Error ReadFailure;             // a failed repeated read, for Run to hand back
  bool DiagnosisFailed = false;  // a check of -doctor failed, or -scan found no drive
};

// Performs the operations the options ask for, in a fixed order, each at
// most once: diagnose the link, scan it, read the table, print it, import a
// register-table file, export one, compare, restore, write one register,
// read one register repeatedly, print the audit trail. -writereg and -import
// are register tools: they write what they are given, unless -checked puts
// them under the table's rules. Failures end the process with a fatal entry,
// except a failed diagnosis and a failed repeated read, which the outcome
// reports.
ConsoleOutcome runConsoleOperations(Config& c, const Flags& flags);
