#include "fleet/ha_discovery.h"

#include <gtest/gtest.h>

// Whose announcement a topic is: this box's alone, whole levels only, so
// that clearing what it no longer has never touches another box's.
TEST(HaDiscoveryTest, OnlyThisBoxsAnnouncementsAreItsOwn) {
  const DiscoveryBox box{"homeassistant", "plant/line-1/box 7", "box7", "v1", false};
  EXPECT_EQ(discoveryFilter(box), "homeassistant/+/plant_line-1_box_7/+/config");
  const struct {
    const char* topic;
    bool ours;
  } cases[] = {
      {"homeassistant/sensor/plant_line-1_box_7/id1_m35/config", true},
      {"homeassistant/binary_sensor/plant_line-1_box_7/box/config", true},
      {"homeassistant/sensor/plant_line-1_box_70/id1_m35/config", false},
      {"homeassistant/sensor/other/plant_line-1_box_7/config", false},
      {"homeassistant/sensor/plant_line-1_box_7/id1/m35/config", false},
      {"homeassistant/sensor/plant_line-1_box_7//config", false},
      {"homeassistant//plant_line-1_box_7/id1_m35/config", false},
      {"homeassistant/sensor/plant_line-1_box_7/id1_m35/state", false},
      {"other/sensor/plant_line-1_box_7/id1_m35/config", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDiscoveryTopic(box, c.topic), c.ours) << c.topic;
  for (const auto& [topic, payload] : discoveryMessages(box, {})) EXPECT_TRUE(isDiscoveryTopic(box, topic)) << topic;
}

// The catalogue's units as Home Assistant knows them, with the class that
// lets it draw and convert them; a unit it has no class for is kept as is.
TEST(HaDiscoveryTest, UnitsOfTheCatalogueGetHomeAssistantsUnitsAndClasses) {
  const struct {
    const char* unit;
    const char* haUnit;
    const char* deviceClass;
  } cases[] = {
      {"Гц", "Hz", "frequency"}, {"А", "A", "current"}, {"В", "V", "voltage"},
      {"кВт", "kW", "power"},    {"%", "%", ""},         {"", "", ""},
  };
  for (const auto& c : cases) {
    const HaUnit u = haUnit(c.unit);
    EXPECT_EQ(u.Unit, c.haUnit) << c.unit;
    EXPECT_EQ(u.DeviceClass, c.deviceClass) << c.unit;
  }
}
