// Planned trips: a drive's fault word set at a moment after power-up, with a
// reading that rises before it, as a real drive trips on overcurrent after
// its current has climbed. Written on the command line as
// "id=2,after=5000,code=3,raise=4099:250,lead=2000,clear=3000": the drive at
// slave address 2 trips with fault code 3 five seconds after power-up; from
// two seconds before that its register 4099 reads 250; three seconds after
// the trip the fault word is back at 0 (and the reading is the drive's own
// again). id, after and code are required, the others optional; lead needs
// raise.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

struct TripRule {
  int Slave = 0;
  std::chrono::milliseconds After{0};  // from power-up to the trip
  std::uint16_t Code = 0;              // the fault word from the trip on; never 0
  std::optional<std::uint16_t> RaiseAddress;
  std::uint16_t RaiseValue = 0;
  std::chrono::milliseconds Lead{0};  // how long before the trip the raised reading shows
  std::optional<std::chrono::milliseconds> Clear;  // from the trip to the fault word's return to 0
  std::string Text;  // as written, for the log
};

// Reads one rule. A malformed rule is an error naming it and its bad part.
Result<TripRule> parseTripRule(std::string_view spec);

// What the rule makes of the drive `since` after power-up.
struct TripState {
  bool Tripped = false;  // the fault word is the rule's code
  bool Cleared = false;  // the trip is over: the fault word is back at 0
  bool Raised = false;   // the raised register reads the rule's value
};
TripState tripStateAt(const TripRule& r, std::chrono::milliseconds since);
