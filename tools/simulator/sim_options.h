// The simulator's command line.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "fault_plan.h"
#include "line_timing.h"

struct SimOptions {
  std::string Model;       // empty: the model of the built-in configuration
  int SlaveId = 1;
  LineShape Line;
  bool LineSpeed = false;
  std::string Link;        // a symbolic link to the client device, when set
  std::vector<FaultRule> Faults;
  int FaultValue = 0;
  double RampHzPerSecond = 10;
  bool Distinct = false;
  int MasterTimeoutMs = 100;  // what "late" faults count from
  bool NoBlocks = false;
  std::vector<std::uint16_t> RefuseAcross;
  bool LineCheck = false;
  bool AdapterEcho = false;
  int SecondId = 0;  // 0: no second drive
  bool StrictAddresses = false;
  bool Verbose = false;
  bool Help = false;
};

// Reads the arguments after the program name: "--name value" or
// "--name=value", one hyphen or two. An unknown option, a missing or bad
// value, or a stray argument is an error saying which.
Result<SimOptions> parseSimOptions(const std::vector<std::string>& args);

// The usage text, one line per option.
std::string simUsage(const std::string& program);
