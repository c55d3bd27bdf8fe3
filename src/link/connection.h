// Opening and closing the link to the inverter (or its emulation).
#pragma once

#include "base/error.h"

struct Config;

// Builds a handler from the serial settings, opens its port and puts it in
// place with a new client; with emulation on only marks the link open.
// Takes Mu, then the bus lock.
Error connectInverter(Config& c);

// Closes the port opened by this run; with emulation on only marks the link
// closed. Takes Mu, then the bus lock.
Error disconnectInverter(Config& c);
