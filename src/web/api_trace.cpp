// The triggered trace: POST "/trace/" starts a capture, GET "/trace/" shows
// it. Unlike the older routes it answers with HTTP status codes: 400 for a
// request it cannot run, 409 while another capture runs.
#include "base/log.h"
#include "drive/trace.h"
#include "web/api.h"

void API::TraceCapture(const Request& req, Response& res) {
  if (req.method != "POST") return answerAs(res, jsonEncode(traceOf(*cfg).state()), kJavascript);
  const auto refuse = [&res](int status, const Error& err) {
    logPrint(err.text());
    res.status = status;
    answerText(res, err.text());
  };
  Result<Json> body = jsonParseFirst(req.body);
  if (!body) return refuse(400, Error("осциллограф: " + body.error().text()));
  Result<TraceSettings> settings = traceSettingsOf(*body);
  if (!settings) return refuse(400, settings.error());
  if (Error err = traceOf(*cfg).start(*settings)) return refuse(err.is(ErrorKind::kBusy) ? 409 : 400, err);
  answerAs(res, jsonEncode(traceOf(*cfg).state()), kJavascript);
}
