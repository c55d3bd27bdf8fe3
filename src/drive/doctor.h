// The link doctor: checks, in order, what stands between the program and the
// drive (the device, its permissions, other programs on it, a USB adapter's
// latency timer, the port's settings, one probe transaction, the figures of
// the link) and says for each what it found and what to do about it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "link/modbus_frame.h"
#include "link/modbus_master.h"
#include "link/serial_device.h"

struct Config;

enum class CheckLevel { kOk, kWarning, kFail };

// "ok", "warning", "fail".
const char* checkLevelKey(CheckLevel level);

struct DoctorCheck {
  std::string Name;
  CheckLevel Level = CheckLevel::kOk;
  std::string Text;    // what was found
  std::string Remedy;  // what to do; empty when nothing is to be done
};

// What the bytes that came back to a probe request say about the line.
struct ProbeVerdict {
  enum class Kind {
    kPort,        // the port itself failed
    kNothing,     // not a byte came back
    kEcho,        // the request itself came back: the adapter echoes
    kGarbage,     // bytes that form no frame, or fail the CRC
    kOtherSlave,  // a sound frame from another slave address
    kException,   // the drive refused the request
    kGood,        // the value asked for
  };
  Kind What = Kind::kNothing;
  int Slave = 0;          // kOtherSlave: the address that answered
  int Code = 0;           // kException: the exception code
  bool ReplyAfterEcho = false;  // kEcho: a sound reply followed the echo
};

// Classifies the raw exchange of a one-register read request.
ProbeVerdict classifyProbe(const modbus::Request& request, const RawExchange& raw);

// The round trip a read of one register cannot beat on this line: request
// and reply on the wire and the silence between them.
std::chrono::nanoseconds lineBound(const SerialSettings& line);

// Runs every check. A scan that holds the line, or emulation, is reported
// as such. Takes Mu to read the settings and the bus lock for the probe,
// never both.
std::vector<DoctorCheck> runDoctor(Config& c, const DeviceRoots& roots = DeviceRoots());

// {"status": worst level, "checks": [{"name", "status", "text", "remedy"}]}.
Json doctorJson(const std::vector<DoctorCheck>& checks);

// One block per check for a terminal.
std::string doctorText(const std::vector<DoctorCheck>& checks);
