// The drives' Modbus RTU side: libmodbus receives each request and renders
// each reply, so that a master is tried against an implementation that is not
// its own. Between the two this loop keeps the drives' time running, hands
// each request to the drive it is addressed to, applies injected faults and,
// when asked, holds replies back to a real line's pace. It serves one request
// at a time, as a half-duplex line carries one frame at a time.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "drive.h"
#include "drive_layout.h"
#include "fault_plan.h"
#include "line_timing.h"

// The drive's end of a line and the device clients open for it.
struct LineEnd {
  int Fd = -1;
  std::string Device;
};

// One drive on the line.
struct DriveOnLine {
  int SlaveId = 1;
  std::string Model;  // for the log
  DriveLayout Layout;
  Drive::Settings Settings;  // its SlaveId is taken from SlaveId above
};

// The line, and how every drive on it behaves.
struct LineSettings {
  LineShape Line;
  bool LineSpeed = false;  // answer when a real line would deliver the reply
  std::vector<FaultRule> Faults;  // first match wins
  bool Verbose = false;           // log every request and reply
  int MasterTimeoutMs = 100;      // what a "late" fault counts from
  // Drives that read one register per request only: any read of more is
  // refused with exception 3 (illegal data value).
  bool NoBlocks = false;
  // A read of several registers that holds both N - 1 and N is refused with
  // exception 2 (illegal data address), as drives refuse blocks that cross
  // from one group of parameters into the next.
  std::vector<std::uint16_t> RefuseAcross;
  // The drives' own speed and parity are Line's, set on their keypads: the
  // settings the client put on the pseudo-terminal are read back before each
  // reply. At another speed the drives hear noise and stay silent; at
  // another parity the drive asked answers, and the client's port turns every character
  // whose parity (or stop) bit it rejects into 0, as Linux does with parity
  // checking on.
  bool LineCheck = false;
  // Every request comes straight back to the client before any reply, as
  // from an adapter that hears its own transmitter.
  bool AdapterEcho = false;
  // Any read or write of a register the drive's model does not have is
  // refused with exception 2 (illegal data address), as a drive of another
  // model would.
  bool StrictAddresses = false;
  // Takes the line away for the time given (the device vanishes, as an
  // adapter pulled out), then gives the drives a new one. Needed by "vanish".
  std::function<Result<LineEnd>(std::chrono::milliseconds down)> Replug;
  // Called once, when the drives are set up and a request would be answered
  // at once: whoever waits for the line must not be told of it before, or
  // its first request waits out the set-up and comes back late.
  std::function<Error()> Ready;
};

// Serves requests on the drives' end of the line (`lineFd`, the master side
// of the pseudo-terminal whose slave device is `device`) until *stop becomes
// non-zero, then returns no error. Each drive answers its own slave address;
// a broadcast (address 0) acts on every drive and is answered by none. Fails
// with libmodbus's or the system's text when the line stops working.
// REQUIRES: at least one drive, their slave addresses 1..247 and distinct.
Error serveLine(int lineFd, const std::string& device, const LineSettings& settings, std::vector<DriveOnLine> drives,
                const volatile std::sig_atomic_t* stop);
