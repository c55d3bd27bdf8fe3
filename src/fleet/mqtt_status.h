// What the MQTT link is doing, for the panel and the metrics.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

struct MqttStatus {
  using Clock = std::chrono::system_clock;

  bool Enabled = false;    // a broker is configured
  bool Connected = false;  // the broker has taken the connection
  std::string Broker;      // "mqtt://host:port", never with credentials
  std::string Topic;       // the prefix of every topic
  bool Commands = false;   // commands are taken
  std::string LastError;   // the last failure, kept after a reconnect; empty when none
  std::optional<Clock::time_point> LastErrorAt, ConnectedAt;
  std::uint64_t Published = 0;  // messages handed to the broker
  std::uint64_t Dropped = 0;    // messages given up while the broker was away
};

// The "/mqtt/" answer: "enabled", "connected", "broker", "topic",
// "commands", "last_error", "last_error_time", "connected_since",
// "published", "dropped".
Json mqttStatusJson(const MqttStatus& s);
