// The drives on the line: their states at a glance, which one is current,
// and the list itself.
#include <cmath>
#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "base/time_text.h"
#include "catalogue/descriptors.h"
#include "config/config.h"
#include "drive/station.h"
#include "web/api.h"

namespace {

// As the state routes give them: the status without empty texts, the fault
// with the model's "no fault" as an empty one.
Json wordTexts(const std::optional<StateWord>& w) { return w ? toJson(w->Texts) : Json::array(); }

Json wordCode(const std::optional<StateWord>& w) { return w ? Json(w->Value) : Json(nullptr); }

Json monitorJson(const std::vector<MonitorReg>& regs) {
  Json list = Json::array();
  for (const MonitorReg& m : regs) {
    const NameAndUnit caption = splitCaption(m.Name);
    Json v;
    v["address"] = m.Address;
    v["name"] = caption.Name;
    v["unit"] = caption.Unit;
    v["value"] = m.Decimal > 0 ? Json(m.Value / std::pow(10.0, m.Decimal)) : Json(m.Value);
    list.push_back(std::move(v));
  }
  return list;
}

// The drive's state: the poller's while it is fresh, else read now.
DrivePoll stateOf(Station& station, Config& c, Drive& d) {
  const DrivePoll last = d.lastPoll();
  // A drive that did not answer is the poller's to try again, when its
  // back-off ends: a reader asking it too would cost the line a second
  // time-out.
  const bool pollersTurn = station.polling() && last.Polled && !last.Answering;
  if (station.fresh(last) || pollersTurn || (last.Polled && d.backedOff(std::chrono::steady_clock::now()))) return last;
  PollSettings s;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    s = PollSettings{c.Mb.BlockReads, c.Mb.BlockMax};
  }
  return d.poll(lineOf(c), s, LinePriority::kInteractive);
}

}  // namespace

void API::GetDrives(const Request&, Response& res) {
  Station& station = stationOf(*cfg);
  const std::shared_ptr<Drive> current = station.current();
  Json list = Json::array();
  for (const std::shared_ptr<Drive>& d : station.drives()) {
    const DrivePoll p = stateOf(station, *cfg, *d);
    Json j;
    j["name"] = d->name();
    j["slave_id"] = d->slaveId();
    j["model"] = d->type();
    j["current"] = d == current;
    j["answering"] = p.Answering;
    j["status"] = wordTexts(p.Status);
    j["fault"] = wordTexts(p.Fault);
    j["warning"] = wordTexts(p.Warning);
    j["fault_code"] = wordCode(p.Fault);
    j["warning_code"] = wordCode(p.Warning);
    j["monitor"] = monitorJson(p.Monitor);
    j["last_ok"] = p.LastOk ? Json(rfc3339Local(*p.LastOk)) : Json(nullptr);
    j["back_off_ms"] = p.BackOff.count();
    j["error"] = p.Error.empty() ? Json(nullptr) : Json(p.Error);
    list.push_back(std::move(j));
  }
  answerAs(res, jsonEncode(list), kJavascript);
}

void API::SetDrive(const Request& req, Response& res) {
  if (!requirePost(req, res)) return;
  Result<Json> body = jsonParseFirst(req.body);
  std::string name;
  Error err = body ? layObject(*body, "drive", {field("name", name)}) : body.error();
  if (!err) err = stationOf(*cfg).makeCurrent(name);
  if (err) {
    logPrint(err);
    return answerText(res, err.text());
  }
  answerText(res, "ok");
}

void API::SetDrives(const Request& req, Response& res) {
  if (!requirePost(req, res)) return;
  Result<Json> body = jsonParseFirst(req.body);
  std::vector<DriveEntry> list;
  Error err = body ? decode(*body, list, "drives") : body.error();
  if (!err) err = stationOf(*cfg).setList(std::move(list));
  if (err) {
    logPrint(err);
    return answerText(res, err.text());
  }
  answerText(res, "ok");
}
