// Opening and closing the link to the inverter (or its emulation): the
// record's line (drive/line.h) as the operations of the program name it.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "drive/line.h"
#include "link/link_stats.h"

struct Config;

// Builds a handler from the serial settings, opens its port and puts it in
// place with a new client; with emulation on only marks the link open.
// Takes Mu, then the line's lock.
Error connectInverter(Config& c);

// Closes the port opened by this run; with emulation on only marks the link
// closed. Takes Mu, then the line's lock.
Error disconnectInverter(Config& c);

// The figures of the link opened by the last connect (all zero before the
// first one, and in emulation). Takes Mu to find the link, never the line's
// lock.
LinkStatsSnapshot linkStats(Config& c);

// True when the serial port can run at this many bit/s: one of the standard
// rates of the terminal driver.
bool supportedBaudRate(std::int32_t baud);

// Takes Mu, never the line's lock.
LinkState linkState(Config& c);
