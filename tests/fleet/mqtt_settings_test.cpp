// The broker address and the topic taken from the configuration.
#include "fleet/mqtt_settings.h"

#include <gtest/gtest.h>

TEST(MqttSettingsTest, BrokerAddresses) {
  const struct {
    std::string url;
    std::string want;  // url() of the result, or the error
  } cases[] = {
      {"mqtt://broker", "mqtt://broker:1883"},
      {"mqtts://broker.plant.example", "mqtts://broker.plant.example:8883"},
      {"mqtt://10.0.0.5:11883/", "mqtt://10.0.0.5:11883"},
      {"mqtts://[::1]:8884", "mqtts://[::1]:8884"},
      {"mqtt://[fe80::1]", "mqtt://[fe80::1]:1883"},
      {"tcp://broker:1883", "mqtt: адрес брокера должен начинаться с mqtt:// или mqtts://"},
      {"broker:1883", "mqtt: адрес брокера должен начинаться с mqtt:// или mqtts://"},
      {"mqtt://", "mqtt: в адресе брокера нет имени хоста"},
      {"mqtt://:1883", "mqtt: в адресе брокера нет имени хоста"},
      {"mqtt://broker:0", "mqtt: неверный порт в адресе брокера: 0"},
      {"mqtt://broker:65536", "mqtt: неверный порт в адресе брокера: 65536"},
      {"mqtt://broker:x", "mqtt: неверный порт в адресе брокера: x"},
      {"mqtt://broker/plant", "mqtt: в адресе брокера не может быть пути"},
      {"mqtt://[::1", "mqtt: неверный адрес IPv6 в адресе брокера"},
      // Credentials in the address are refused without being repeated.
      {"mqtt://box:secret@broker", "mqtt: имя пользователя и пароль задаются в \"user\" и \"pass\", а не в адресе брокера"},
  };
  for (const auto& c : cases) {
    Result<BrokerAddress> a = parseBrokerUrl(c.url);
    EXPECT_EQ(a ? a->url() : a.error().text(), c.want) << c.url;
  }
}

TEST(MqttSettingsTest, TopicsAndTheInterval) {
  const struct {
    std::string configured;
    std::string want;
  } cases[] = {
      {"", "torvenix/box-7"},
      {"  ", "torvenix/box-7"},
      {"plant/line1/", "plant/line1"},
      {"plant/+/x", "mqtt: в теме не может быть знаков + и #"},
      {"plant/#", "mqtt: в теме не может быть знаков + и #"},
  };
  for (const auto& c : cases) {
    Result<std::string> t = topicPrefix(c.configured, "box-7");
    EXPECT_EQ(t ? *t : t.error().text(), c.want) << c.configured;
  }

  MqttConfig m;
  m.Url = "mqtt://broker";
  m.IntervalMs = 5;
  Result<MqttSettings> s = mqttSettings(m, "box-7");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->Interval.count(), 100);  // a floor, so that the link cannot flood the bus
  EXPECT_EQ(s->Topic, "torvenix/box-7");
  EXPECT_EQ(s->DiscoveryPrefix, "");  // announcing is asked for, never assumed

  // The announcements' prefix, when asked for: Home Assistant's own unless
  // another is given, and never one with wildcards.
  const struct {
    std::string configured;
    std::string want;
  } prefixes[] = {
      {"", "homeassistant"},
      {"ha/", "ha"},
      {"ha/+", "mqtt: в discovery_prefix не может быть знаков + и #"},
  };
  m.Discovery = true;
  for (const auto& c : prefixes) {
    m.DiscoveryPrefix = c.configured;
    Result<MqttSettings> d = mqttSettings(m, "box-7");
    EXPECT_EQ(d ? d->DiscoveryPrefix : d.error().text(), c.want) << c.configured;
  }
}
