// What the Modbus TCP gateway is doing, for the panel and the metrics.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

struct GatewayClientStatus {
  std::string Address;  // "127.0.0.1:40312"
  std::chrono::system_clock::time_point Since;
  std::uint64_t Requests = 0;    // answered, exceptions included
  std::uint64_t Exceptions = 0;  // answered with an exception
};

struct GatewayStatus {
  bool Enabled = false;  // "listen" names an address
  std::string Listen;
  bool Writes = false;
  std::string Error;  // why it does not listen; empty while it does
  std::vector<GatewayClientStatus> Clients;  // connected now, oldest first
  std::uint64_t Requests = 0;  // answered since the start
  std::map<int, std::uint64_t> Exceptions;  // answers with an exception since the start, by code
};

// The "/gateway/" answer: "enabled", "listen", "writes", "error" (null while
// it listens), "clients" ("address", "connected_since", "requests",
// "exceptions"), "requests" and "exceptions" (by code, in decimal).
Json gatewayStatusJson(const GatewayStatus& s);
