// Whether the port the settings name is a device this program may open, and
// what to do when it is not. The advice is a function of the facts alone
// (the node's kind, mode, owner and group; who runs the program and in which
// groups), so that every case can be checked without a device of that kind.
//
// The advice follows from the mode: joining a group helps only when the mode
// gives that group reading and writing, and never is the answer the root
// group; without group access the package's udev rule (or chgrp and chmod
// until the adapter is plugged in again) puts the port in dialout.
#pragma once

#include <string>
#include <vector>

#include "drive/doctor.h"

// Where the package installs its udev rule for USB to RS-485 adapters.
inline constexpr const char* kUdevRuleFile = "/usr/lib/udev/rules.d/60-torvenix-serial.rules";

// The account of the package's service, which has no login of its own: its
// groups come from its unit.
inline constexpr const char* kServiceUser = "torvenix";

// The group the udev rule gives the adapters' ports, and the service's unit
// to its process.
inline constexpr const char* kSerialGroup = "dialout";

enum class NodeKind { kMissing, kDevice, kDirectory, kFile, kOther };

struct PortAccess {
  NodeKind Kind = NodeKind::kMissing;
  std::string Node;            // the node the path leads to (links resolved)
  unsigned Mode = 0;           // permission bits
  std::string Owner;           // by name (its number when unnamed)
  std::string Group;           // by name (its number when unnamed)
  bool MayOpen = false;        // this process may read and write it
  std::string User;            // who runs the program, by name
  std::vector<std::string> Groups;  // the groups the program runs in, by name
  bool RuleInstalled = false;  // kUdevRuleFile is there
};

// Gathers the facts of the path from the file system and of this process.
PortAccess inspectPortAccess(const std::string& path);

// "Устройство": whether the path is there and is a device (a directory or a
// regular file is no port).
DoctorCheck nodeCheck(const std::string& port, const PortAccess& a);

// "Права доступа", for a device: reading and writing allowed, or what gives
// them.
DoctorCheck accessCheck(const PortAccess& a);
