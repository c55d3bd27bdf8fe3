// Opening and closing the link to the inverter (or its emulation).
#pragma once

#include <cstdint>

#include "base/error.h"
#include "link/link_stats.h"

struct Config;

// Builds a handler from the serial settings, opens its port and puts it in
// place with a new client; with emulation on only marks the link open.
// Takes Mu, then the bus lock.
Error connectInverter(Config& c);

// Closes the port opened by this run; with emulation on only marks the link
// closed. Takes Mu, then the bus lock.
Error disconnectInverter(Config& c);

// The figures of the link opened by the last connect (all zero before the
// first one, and in emulation). Takes Mu to find the link, never the bus lock.
LinkStatsSnapshot linkStats(Config& c);

// True when the serial port can run at this many bit/s: one of the standard
// rates of the terminal driver.
bool supportedBaudRate(std::int32_t baud);

// The link as a person needs to see it: its figures, and what is wrong with
// its port.
struct LinkState {
  LinkStatsSnapshot Stats;  // as linkStats gives them
  // While connected: the port failed the last transaction (the device is
  // gone, or its port refuses), and this is the port's error; empty while
  // the port works and before the first transaction.
  std::string PortFault;
  // Why the last connect, or the one at start, could not open the port;
  // empty once one has opened it.
  std::string OpenError;
};

// Takes Mu, never the bus lock.
LinkState linkState(Config& c);

// Notes the outcome of a transaction on the link for linkState: a failure of
// the port (ErrorKind::kIo) marks it failed, anything else marks it working.
// REQUIRES: the bus lock, held since the transaction.
void noteTransaction(Config& c, const Error& err);
