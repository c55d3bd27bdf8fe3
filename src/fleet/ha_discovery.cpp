#include "fleet/ha_discovery.h"

#include "base/json.h"
#include "base/text.h"

namespace {

// Home Assistant takes letters, digits, "_" and "-" in a node or object ID;
// the box's topic gives its ID with every other character as "_".
std::string boxId(const DiscoveryBox& box) {
  std::string id;
  for (const char ch : box.Topic) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
    id += plain ? ch : '_';
  }
  return id;
}

// A drive keeps its entities when renamed: they go by its slave ID.
std::string driveSlot(const DiscoveredDrive& d) { return "id" + std::to_string(d.SlaveId); }

// How an entity of a drive is shown.
enum class Shown {
  kWhileAnswering,  // from the drive's state, available while it answers
  kAlways,          // from the drive's state, available while the box is
  kCommand,         // a control: no state, available while the box is
};

class Announcer {
 public:
  explicit Announcer(const DiscoveryBox& box) : box_(box), id_(boxId(box)) {}

  void boxEntity() {
    Json e = Json::object();
    e["name"] = "В сети";
    e["device_class"] = "connectivity";
    e["entity_category"] = "diagnostic";
    // The box's own availability is its state: no availability of its own,
    // or it would be "unavailable" just when it says "offline".
    e["state_topic"] = availability();
    e["payload_on"] = "online";
    e["payload_off"] = "offline";
    Json dev = Json::object();
    dev["identifiers"] = Json::array({id_});
    dev["name"] = "Torvenix " + box_.Host;
    dev["model"] = "Torvenix";
    dev["sw_version"] = box_.Version;
    e["device"] = std::move(dev);
    put("binary_sensor", "box", std::move(e));
  }

  void drive(const DiscoveredDrive& d) {
    const std::string slot = driveSlot(d);
    for (const MonitorReg& m : d.Monitor) {
      const NameAndUnit caption = splitCaption(m.Name);
      const HaUnit unit = haUnit(caption.Unit);
      Json e = entity(d, caption.Name, Shown::kWhileAnswering);
      e["value_template"] =
          "{% for m in value_json.monitor if m.address == " + std::to_string(m.Address) + " %}{{ m.value }}{% endfor %}";
      if (!unit.Unit.empty()) e["unit_of_measurement"] = unit.Unit;
      if (!unit.DeviceClass.empty()) e["device_class"] = unit.DeviceClass;
      e["state_class"] = "measurement";
      if (m.Decimal > 0) e["suggested_display_precision"] = m.Decimal;
      put("sensor", slot + "_m" + std::to_string(m.Address), std::move(e));
    }
    {
      Json e = entity(d, "Состояние", Shown::kWhileAnswering);
      e["value_template"] = "{{ (value_json.status or []) | join(', ') | truncate(255) }}";
      e["icon"] = "mdi:information-outline";
      put("sensor", slot + "_status", std::move(e));
    }
    {
      // No fault reads as "нет" rather than as an empty state.
      Json e = entity(d, "Авария", Shown::kWhileAnswering);
      e["value_template"] =
          "{% set t = (value_json.fault or []) | join(', ') %}{{ (t if t else 'нет') | truncate(255) }}";
      e["icon"] = "mdi:alert-outline";
      put("sensor", slot + "_fault", std::move(e));
    }
    {
      Json e = entity(d, "Код аварии", Shown::kWhileAnswering);
      e["value_template"] = "{{ value_json.fault_code }}";
      e["entity_category"] = "diagnostic";
      put("sensor", slot + "_fault_code", std::move(e));
    }
    {
      // Whether the drive answers is the one thing to know while it does not.
      Json e = entity(d, "Отвечает", Shown::kAlways);
      e["value_template"] = "{{ 'ON' if value_json.connected and value_json.error is none else 'OFF' }}";
      e["device_class"] = "connectivity";
      e["entity_category"] = "diagnostic";
      put("binary_sensor", slot + "_answering", std::move(e));
    }
    if (!box_.Commands) return;
    if (d.Ops.Bytes) {
      for (const auto& [code, caption] : *d.Ops.Bytes) {
        if (caption.empty()) continue;
        Json e = entity(d, caption, Shown::kCommand);
        e["command_topic"] = d.CommandTopic + "command";
        e["payload_press"] = caption;
        e["retain"] = false;
        put("button", slot + "_cmd_" + std::to_string(code), std::move(e));
      }
    }
    if (d.Freq.Step > 0) {
      // The set-point as the panel's field takes it: percent of the
      // reference parameter, or hertz where the model has none.
      const bool percent = !d.Freq.Ref.empty();
      Json e = entity(d, d.Freq.Title.empty() ? "Задание частоты" : d.Freq.Title, Shown::kCommand);
      e["command_topic"] = d.CommandTopic + "frequency";
      e["min"] = 0;
      e["max"] = static_cast<double>(d.Freq.Max) / d.Freq.Step;
      e["step"] = 1.0 / d.Freq.Step;
      e["mode"] = "box";
      e["unit_of_measurement"] = percent ? "%" : "Hz";
      if (!percent) e["device_class"] = "frequency";
      e["retain"] = false;
      e["optimistic"] = true;
      put("number", slot + "_setpoint", std::move(e));
    }
  }

  std::map<std::string, std::string> take() { return std::move(out_); }

 private:
  std::string availability() const { return box_.Topic + "/availability"; }

  // An entity of drive `d`, its device connected through the box's.
  Json entity(const DiscoveredDrive& d, const std::string& name, Shown shown) {
    Json e = Json::object();
    e["name"] = name;
    if (shown != Shown::kCommand) e["state_topic"] = d.StateTopic;
    Json avail = Json::array({Json{{"topic", availability()}}});
    if (shown == Shown::kWhileAnswering) {
      avail.push_back(Json{{"topic", d.StateTopic},
                           {"value_template", "{{ 'online' if value_json.connected and value_json.error is none "
                                              "and value_json.monitor | length > 0 else 'offline' }}"}});
      e["availability_mode"] = "all";
    }
    e["availability"] = std::move(avail);
    Json dev = Json::object();
    dev["identifiers"] = Json::array({id_ + "_" + driveSlot(d)});
    dev["name"] = d.Name;
    dev["model"] = d.Model;
    dev["via_device"] = id_;
    e["device"] = std::move(dev);
    return e;
  }

  void put(const std::string& component, const std::string& object, Json e) {
    e["unique_id"] = id_ + "_" + object;
    e["origin"] = Json{{"name", "Torvenix"}, {"sw_version", box_.Version}};
    out_[box_.Prefix + "/" + component + "/" + id_ + "/" + object + "/config"] = jsonEncode(e);
  }

  const DiscoveryBox& box_;
  const std::string id_;
  std::map<std::string, std::string> out_;
};

}  // namespace

std::map<std::string, std::string> discoveryMessages(const DiscoveryBox& box,
                                                     const std::vector<DiscoveredDrive>& drives) {
  Announcer a(box);
  a.boxEntity();
  for (const DiscoveredDrive& d : drives) a.drive(d);
  return a.take();
}

std::string discoveryFilter(const DiscoveryBox& box) { return box.Prefix + "/+/" + boxId(box) + "/+/config"; }

bool isDiscoveryTopic(const DiscoveryBox& box, std::string_view topic) {
  // PREFIX/COMPONENT/BOX/OBJECT/config, each of the two free levels whole.
  const std::string head = box.Prefix + "/";
  if (!topic.starts_with(head) || !topic.ends_with("/config")) return false;
  std::string_view rest = topic.substr(head.size(), topic.size() - head.size() - 7);
  const std::size_t first = rest.find('/');
  if (first == std::string_view::npos || first == 0) return false;
  rest.remove_prefix(first + 1);
  const std::string node = boxId(box) + "/";
  if (!rest.starts_with(node)) return false;
  rest.remove_prefix(node.size());
  return !rest.empty() && rest.find('/') == std::string_view::npos;
}

HaUnit haUnit(const std::string& unit) {
  static const std::map<std::string, HaUnit> known = {
      {"Гц", {"Hz", "frequency"}},   {"Hz", {"Hz", "frequency"}},      {"А", {"A", "current"}},
      {"A", {"A", "current"}},       {"В", {"V", "voltage"}},          {"V", {"V", "voltage"}},
      {"кВт", {"kW", "power"}},      {"kW", {"kW", "power"}},          {"Вт", {"W", "power"}},
      {"W", {"W", "power"}},         {"°C", {"°C", "temperature"}},    {"℃", {"°C", "temperature"}},
      {"об/мин", {"rpm", ""}},       {"мин-1", {"rpm", ""}},
  };
  const auto it = known.find(std::string(trimSpace(unit)));
  if (it != known.end()) return it->second;
  return {unit, ""};
}
