// Diagnosis of the link: the doctor's checks, and the bus scan with its last
// result.
#include "config/config.h"
#include "drive/bus_scan.h"
#include "drive/doctor.h"
#include "web/api.h"

void API::Doctor(const Request&, Response& res) {
  answerAs(res, jsonEncode(doctorJson(runDoctor(*cfg))), kJavascript);
}

// POST starts a scan and answers "ok" at once, or why none can start (one
// runs already, emulation); its progress is on "/progress/", a stop goes
// through "/cancel/". GET gives {"running": true, "found": null} while one
// runs, then its result; {"found": null} before the first.
void API::Scan(const Request& req, Response& res) {
  if (req.method == "POST") {
    Error err = startScan(*cfg);
    return answerText(res, err ? err.text() : "ok");
  }
  if (scanRunning(*cfg)) return answerAs(res, jsonEncode(Json{{"running", true}, {"found", nullptr}}), kJavascript);
  ScanResult last;
  Json answer = lastScan(*cfg, &last) ? scanJson(last) : Json{{"found", nullptr}};
  answer["running"] = false;
  answerAs(res, jsonEncode(answer), kJavascript);
}
