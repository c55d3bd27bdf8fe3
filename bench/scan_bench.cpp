// How long a whole bus scan takes at line speed: every speed of the
// built-in "baud_rate_opts" (six of them), parities N, E and O, and slave
// addresses 1 to 247, against a simulated drive that keeps its own setting
// (19200 bit/s, even parity, address 7) and answers at the pace of a real
// line. Prints the seconds, the tries and the share of the 90 s the scan may take.
//
//   torvenix-bench-scan [path of torvenix-sim]
#include <cstdio>
#include <string>

#include "base/log.h"
#include "config/config.h"
#include "drive/bus_scan.h"
#include "drive/model_select.h"
#include "support/subprocess.h"

int main(int argc, char** argv) {
  const std::string simPath = argc > 1 ? argv[1] : TORVENIX_SIM;
  Subprocess sim(ProcessSpec{{simPath, "--model", "H700", "--line-speed", "--line-check", "--baud", "19200", "--parity",
                              "E", "--slave-id", "7"},
                             "",
                             {}});
  if (!sim.waitForStdout("\n", std::chrono::seconds(10))) {
    std::fprintf(stderr, "the simulator did not start\n");
    return 1;
  }
  const std::string out = sim.out();
  Config c;
  setDefaultConfig(&c);
  if (Error err = layConfig(c, *jsonParse(*dataSet.read("config.json")))) return 1;
  if (Error err = setInverterType(c, "H700")) return 1;
  c.Mb.Port = out.substr(0, out.find('\n'));
  Result<ScanResult> r = scanBus(c);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  const double seconds = static_cast<double>(r->Took.count()) / 1e9;
  std::printf("scan: %zu speeds x 3 parities x 247 addresses, %lld tries, %.1f s (%.2f of 90 s), found %zu\n",
              c.Mb.BaudRateOpts ? c.Mb.BaudRateOpts->size() : 1, static_cast<long long>(r->Tries), seconds,
              seconds / 90.0, r->Found.size());
  std::fputs(scanText(*r).c_str(), stdout);
  return 0;
}
