// The drive's Modbus RTU side: libmodbus receives each request and renders
// each reply, so that a master is tried against an implementation that is not
// its own. Between the two this loop keeps the drive's time running, applies
// injected faults and, when asked, holds replies back to a real line's pace.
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

struct SlaveSettings {
  LineShape Line;
  bool LineSpeed = false;  // answer when a real line would deliver the reply
  int SlaveId = 1;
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
  // The drive's own speed and parity are Line's, set on its keypad: the
  // settings the client put on the pseudo-terminal are read back before each
  // reply. At another speed the drive hears noise and stays silent; at
  // another parity it answers, and the client's port turns every character
  // whose parity (or stop) bit it rejects into 0, as Linux does with parity
  // checking on.
  bool LineCheck = false;
  // Every request comes straight back to the client before any reply, as
  // from an adapter that hears its own transmitter.
  bool AdapterEcho = false;
  // A second drive of the same model, with registers of its own, answers
  // this slave address; 0 for none.
  int SecondId = 0;
  // Any read or write of a register the model does not have is refused with
  // exception 2 (illegal data address), as a drive of another model would.
  bool StrictAddresses = false;
  // Takes the line away for the time given (the device vanishes, as an
  // adapter pulled out), then gives the drive a new one. Needed by "vanish".
  std::function<Result<LineEnd>(std::chrono::milliseconds down)> Replug;
};

// Serves requests on the drive's end of the line (`lineFd`, the master side of
// the pseudo-terminal whose slave device is `device`) until *stop becomes
// non-zero, then returns no error. Fails with libmodbus's or the system's text
// when the line stops working.
Error serveDrive(int lineFd, const std::string& device, const SlaveSettings& settings, DriveLayout layout,
                 Drive::Settings drive, const volatile std::sig_atomic_t* stop);
