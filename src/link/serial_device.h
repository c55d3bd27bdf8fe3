// What the operating system tells of a serial device without opening it:
// whether it is there, its stable name, who may open it, which other
// processes hold it, and a USB adapter's latency timer. The roots are
// parameters so that a test can lay out a file system of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct DeviceRoots {
  std::string Dev = "/dev";
  std::string Sys = "/sys";
  std::string Proc = "/proc";
};

struct DeviceHolder {
  int Pid = 0;
  std::string Name;  // the process's command name; empty when /proc does not tell
};

struct DeviceFacts {
  bool Exists = false;
  std::string Node;       // the device node the path leads to (links resolved)
  std::string ById;       // its name under <Dev>/serial/by-id, when it has one
  bool MayOpen = false;   // this process may read and write it
  std::string Group;      // the node's group, by name (its number when unnamed)
  bool InGroup = false;   // this process is a member of that group
  unsigned Mode = 0;      // the node's permission bits
  std::vector<DeviceHolder> Holders;  // other processes that have the node open
  std::optional<int> LatencyMs;       // a USB adapter's latency timer
  std::string LatencyFile;            // the sysfs file that holds it
};

// Gathers the facts; a fact the system does not give stays at its default.
// A process that holds the master end of the pseudo-terminal the path names
// is the line's far end, not a competitor, and is not listed.
DeviceFacts inspectSerialDevice(const std::string& path, const DeviceRoots& roots = DeviceRoots());
