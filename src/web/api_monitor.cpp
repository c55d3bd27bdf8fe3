// Monitoring endpoints: the decoded state words and the monitored values,
// read afresh on every request.
#include <algorithm>
#include <mutex>

#include "config/config.h"
#include "drive/connection.h"
#include "drive/state_reads.h"
#include "web/api.h"

namespace {

void answerList(Response& res, const Result<TextList>& list, const char* contentType) {
  if (!list) return answerAs(res, list.error().text(), contentType);
  answerAs(res, jsonEncode(toJson(*list)), contentType);
}

}  // namespace

void API::GetStatusReg(const Request&, Response& res) {
  Result<TextList> list = readStatusReg(*cfg);
  if (list) list->erase(std::remove(list->begin(), list->end(), std::string()), list->end());
  answerList(res, list, "application/javascript; charset=utf-8");
}

void API::GetErrorsReg(const Request&, Response& res) { answerList(res, readFaultsShown(*cfg), kJavascript); }

void API::GetWarningsReg(const Request&, Response& res) { answerList(res, readWarningsReg(*cfg), kJavascript); }

void API::GetMonitorRegs(const Request&, Response& res) {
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
  answerAs(res, jsonEncode(j), kJavascript);
}
