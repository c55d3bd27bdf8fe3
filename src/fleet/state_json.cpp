/*
 * Renders a DriveState as the MQTT state JSON, with texts and codes null where a word was not
 * read.
 */
#include "fleet/state_json.h"

namespace {

Json texts(const std::optional<StateWord>& w) {
  if (!w) return Json(nullptr);
  Json list = Json::array();
  for (const std::string& t : w->Texts) {
    // Empty texts are dropped, so a read word whose texts are all empty gives an empty list, while
    // an unread one gives null.
    if (!t.empty()) list.push_back(t);
  }
  return list;
}

Json code(const std::optional<StateWord>& w) { return w ? Json(w->Value) : Json(nullptr); }

}  // namespace

Json stateJson(const DriveState& s) {
  Json j = Json::object();
  j["connected"] = s.Connected;
  j["emulation"] = s.Emulate;
  j["model"] = s.Model;
  j["status"] = texts(s.Status);
  j["status_code"] = code(s.Status);
  j["fault"] = texts(s.Fault);
  j["fault_code"] = code(s.Fault);
  j["warning"] = texts(s.Warning);
  j["warning_code"] = code(s.Warning);
  Json monitor = Json::array();
  for (const MonitorValue& v : s.Monitor) {
    Json m = Json::object();
    m["address"] = v.Address;
    // A value whose address matches no parameter has no "code" member at all.
    if (!v.Code.empty()) m["code"] = v.Code;
    m["name"] = v.Name;
    m["unit"] = v.Unit;
    m["value"] = v.value();
    monitor.push_back(std::move(m));
  }
  j["monitor"] = std::move(monitor);
  // An empty error becomes null.
  j["error"] = s.Error.empty() ? Json(nullptr) : Json(s.Error);
  return j;
}
