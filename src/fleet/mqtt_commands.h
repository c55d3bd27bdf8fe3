// Commands that arrive on TOPIC/cmd/...: each becomes one write through the
// one write path, recorded in the audit trail with the source "mqtt", as the
// panel would make it.
#pragma once

#include <string>
#include <string_view>

#include "drive/write_path.h"

struct Config;
class Drive;

// Runs the command of `kind` with its message and returns the write's answer
// ("ok" or the error, and the audit note on a line of its own). A command
// refused before the write path for what it names (no such command or
// parameter, a value out of range) is recorded as the write policy's
// refusals are; a message that cannot be read names nothing and is not.
//   "command":   a caption of the model's command map ("Пуск"); the code
//                behind it goes to the command register;
//   "frequency": the set-point as the panel's field takes it (percent of the
//                reference parameter, or hertz where the model says so),
//                times the descriptor's step, within 0 and its maximum;
//   "write":     {"code": "P0.10", "value": 50.5}, the value as the table
//                shows it, scaled by the parameter's decimals and written
//                under the write policy (read-only rule, limits, read-back).
// Values are converted by registerValue (rounded to the nearest register
// unit) and written by writeRegChecked, which holds the set-point to its
// maximum. `drive` is the drive the command acts on, by its own model, table
// and slave ID (null: the current drive).
// Must be called with neither lock held.
std::string runMqttCommand(Config& c, std::string_view kind, std::string_view payload, const WriteOrigin& origin,
                           Drive* drive = nullptr);
