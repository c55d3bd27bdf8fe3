// A line of simulated drives for the benchmarks: the simulator at line speed
// on a pseudo-terminal, and a record connected to it with block reads on and
// the poller unpaced ("poll_ms" 0), every drive listed as "driveID".
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "drive/connection.h"
#include "drive/model_select.h"
#include "support/subprocess.h"

struct SimulatedLine {
  std::unique_ptr<Subprocess> sim;
  Config c;
};

// Starts the simulator with `drives` as its --drives takes them
// ("ID:MODEL,..."), at `baud`, with the further options `extra`, and
// connects the record to it. False when either fails.
inline bool startSimulatedLine(SimulatedLine& r, const std::string& simPath, const std::string& drives, int baud,
                               const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {simPath, "--drives", drives, "--line-speed", "--baud", std::to_string(baud)};
  args.insert(args.end(), extra.begin(), extra.end());
  r.sim = std::make_unique<Subprocess>(ProcessSpec{args, "", {}});
  if (!r.sim->waitForStdout("\n", std::chrono::seconds(10))) return false;
  const std::string out = r.sim->out();
  Config& c = r.c;
  setDefaultConfig(&c);
  if (layConfig(c, *jsonParse(*dataSet.read("config.json")))) return false;
  c.Mb.Port = out.substr(0, out.find('\n'));
  c.Mb.BaudRate = baud;
  c.Mb.BlockReads = true;
  c.Mb.PollMs = 0;
  c.Drives = std::vector<DriveEntry>{};
  for (std::size_t at = 0; at < drives.size();) {
    const std::size_t comma = std::min(drives.find(',', at), drives.size());
    const std::string item = drives.substr(at, comma - at);
    const int id = std::stoi(item.substr(0, item.find(':')));
    c.Drives->push_back(DriveEntry{"drive" + std::to_string(id), id, item.substr(item.find(':') + 1)});
    at = comma + 1;
  }
  if (checkDriveList(c) || setInverterType(c, c.Type)) return false;
  return !connectInverter(c);
}
