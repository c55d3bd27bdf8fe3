// Monitoring endpoints: the decoded state words and the monitored values,
// read afresh on every request.
#include <algorithm>
#include <mutex>

#include "config/config.h"
#include "link/status.h"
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

// The fault descriptor's text for the value 0 is the drive's own "no fault"
// (one catalogue family says "Аварий нет" there, another leaves it empty).
// It is answered as an empty text, as the panel takes it: no fault, and never
// an alarm.
void API::GetErrorsReg(const Request&, Response& res) {
  std::string noFault;
  {
    std::lock_guard<std::mutex> lock(cfg->Mu);
    if (cfg->ErrReg.Bytes) {
      if (const auto it = cfg->ErrReg.Bytes->find(0); it != cfg->ErrReg.Bytes->end()) noFault = it->second;
    }
  }
  Result<TextList> list = readErrorsReg(*cfg);
  if (list && !noFault.empty()) std::replace(list->begin(), list->end(), noFault, std::string());
  answerList(res, list, kJavascript);
}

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
