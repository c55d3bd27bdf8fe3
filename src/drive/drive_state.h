// The drive's state as a whole: the status, fault and warning words with
// their texts and the monitored values, read in one go for those who report
// it elsewhere (metrics, a broker), and one reading shared among them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/descriptors.h"
#include "drive/state_reads.h"

struct Config;

// How old a shared reading may be for the metrics: however many scrapers
// come, the drive is asked at most once a second.
inline constexpr std::chrono::milliseconds kStateMaxAge{1000};

struct MonitorValue {
  std::uint16_t Address = 0;
  std::string Code;  // the parameter of the table at that address, when there is one
  std::string Name;  // the caption without its unit
  std::string Unit;
  std::int32_t Decimal = 0;
  std::uint16_t Raw = 0;

  // The value as the panel shows it: Raw over 10 to the power Decimal.
  double value() const;
};

struct DriveState {
  std::chrono::system_clock::time_point At;  // when the reading ended
  std::chrono::steady_clock::duration Took{0};  // how long the reading took
  std::string Model;
  bool Connected = false;
  bool Emulate = false;
  bool HasWarnings = false;            // the model has a warning register
  std::optional<BitTexts> StatusBits;  // the status descriptor's bits; none in the value form
  // The error of the read that failed, which ends the reading; empty when
  // the drive answered every read or no link is open.
  std::string Error;
  std::optional<StateWord> Status, Fault, Warning;  // absent when not read
  std::vector<MonitorValue> Monitor;                // empty unless all were read

  // The link is open and the drive answered every read.
  bool answered() const { return Connected && Error.empty(); }
};

// Reads the status word, the fault word, the warning word (when the model
// has one) and every monitored value, one transaction each, each under the
// bus lock for itself; stops at the first failure. Reads nothing without an
// open link. Takes Mu only to copy what it needs.
DriveState readDriveState(Config& c);

// One reading of the drive's state shared by everyone who asks for it.
class DriveStateCache {
 public:
  // The last reading when it is at most `maxAge` old and of the same model
  // and link state as the record has now; otherwise one caller reads the
  // drive afresh while the others wait for that reading. No lock is held
  // across a transaction.
  DriveState get(Config& c, std::chrono::milliseconds maxAge);

 private:
  std::mutex mu_;  // leaf lock: guards the fields below
  std::condition_variable readDone_;
  bool reading_ = false;
  std::optional<DriveState> last_;
  std::chrono::steady_clock::time_point lastAt_;
};

// The record's shared reading (its cache is made with the first call).
DriveState driveState(Config& c, std::chrono::milliseconds maxAge = kStateMaxAge);
