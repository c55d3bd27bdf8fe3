// The drive's state as the MQTT state message carries it.
#pragma once

#include "base/json.h"
#include "drive/drive_state.h"

// {"connected", "emulation", "model", "status", "status_code", "fault",
// "fault_code", "warning", "warning_code", "monitor", "error"}: texts
// without the empty ones, codes as read, null for what was not read (and
// "warning" null for a model without a warning register), monitored values
// with their names and units, "error" the failed read or null. The caller
// adds "time", so that two readings of the same state compare equal.
Json stateJson(const DriveState& s);
