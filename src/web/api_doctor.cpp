// Diagnosis of the link: the doctor's checks, and the bus scan with its last
// result.
#include "config/config.h"
#include "drive/bus_scan.h"
#include "drive/doctor.h"
#include "web/api.h"

void API::Doctor(const Request&, Response& res) {
  answerAs(res, jsonEncode(doctorJson(runDoctor(*cfg))), kJavascript);
}

// POST runs a scan and answers with its result when it ends (its progress
// meanwhile on "/progress/", a stop through "/cancel/"); GET gives the last
// result, or {"found": null} before the first.
void API::Scan(const Request& req, Response& res) {
  if (req.method != "POST") {
    ScanResult last;
    if (!lastScan(*cfg, &last)) return answerAs(res, jsonEncode(Json{{"found", nullptr}}), kJavascript);
    return answerAs(res, jsonEncode(scanJson(last)), kJavascript);
  }
  Result<ScanResult> r = scanBus(*cfg);
  if (!r) return answerText(res, r.error().text());
  answerAs(res, jsonEncode(scanJson(*r)), kJavascript);
}
