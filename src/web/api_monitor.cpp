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

void API::GetLinkStats(const Request&, Response& res) {
  answerAs(res, jsonEncode(linkStatsJson(linkStats(*cfg))), kJavascript);
}
