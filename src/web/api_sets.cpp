// Parameter sets: snapshots, comparison, verified restore, and the progress
// and cancel of the long drive operations behind them.
#include "base/log.h"
#include "base/text.h"
#include "base/time_text.h"
#include "config/config.h"
#include "drive/param_sets.h"
#include "drive/registers.h"
#include "drive/restore.h"
#include "drive/snapshots.h"
#include "drive/trace.h"
#include "tables/register_file.h"
#include "web/api.h"
#include "web/roles.h"
#include "web/sign_in.h"

namespace {

// The shared pointer is copied under c.Mu, so the store stays alive after the lock is released. It
// is null when no store exists, and callers check for that.
std::shared_ptr<SnapshotStore> snapshotStore(Config& c) {
  std::lock_guard<std::mutex> lock(c.Mu);
  return c.Snapshots;
}

// The set a request names: the uploaded file (multipart field "file") when
// there is one, otherwise the set named in the query ("drive", "factory",
// "snapshot:ID" or a file name).
Result<ParamSet> requestedSet(Config& c, const Request& req, const std::string& spec) {
  // An upload takes precedence: a multipart request with a "file" field ignores spec. An upload
  // with no file name is labelled "file".
  if (req.is_multipart_form_data() && req.has_file("file")) {
    const httplib::MultipartFormData file = req.get_file_value("file");
    Result<Rows> rows = parseRegisterSet(file.content);
    if (!rows) return rows.error();
    return fileSet(c, *rows, file.filename.empty() ? "file" : file.filename);
  }
  // With no upload and no spec, there is no default set; the request is answered with an error.
  if (spec.empty()) return Error("не указан набор параметров");
  return namedSet(c, spec);
}

}  // namespace

void API::TakeSnapshot(const Request& req, Response& res) {
  if (!requirePost(req, res)) return;
  Result<Json> body = jsonParseFirst(req.body);
  std::string name;
  std::int64_t remove = 0;
  if (Error err = body ? layObject(*body, "snapshot", {field("name", name), field("delete", remove)}) : body.error()) {
    return answerText(res, err.text());
  }
  // "delete" is checked before the name, so a body {"delete": 3} removes snapshot 3 with no name
  // given. Zero or a negative value takes a snapshot instead.
  if (remove > 0) {
    std::shared_ptr<SnapshotStore> store = snapshotStore(*cfg);
    if (!store) return answerText(res, "снимки недоступны: нет хранилища");
    Error err = store->remove(remove);
    if (!err) logPrint("снимок удалён:", remove);
    return answerText(res, err ? err.text() : "ok");
  }
  if (trimSpace(name).empty()) return answerText(res, "у снимка должно быть имя");
  Result<std::shared_ptr<Drive>> drive = queryDrive(*cfg, req);
  if (!drive) return answerText(res, drive.error().text());
  std::int64_t id = 0;
  std::vector<std::string> warnings;
  // The trimmed name is what gets stored, while the log line below prints the name as sent. The
  // read fills in the new ID and any per-row warnings.
  if (Error err = readTable(*cfg, std::string(trimSpace(name)), &id, &warnings, drive->get())) {
    return answerText(res, err.text());
  }
  logPrint("снимок сохранён: " + std::to_string(id) + " " + name);
  Json said = Json::array();
  for (const std::string& w : warnings) said.push_back(w);
  // The answer holds the new ID and the warnings, e.g. {"id": 7, "warnings": []}.
  answerAs(res, jsonEncode(Json{{"id", id}, {"warnings", said}}), kJavascript);
}

// "drive=NAME" keeps that drive's snapshots alone (the name without regard
// to case, or the slave ID of a drive on the line).
void API::ListSnapshots(const Request& req, Response& res) {
  std::shared_ptr<SnapshotStore> store = snapshotStore(*cfg);
  if (!store) return answerAs(res, "[]", kJavascript);
  Result<std::vector<SnapshotInfo>> list = store->list();
  if (!list) return answerText(res, list.error().text());
  Json out = Json::array();
  std::optional<std::string> drive = driveFilter(*cfg, req);
  // Both sides are lowercased before comparing. While a filter is given, a snapshot with no drive
  // recorded is always skipped.
  if (drive) drive = toLowerUtf8(*drive);
  for (const SnapshotInfo& s : *list) {
    if (drive && (!s.Drive || toLowerUtf8(*s.Drive) != *drive)) continue;
    out.push_back(snapshotInfoJson(s));
  }
  answerAs(res, jsonEncode(out), kJavascript);
}

void API::Compare(const Request& req, Response& res) {
  // The first set is always named in the query, while the second may be an uploaded file.
  Result<ParamSet> a = namedSet(*cfg, req.get_param_value("a"));
  if (!a) return answerText(res, a.error().text());
  Result<ParamSet> b = requestedSet(*cfg, req, req.get_param_value("b"));
  if (!b) return answerText(res, b.error().text());
  answerAs(res, jsonEncode(comparisonJson(compareSets(*cfg, *a, *b))), kJavascript);
}

void API::PlanRestore(const Request& req, Response& res) {
  if (!requirePost(req, res)) return;
  std::string source;
  // A multipart body is not parsed as JSON, so source stays empty and the set has to come from the
  // uploaded file; without one, requestedSet answers with an error.
  if (!req.is_multipart_form_data()) {
    Result<Json> body = jsonParseFirst(req.body);
    if (Error err = body ? layObject(*body, "restore", {field("source", source)}) : body.error()) {
      return answerText(res, err.text());
    }
  }
  Result<ParamSet> target = requestedSet(*cfg, req, source);
  if (!target) return answerText(res, target.error().text());
  Result<RestorePlan> plan = planRestore(*cfg, *target);
  if (!plan) return answerText(res, plan.error().text());
  answerAs(res, jsonEncode(planJson(*plan)), kJavascript);
}

void API::Restore(const Request& req, Response& res) {
  if (!requirePost(req, res)) return;
  Result<Json> body = jsonParseFirst(req.body);
  std::int64_t plan = 0;
  // The body carries only a plan number. runPendingRestore resolves and runs it, recording the web
  // origin with the writes.
  if (Error err = body ? layObject(*body, "restore", {field("plan", plan)}) : body.error()) {
    return answerText(res, err.text());
  }
  Result<RestoreSummary> summary = runPendingRestore(*cfg, plan, webOrigin(*cfg, req));
  answerText(res, summary ? summaryText(*summary) : summary.error().text());
}

void API::GetProgress(const Request&, Response& res) {
  const OperationProgress::State s = cfg->Work.state();
  // An empty Op means that no operation runs, and then only {"op": ""} is sent. The other fields
  // come from the same state() copy, so they agree with each other.
  if (s.Op.empty()) return answerAs(res, jsonEncode(Json{{"op", ""}}), kJavascript);
  Json j = Json::object();
  j["op"] = s.Op;
  j["done"] = s.Done;
  j["total"] = s.Total;
  j["errors"] = s.Errors;
  j["started"] = rfc3339Local(s.Started);
  answerAs(res, jsonEncode(j), kJavascript);
}

void API::Cancel(const Request& req, Response& res) {
  if (!requirePost(req, res)) return;
  // The running operation is cancelled for every caller that passes the POST check; the trace is
  // cancelled only for a role at or above kTraceRole.
  cfg->Work.cancel();
  // A running trace stops too, for those who may stop it.
  if (signedIn().Can >= kTraceRole) traceOf(*cfg).cancel();
  logPrint("отмена операции по запросу");
  answerText(res, "ok");
}

void API::GetValueMarks(const Request& req, Response& res) {
  const TableMarks m = tableMarks(*cfg);
  Json rows = Json::array();
  for (const ValueMark& v : m.Rows) {
    rows.push_back({{"code", v.Code},
                    {"address", v.Address},
                    {"known", v.Known},
                    {"differs", v.DiffersFromFactory ? Json(*v.DiffersFromFactory) : Json(nullptr)}});
  }
  // The panel asks after every table fetch; a long table's marks are tens of
  // kilobytes that seldom change.
  answerRevalidated(req, res, jsonEncode(Json{{"read", m.Read}, {"rows", rows}}));
}
