// The MQTT settings of the configuration checked and put into the form the
// link works with.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

struct BrokerAddress {
  bool Tls = false;  // mqtts://
  std::string Host;  // without the brackets of an IPv6 address
  int Port = 0;

  // "mqtt://host:port" or "mqtts://host:port".
  std::string url() const;
  // "host:port", as the audit trail names where a command came from.
  std::string hostPort() const;
};

// Reads "mqtt://host[:port]" (port 1883 by default) or "mqtts://host[:port]"
// (8883). A user name or password in the address is refused without being
// repeated in the error: they belong in "user" and "pass", which the log
// never shows.
Result<BrokerAddress> parseBrokerUrl(std::string_view url);

// The topic every message goes under: the configured one without a final
// "/", or "torvenix/" and the host name when none is configured. A topic
// with the wildcards "+" or "#" is refused.
Result<std::string> topicPrefix(std::string_view configured, std::string_view hostName);

struct MqttSettings {
  BrokerAddress Broker;
  std::string User, Pass;
  std::string Topic;
  std::chrono::milliseconds Interval{1000};
  bool Commands = false;
  // Where the drives are announced to Home Assistant; empty when they are not.
  std::string DiscoveryPrefix;
};

// The settings of the record's "mqtt" member, checked; the interval is held
// to 100 ms at least.
Result<MqttSettings> mqttSettings(const MqttConfig& m, std::string_view hostName);

// This machine's host name ("localhost" when it has none).
std::string hostName();
