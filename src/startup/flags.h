// The option record: what the command line asks of this run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "startup/options.h"

struct Flags {
  std::string Type;
  std::string SerialPort;
  // The line's settings, like SerialPort; empty when not given.
  std::optional<std::int32_t> SlaveID;
  std::optional<std::int32_t> BaudRate;
  std::string Parity;
  std::string Import;
  std::string Export;
  std::string Config;
  std::string Workdir;
  std::string User;
  std::string Pass;
  std::string Log;
  std::string WriteReg;
  std::int32_t ReadReg = -1;
  std::int32_t ReadRegNum = 1;
  std::int32_t ReadRegPeriod = 1000;
  std::int32_t Audit = 0;  // newest records of the audit trail to print
  std::int32_t Faults = 0;  // newest fault records of the history to print
  std::string Snapshot;    // name of a snapshot to take
  std::string Compare;     // the set to compare the drive just read with
  std::string Restore;     // the set to restore into the drive
  bool DryRun = false;     // with Restore: show the plan, write nothing
  bool Checked = false;    // WriteReg and Import under the table's rules, not raw
  bool Doctor = false;     // check the link and say what stands in its way
  bool Scan = false;       // find the drives on the line: speed, parity, address
  std::string Drive;       // the drive the operations act on, by name or slave ID
  bool Drives = false;     // every drive's state after one poll round
  bool AllDrives = false;  // with ReadRegs or Snapshot: every drive's table in turn
  bool Emu = false;
  bool ShowLog = true;
  bool ShowRegs = false;
  bool ReadRegs = false;
  bool Web = true;
  bool Browser = true;
  std::string UserAdd;     // an account of the panel to add, or to give a new password and role
  std::string Role;        // with UserAdd: its role
  std::string UserDel;     // an account of the panel to remove
  bool Users = false;      // print the panel's accounts and their roles
  bool UseExtData = false;  // from the environment variable EXTDATA, not an option
};

// Registers the 37 options of the record with their help texts.
void registerFlags(OptionSet& set, Flags& f);

// Checks the line's settings among the options, as a number alone cannot be
// refused by the parser: a slave ID from 1 to 247, a standard speed, a parity
// of N, E or O (small letters too, written in capitals here). The error names
// the option, the value and what it takes.
Error checkLineFlags(Flags* f);

// The password as the log shows it: "***" when one was given, else empty.
std::string maskPassword(const std::string& pass);

// The record in structured form for the log, every field by name, with the
// password masked.
std::string describeFlags(const Flags& f);
