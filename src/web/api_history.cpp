// The fault history: the kept records, newest first, and each record whole.
// These routes answer with HTTP status codes: 404 for a record that is not
// there, 400 for a query value that cannot be used.
#include "base/text.h"
#include "base/time_text.h"
#include "config/config.h"
#include "drive/fault_history.h"
#include "drive/history_store.h"
#include "web/api.h"

namespace {

constexpr std::int64_t kDefaultLimit = 100;
constexpr std::int64_t kMaxLimit = 100000;

void answerStatus(Response& res, int status, const std::string& text) {
  res.status = status;
  answerText(res, text);
}

std::shared_ptr<HistoryStore> recordsOf(Config& c) {
  std::lock_guard<std::mutex> lock(c.Mu);
  return c.Records;
}

// A store error: 404 for an absent record, else 500 with the store's text.
void answerError(Response& res, const Error& err) {
  answerStatus(res, err.is(ErrorKind::kNotFound) ? 404 : 500, err.text());
}

}  // namespace

void API::ListHistory(const Request& req, Response& res) {
  std::int64_t limit = kDefaultLimit;
  if (const std::string text = req.get_param_value("limit"); req.has_param("limit")) {
    const IntParse p = parseDecimal(text, 64);
    if (p.Status != IntParse::kOk || p.Value < 1) return answerStatus(res, 400, "limit: " + parseErrorText(text, p));
    limit = std::min(p.Value, kMaxLimit);
  }
  std::string kind = kFaultKind;
  if (req.has_param("kind")) {
    kind = req.get_param_value("kind");
    if (kind != kFaultKind && kind != kTraceKind) {
      return answerStatus(res, 400, "kind: неизвестный вид записей «" + kind + "» (допустимо fault или trace)");
    }
  }
  // "drive" is a name (without regard to case) or a slave ID, as the records
  // keep them: a drive taken off the list still has its records.
  const std::string drive(trimSpace(req.get_param_value("drive")));
  const std::shared_ptr<HistoryStore> records = recordsOf(*cfg);
  if (!records) return answerAs(res, "[]", kJavascript);
  Result<std::vector<HistoryEntry>> list = records->list(kind, drive, limit);
  if (!list) return answerError(res, list.error());
  Json out = Json::array();
  for (const HistoryEntry& e : *list) out.push_back(historyEntryJson(e));
  answerAs(res, jsonEncode(out), kJavascript);
}

void API::GetHistoryRecord(const Request& req, Response& res) {
  const std::string text = req.get_param_value("id");
  const IntParse p = parseDecimal(text, 64);
  if (p.Status != IntParse::kOk || p.Value < 1) return answerStatus(res, 400, "id: " + parseErrorText(text, p));
  const std::string format = req.get_param_value("format");
  if (!format.empty() && format != "json" && format != "csv") {
    return answerStatus(res, 400, "format: неизвестный формат «" + format + "» (допустимо json или csv)");
  }
  const std::shared_ptr<HistoryStore> records = recordsOf(*cfg);
  if (!records) return answerStatus(res, 404, historyNotFound(p.Value).text());
  Result<std::pair<HistoryEntry, Json>> kept = records->load(p.Value);
  if (!kept) return answerError(res, kept.error());
  const Json record = historyRecordJson(kept->first, kept->second);
  if (format == "csv") {
    res.set_header("Content-Disposition", "attachment; filename=" + historyCsvName(kept->first));
    return answerAs(res, historyCsv(record), "text/csv");
  }
  answerAs(res, jsonEncode(record), kJavascript);
}
