// Announcements that let Home Assistant show the drives of a box with no
// configuration written by hand: one retained config message per entity
// under PREFIX/COMPONENT/BOX/OBJECT/config, the way its MQTT discovery reads
// them. The box is a device of its own; each drive is a device connected
// through it, with a sensor for each monitored value, its status and fault
// texts, its fault code and whether it answers, and, where the box takes
// commands, a button for each command of its model and a number for its
// frequency set-point. Everything but "answering" is unavailable while the
// box is offline or the drive does not answer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/descriptors.h"

struct DiscoveryBox {
  std::string Prefix;  // where Home Assistant listens, "homeassistant"
  std::string Topic;   // TOPIC of the box's own messages
  std::string Host;    // the box's host name, for its device's name
  std::string Version;
  bool Commands = false;  // the box takes commands: buttons and a number
};

// What an announcement needs of one drive.
struct DiscoveredDrive {
  std::string Name;  // the device's name
  std::uint8_t SlaveId = 0;
  std::string Model;
  std::string StateTopic;    // where its state goes out
  std::string CommandTopic;  // its command topics without the last level ("TOPIC/NAME/cmd/")
  std::vector<MonitorReg> Monitor;
  Operations Ops;
  FrequencyConf Freq;
};

// Config topic -> payload of every entity of the box and its drives.
std::map<std::string, std::string> discoveryMessages(const DiscoveryBox& box, const std::vector<DiscoveredDrive>& drives);

// The filter that takes in every config topic of this box and no other's, so
// that what a box announced before (a drive since taken off the list) is
// found again at the next connection and cleared.
std::string discoveryFilter(const DiscoveryBox& box);
bool isDiscoveryTopic(const DiscoveryBox& box, std::string_view topic);

// A unit of the catalogue as Home Assistant knows it ("Гц" is "Hz") and the
// device class it implies; both as they were, and no class, for any other.
struct HaUnit {
  std::string Unit;
  std::string DeviceClass;
};
HaUnit haUnit(const std::string& unit);
