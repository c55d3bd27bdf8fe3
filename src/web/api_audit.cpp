// The audit trail of writes to the drive, newest first.
#include "base/log.h"
#include "base/text.h"
#include "drive/audit_trail.h"
#include "web/api.h"

namespace {

constexpr std::int64_t kDefaultLimit = 100;
constexpr std::int64_t kMaxLimit = 100000;

}  // namespace

void API::GetAudit(const Request& req, Response& res) {
  std::int64_t limit = kDefaultLimit;
  if (const std::string text = req.get_param_value("limit"); !text.empty()) {
    const IntParse p = parseDecimal(text, 64);
    if (p.Status != IntParse::kOk || p.Value < 1) return answerText(res, "limit: " + parseErrorText(text, p));
    limit = std::min(p.Value, kMaxLimit);
  }
  // "drive=NAME" keeps that drive's records alone (the name without regard
  // to case, or the slave ID of a drive on the line).
  const std::optional<std::string> drive = driveFilter(*cfg, req);
  Result<std::vector<AuditRecord>> records = newestWrites(*cfg, static_cast<std::size_t>(limit), drive);
  if (!records) return answerText(res, records.error().text());
  // The download is for a person with a spreadsheet; the JSON, for
  // programs, keeps register values.
  if (req.get_param_value("format") == "csv") {
    res.set_header("Content-Disposition",
                   "attachment; filename=audit-" + localTimeText("%Y-%m-%d-%H-%M-%S") + ".csv");
    return answerAs(res, auditCsv(*records, auditView(*cfg)), "text/csv");
  }
  Json list = Json::array();
  for (const AuditRecord& r : *records) list.push_back(auditJson(r));
  answerAs(res, jsonEncode(list), kJavascript);
}
