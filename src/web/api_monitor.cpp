// Monitoring endpoints: the decoded state words and the monitored values,
// read afresh on every request.
#include <algorithm>
#include <mutex>

#include "config/config.h"
#include "drive/connection.h"
#include "drive/state_reads.h"
#include "drive/station.h"
#include "web/api.h"

namespace {

void answerList(Response& res, const Result<TextList>& list, const char* contentType) {
  if (!list) return answerAs(res, list.error().text(), contentType);
  answerAs(res, jsonEncode(toJson(*list)), contentType);
}

// The drive a state route reads: "drive=NAME" names it; while the poller
// runs it is the current drive. Null for the record's own reads, as without
// a list of drives. An unknown name is answered here (*answered set).
std::shared_ptr<Drive> routeDrive(Config& c, const Request& req, Response& res, bool* answered) {
  *answered = false;
  Station& station = stationOf(c);
  if (req.has_param("drive")) {
    Result<std::shared_ptr<Drive>> d = station.find(req.get_param_value("drive"));
    if (d) return *d;
    *answered = true;
    answerAs(res, d.error().text(), kJavascript);
    return nullptr;
  }
  return station.polling() ? station.current() : nullptr;
}

// The poller's last reading when it is younger than its period.
std::optional<DrivePoll> freshPoll(Config& c, const Drive& d) {
  const DrivePoll p = d.lastPoll();
  if (!p.Answering || !stationOf(c).fresh(p)) return std::nullopt;
  return p;
}

Result<TextList> wordOf(Config& c, const Drive& d, std::optional<StateWord> DrivePoll::*word,
                        Result<StateWord> (Drive::*read)(Line&, LinePriority) const) {
  if (std::optional<DrivePoll> p = freshPoll(c, d)) return ((*p).*word) ? ((*p).*word)->Texts : TextList{};
  Result<StateWord> w = (d.*read)(lineOf(c), LinePriority::kInteractive);
  if (!w) return w.error();
  return w->Texts;
}

}  // namespace

void API::GetStatusReg(const Request& req, Response& res) {
  bool answered;
  if (std::shared_ptr<Drive> d = routeDrive(*cfg, req, res, &answered)) {
    return answerList(res, wordOf(*cfg, *d, &DrivePoll::Status, &Drive::readStatus),
                      "application/javascript; charset=utf-8");
  }
  if (answered) return;
  Result<TextList> list = readStatusReg(*cfg);
  if (list) list->erase(std::remove(list->begin(), list->end(), std::string()), list->end());
  answerList(res, list, "application/javascript; charset=utf-8");
}

void API::GetErrorsReg(const Request& req, Response& res) {
  bool answered;
  if (std::shared_ptr<Drive> d = routeDrive(*cfg, req, res, &answered)) {
    return answerList(res, wordOf(*cfg, *d, &DrivePoll::Fault, &Drive::readFault), kJavascript);
  }
  if (!answered) answerList(res, readFaultsShown(*cfg), kJavascript);
}

void API::GetWarningsReg(const Request& req, Response& res) {
  bool answered;
  if (std::shared_ptr<Drive> d = routeDrive(*cfg, req, res, &answered)) {
    return answerList(res, wordOf(*cfg, *d, &DrivePoll::Warning, &Drive::readWarning), kJavascript);
  }
  if (!answered) answerList(res, readWarningsReg(*cfg), kJavascript);
}

void API::GetMonitorRegs(const Request& req, Response& res) {
  bool answered;
  if (std::shared_ptr<Drive> d = routeDrive(*cfg, req, res, &answered)) {
    if (std::optional<DrivePoll> p = freshPoll(*cfg, *d)) return answerAs(res, jsonEncode(toJson(p->Monitor)), kJavascript);
    PollSettings s;
    {
      std::lock_guard<std::mutex> lock(cfg->Mu);
      s = PollSettings{cfg->Mb.BlockReads, cfg->Mb.BlockMax};
    }
    Result<std::vector<MonitorReg>> read = d->readMonitor(lineOf(*cfg), s, LinePriority::kInteractive);
    if (!read) return answerAs(res, read.error().text(), kJavascript);
    return answerAs(res, jsonEncode(toJson(*read)), kJavascript);
  }
  if (answered) return;
  if (Error err = readMonitorRegs(*cfg)) return answerAs(res, err.text(), kJavascript);
  Json list;
  {
    std::lock_guard<std::mutex> lock(cfg->Mu);
    list = toJson(cfg->MonRegs);
  }
  answerAs(res, jsonEncode(list), kJavascript);
}

// The figures, then what the connection card says of the port: "port_fault"
// (the error of a port that failed the last transaction) and "open_error"
// (why the last connect could not open it), each null when there is none.
void API::GetLinkStats(const Request&, Response& res) {
  const LinkState s = linkState(*cfg);
  Json j = linkStatsJson(s.Stats);
  j["port_fault"] = s.PortFault.empty() ? Json(nullptr) : Json(s.PortFault);
  j["open_error"] = s.OpenError.empty() ? Json(nullptr) : Json(s.OpenError);
  // Per slave address, as text: the figures of the requests sent to it, so
  // that a drive that fails shows apart from the ones that answer.
  Json slaves = Json::object();
  for (const auto& [id, stats] : s.Slaves) slaves[std::to_string(id)] = linkStatsJson(stats);
  j["slaves"] = std::move(slaves);
  answerAs(res, jsonEncode(j), kJavascript);
}
