#include "drive/connection.h"

#include "config/config.h"
#include "link/serial_port.h"

Error connectInverter(Config& c) { return lineOf(c).connect(); }

Error disconnectInverter(Config& c) { return lineOf(c).disconnect(); }

LinkStatsSnapshot linkStats(Config& c) { return lineOf(c).stats(); }

bool supportedBaudRate(std::int32_t baud) {
  // The port takes 0 for its default speed; as a speed asked for it is none.
  return baud > 0 && !checkSerialSettings(SerialSettings{"", baud, 8, "N", 1});
}

LinkState linkState(Config& c) { return lineOf(c).state(); }
