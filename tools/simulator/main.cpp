// torvenix-sim: a Modbus RTU line on a pseudo-terminal with one or several
// inverters of the catalogue on it. The master is tested against it, and the
// control panel talks to it when no inverter is wired.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "drive/model_select.h"
#include "config/config.h"
#include "drive_layout.h"
#include "modbus_slave.h"
#include "pty_line.h"
#include "sim_options.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onStopSignal(int) { stopRequested = 1; }

// No SA_RESTART: a wait in progress returns, so the stop is seen at once.
void catchStopSignals() {
  struct sigaction sa{};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM}) sigaction(sig, &sa, nullptr);
}

// The catalogue as the program has it built in, with the model selected.
Error selectModel(Config& c, std::string& model) {
  setDefaultConfig(&c);
  Result<std::string_view> text = dataSet.read("config.json");
  if (!text) return text.error();
  Result<Json> j = jsonParse(*text);
  if (!j) return j.error();
  if (Error err = layConfig(c, *j)) return err;
  if (model.empty()) model = c.Type;
  return setInverterType(c, model);
}

std::string knownModels(const Config& c) {
  std::vector<std::string> names;
  if (c.TypeOpts) {
    for (const auto& [name, file] : *c.TypeOpts) names.push_back(name);
  }
  return joinStrings(names, ", ");
}

// A link left behind by a simulator that was killed is replaced; anything
// else at that path is not ours to remove.
Error makeLink(const std::string& link, const std::string& target) {
  struct stat st{};
  if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(link.c_str());
  if (symlink(target.c_str(), link.c_str()) != 0) return Error(pathError("symlink", link, errno));
  return Error();
}

// Waits, waking early only when asked to stop.
void pause(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!stopRequested && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        until - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "torvenix-sim";
  Result<SimOptions> parsed = parseSimOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (!parsed) {
    std::fprintf(stderr, "%s\n(%s --help lists the options)\n", parsed.error().text().c_str(), program.c_str());
    return 2;
  }
  const SimOptions& o = *parsed;
  if (o.Help) {
    std::fputs(simUsage(program).c_str(), stdout);
    return 0;
  }

  // Model selection logs every file it loads; that is noise unless asked for.
  const int devNull = o.Verbose ? -1 : open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull >= 0) logAttach(devNull, false);

  std::vector<DriveOnLine> drives;
  for (const SimDrive& d : o.Drives) {
    Config c;
    std::string model = d.Model;
    if (Error err = selectModel(c, model)) {
      std::fprintf(stderr, "%s\n", err.text().c_str());
      const bool unknown = c.TypeOpts && c.TypeOpts->count(model) == 0;
      if (unknown) std::fprintf(stderr, "models: %s\n", knownModels(c).c_str());
      return unknown ? 2 : 1;
    }
    Result<DriveLayout> layout = layoutFromModel(c);
    if (!layout) {
      std::fprintf(stderr, "%s: %s\n", model.c_str(), layout.error().text().c_str());
      return 1;
    }
    DriveOnLine drive;
    drive.SlaveId = d.SlaveId;
    drive.Model = model;
    drive.Layout = std::move(*layout);
    drive.Settings.FaultValue = static_cast<std::uint16_t>(o.FaultValue);
    drive.Settings.RampHzPerSecond = o.RampHzPerSecond;
    drive.Settings.Distinct = o.Distinct;
    drive.Settings.Trips = o.Trips;
    drives.push_back(std::move(drive));
  }

  catchStopSignals();
  // The default 50 us timer slack would show in --line-speed replies.
  prctl(PR_SET_TIMERSLACK, 1UL);
  Result<std::unique_ptr<PtyLine>> opened = PtyLine::open();
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().text().c_str());
    return 1;
  }
  std::unique_ptr<PtyLine> pty = std::move(*opened);
  if (o.Verbose) {
    for (const DriveOnLine& d : drives) logPrint("drive " + std::to_string(d.SlaveId) + ": model", d.Model, "on", pty->clientPath());
  }

  LineSettings line;
  line.Line = o.Line;
  line.LineSpeed = o.LineSpeed;
  line.Faults = o.Faults;
  line.Verbose = o.Verbose;
  line.MasterTimeoutMs = o.MasterTimeoutMs;
  line.NoBlocks = o.NoBlocks;
  line.RefuseAcross = o.RefuseAcross;
  line.LineCheck = o.LineCheck;
  line.AdapterEcho = o.AdapterEcho;
  line.StrictAddresses = o.StrictAddresses;
  // As an adapter pulled out: the device node and the link to it go away,
  // whoever holds it open gets a hang-up; plugged in again, the device comes
  // back under a new node and the link follows it.
  // Tells whoever waits for the line where it is. The link exists before
  // the path is printed: they may use either.
  bool linked = false;
  const auto announce = [&]() -> Error {
    if (!o.Link.empty()) {
      if (Error err = makeLink(o.Link, pty->clientPath())) return err;
      linked = true;
    }
    std::printf("%s\n", pty->clientPath().c_str());
    std::fflush(stdout);
    return Error();
  };
  line.Replug = [&](std::chrono::milliseconds down) -> Result<LineEnd> {
    if (!o.Link.empty()) unlink(o.Link.c_str());
    pty.reset();
    pause(down);
    Result<std::unique_ptr<PtyLine>> next = PtyLine::open();
    if (!next) return next.error();
    pty = std::move(*next);
    if (Error err = announce()) return err;
    return LineEnd{pty->driveFd(), pty->clientPath()};
  };
  line.Ready = announce;
  const Error err = serveLine(pty->driveFd(), pty->clientPath(), line, std::move(drives), &stopRequested);

  if (linked) unlink(o.Link.c_str());
  if (err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
