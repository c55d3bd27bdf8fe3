// The simulator's command line.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "fault_plan.h"
#include "line_timing.h"
#include "trip_plan.h"

// One drive on the line.
struct SimDrive {
  int SlaveId = 1;
  std::string Model;  // empty: the model of the built-in configuration
};

struct SimOptions {
  // The drives on the line, in the order given, their slave addresses
  // distinct: those of --drives, or else the drive of --model and --slave-id
  // and, with --second-id, one more of the same model.
  std::vector<SimDrive> Drives;
  LineShape Line;
  bool LineSpeed = false;
  std::string Link;        // a symbolic link to the client device, when set
  std::vector<FaultRule> Faults;
  std::vector<TripRule> Trips;
  int FaultValue = 0;
  double RampHzPerSecond = 10;
  bool Distinct = false;
  int MasterTimeoutMs = 100;  // what "late" faults count from
  bool NoBlocks = false;
  std::vector<std::uint16_t> RefuseAcross;
  bool LineCheck = false;
  bool AdapterEcho = false;
  bool StrictAddresses = false;
  bool Verbose = false;
  bool Help = false;
};

// Reads the arguments after the program name: "--name value" or
// "--name=value", one hyphen or two. An unknown option, a missing or bad
// value, a stray argument, --drives beside the options of the one-drive form,
// or a fault or trip rule for a slave address no drive has is an error saying
// which.
// Model names are not checked: the catalogue knows them.
Result<SimOptions> parseSimOptions(const std::vector<std::string>& args);

// The usage text, one line per option.
std::string simUsage(const std::string& program);
