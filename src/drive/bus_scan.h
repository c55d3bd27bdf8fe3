// The bus scan: finds the drives on the line whatever their speed, parity
// and slave address, and the catalogue models each one's answers fit.
//
// Fast first: the configured slave address is tried at every setting, then
// every address at the settings where a sound frame was seen, then at those
// where bytes came at all, then at the rest. Each try waits only as long as a
// reply of the line's speed needs. The scan changes the port's settings, so
// it takes the line for itself: meanwhile every other transaction fails at
// once with kLineTakenText, and the connected link opens its port anew with
// its own settings after the scan.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "link/serial_port.h"

struct Config;

inline constexpr const char* kLineTakenText = "линия занята: идёт поиск устройств";

struct FoundDrive {
  std::int32_t BaudRate = 0;
  std::string Parity;
  int SlaveId = 0;
  std::chrono::nanoseconds Rtt{0};
  std::vector<std::string> Models;  // catalogue models its answers fit
};

struct ScanResult {
  std::vector<FoundDrive> Found;
  std::int64_t Tries = 0;
  std::chrono::nanoseconds Took{0};
  bool Cancelled = false;
};

// How long one try waits for the first byte of a reply at these settings:
// the request and a one-register reply on the wire, the silence between them,
// and a short allowance for the drive's turnaround.
std::chrono::nanoseconds scanTimeout(const SerialSettings& line);

// Runs the scan over the speeds of "baud_rate_opts" (the configured speed
// alone when the list is empty), parities N, E and O, and addresses 1 to 247;
// progress as operation "scan", stopped by a cancel (Cancelled set, what was
// found kept). The result is also kept for lastScan. Errors: emulation, a
// scan already running, a port that does not open.
Result<ScanResult> scanBus(Config& c);

// The last scan's result; false when none has run.
bool lastScan(Config& c, ScanResult* out);

// {"found": [{"baud_rate", "parity", "slave_id", "rtt_ms", "models"}], "tries", "seconds", "cancelled"}.
Json scanJson(const ScanResult& r);

// One line per drive for a terminal.
std::string scanText(const ScanResult& r);
