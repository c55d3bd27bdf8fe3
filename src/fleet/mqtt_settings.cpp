/*
 * Checks the configuration's MQTT member and turns it into MqttSettings. parseBrokerUrl splits the
 * broker address into scheme, host and port, and plainTopic trims and checks topic levels.
 * mqttSettings combines them and returns the first error found. hostName supplies the host part of
 * the default topic.
 */
#include "fleet/mqtt_settings.h"

#include <unistd.h>

#include <algorithm>

#include "base/text.h"

std::string BrokerAddress::url() const { return (Tls ? "mqtts://" : "mqtt://") + hostPort(); }

std::string BrokerAddress::hostPort() const {
  // A host containing ':' is an IPv6 address and gets its brackets back, so Host "::1" with port
  // 1883 gives "[::1]:1883".
  const std::string host = Host.find(':') == std::string::npos ? Host : "[" + Host + "]";
  return host + ":" + std::to_string(Port);
}

Result<BrokerAddress> parseBrokerUrl(std::string_view url) {
  BrokerAddress a;
  std::string_view rest;
  if (url.starts_with("mqtt://")) {
    rest = url.substr(7);
  } else if (url.starts_with("mqtts://")) {
    a.Tls = true;
    rest = url.substr(8);
  } else {
    return Error("mqtt: адрес брокера должен начинаться с mqtt:// или mqtts://");
  }
  // Only one trailing slash is dropped; any further '/', '?' or '#' is refused below as a path.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  // This check comes before the port is parsed, so credentials can never reach the port error,
  // which quotes the port text.
  if (rest.find('@') != std::string_view::npos) {
    return Error("mqtt: имя пользователя и пароль задаются в \"user\" и \"pass\", а не в адресе брокера");
  }
  if (rest.find_first_of("/?#") != std::string_view::npos) return Error("mqtt: в адресе брокера не может быть пути");
  std::string_view port;
  // For "[fe80::1]:8884" the host is fe80::1 and the port 8884. After ']' only nothing or ':' may
  // follow, and "[::1]:" keeps the default port.
  if (rest.starts_with('[')) {
    const std::size_t end = rest.find(']');
    if (end == std::string_view::npos) return Error("mqtt: неверный адрес IPv6 в адресе брокера");
    a.Host = std::string(rest.substr(1, end - 1));
    rest = rest.substr(end + 1);
    if (!rest.empty() && rest[0] != ':') return Error("mqtt: неверный адрес IPv6 в адресе брокера");
    if (!rest.empty()) port = rest.substr(1);
  } else {
    // Without brackets the first ':' ends the host, so an unbracketed IPv6 address such as "::1"
    // leaves an empty host and is refused.
    const std::size_t colon = rest.find(':');
    a.Host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (a.Host.empty()) return Error("mqtt: в адресе брокера нет имени хоста");
  // The scheme's default applies when no port follows or the port text is empty.
  a.Port = a.Tls ? 8883 : 1883;
  if (!port.empty()) {
    const IntParse p = parseDecimal(port, 32);
    if (p.Status != IntParse::kOk || p.Value < 1 || p.Value > 65535) {
      return Error("mqtt: неверный порт в адресе брокера: " + std::string(port));
    }
    a.Port = static_cast<int>(p.Value);
  }
  return a;
}

namespace {

// A configured topic level set without spaces around it and without a
// final "/", `fallback` when that leaves nothing; "mqtt: в KEY не может быть
// знаков + и #" for one with a wildcard, which would subscribe to others'.
Result<std::string> plainTopic(std::string_view configured, std::string fallback, std::string_view key) {
  std::string topic(trimSpace(configured));
  while (topic.ends_with('/')) topic.pop_back();
  if (topic.empty()) topic = std::move(fallback);
  // A NUL byte is refused with the same message as the wildcards.
  if (topic.find_first_of("+#") != std::string::npos || topic.find('\0') != std::string::npos) {
    return Error("mqtt: в " + std::string(key) + " не может быть знаков + и #");
  }
  return topic;
}

}  // namespace

Result<std::string> topicPrefix(std::string_view configured, std::string_view host) {
  return plainTopic(configured, "torvenix/" + std::string(host), "теме");
}

Result<MqttSettings> mqttSettings(const MqttConfig& m, std::string_view host) {
  MqttSettings s;
  Result<BrokerAddress> broker = parseBrokerUrl(trimSpace(m.Url));
  if (!broker) return broker.error();
  s.Broker = std::move(*broker);
  Result<std::string> topic = topicPrefix(m.Topic, host);
  if (!topic) return topic.error();
  s.Topic = std::move(*topic);
  s.User = m.User;
  s.Pass = m.Pass;
  // An interval below 100 ms, such as 50, is raised to 100 ms.
  s.Interval = std::chrono::milliseconds(std::max<std::int32_t>(m.IntervalMs, 100));
  s.Commands = m.Commands;
  // With discovery off the prefix stays empty, which marks discovery as off.
  if (m.Discovery) {
    Result<std::string> prefix = plainTopic(m.DiscoveryPrefix, kDefaultDiscoveryPrefix, "discovery_prefix");
    if (!prefix) return prefix.error();
    s.DiscoveryPrefix = std::move(*prefix);
  }
  return s;
}

std::string hostName() {
  char buf[256] = {};
  // The buffer starts zeroed and one byte is held back, so the name stays terminated even when it
  // fills the buffer. A failure or an empty name gives "localhost".
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}
