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

// How well a drive's answers fit one catalogue model: of the model's probed
// registers (rows with telling limits, its last row, its status word), how
// many answered within their rows' limits.
struct ModelGuess {
  std::string Model;
  int Fit = 0;
  int Probed = 0;
};

struct FoundDrive {
  std::int32_t BaudRate = 0;
  std::string Parity;
  int SlaveId = 0;
  std::chrono::nanoseconds Rtt{0};
  std::vector<ModelGuess> Guesses;  // every model, the best fit first
};

struct ScanResult {
  std::vector<FoundDrive> Found;
  std::int64_t Tries = 0;
  std::chrono::nanoseconds Took{0};
  bool Cancelled = false;
  std::string Failure;  // why the scan stopped short (a port that would not open); empty when it did not
};

// How long one try waits for the first byte of a reply at these settings:
// the request and a one-register reply on the wire, the silence between them,
// and a short allowance for the drive's turnaround.
std::chrono::nanoseconds scanTimeout(const SerialSettings& line);

// Runs the scan over the speeds of "baud_rate_opts" (the configured speed
// alone when the list is empty), parities N, E and O, and addresses 1 to 247;
// progress as operation "scan", stopped by a cancel (Cancelled set, what was
// found kept). The result (with its Failure, when a port does not open) is
// also kept for lastScan. Errors: emulation, a scan already running, a port
// that does not open.
Result<ScanResult> scanBus(Config& c);

// scanBus on a task of its own; returns at once. Its errors before the first
// try (emulation, a scan already running) are returned; what the scan finds,
// or why it stopped short, is kept for lastScan. The task belongs to the
// record: destroying the record cancels and waits for it.
Error startScan(Config& c);

// True while a scan holds the line. Takes the bus lock.
bool scanRunning(Config& c);

// The last scan's result; false when none has run.
bool lastScan(Config& c, ScanResult* out);

// The models a drive's answers fit best, in name order: every model that
// shares the best share of fitting answers, none when nothing fitted.
// *undecided (when given) is true when more than one model leads, that is
// when the answers cannot tell them apart.
std::vector<std::string> leadingModels(const FoundDrive& d, bool* undecided);

// {"found": [{"baud_rate", "parity", "slave_id", "rtt_ms", "models" (the
// leading ones), "undecided", "ranking": [{"model", "fit", "probed"}] best
// first}], "tries", "seconds", "cancelled", and "error" when the scan stopped
// short}.
Json scanJson(const ScanResult& r);

// One line per drive for a terminal.
std::string scanText(const ScanResult& r);
