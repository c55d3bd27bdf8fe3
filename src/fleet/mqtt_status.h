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
  std::string Discovery;   // where the drives are announced to Home Assistant; empty when they are not
  std::string LastError;   // the last failure, kept after a reconnect; empty when none
  std::optional<Clock::time_point> LastErrorAt, ConnectedAt;
  std::uint64_t Published = 0;  // messages handed to the broker
  std::uint64_t Dropped = 0;    // messages given up while the broker was away
  std::chrono::milliseconds Interval{0};  // the state goes out at least this often...
  // ...unless reading the drive takes longer (a slow line): then it goes
  // out with every reading, one after the other.
  std::optional<std::chrono::milliseconds> StateRead;    // how long the last reading took
  std::optional<std::chrono::milliseconds> StatePeriod;  // the mean time between the last state messages
};

// The "/mqtt/" answer: "enabled", "connected", "broker", "topic",
// "commands", "last_error", "last_error_time", "connected_since",
// "published", "dropped", "interval_ms", "state_read_ms" and
// "state_period_ms" (null until known), "discovery" (the announcements'
// prefix, null when off).
Json mqttStatusJson(const MqttStatus& s);
