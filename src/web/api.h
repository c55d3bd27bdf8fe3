// The web service's handlers. Each answers with status 200, errors included:
// an error is the text of the body, the same text the log gets. The fault
// history's routes, newer, say their errors with HTTP status codes too.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "drive/write_path.h"
#include "web/params_answer.h"

struct Config;
class Drive;
class SignInGate;

using Request = httplib::Request;
using Response = httplib::Response;

struct API {
  Config* cfg = nullptr;
  std::shared_ptr<SignInGate> signIn;
  ParamsAnswer paramsAnswer;

  // Connection and settings.
  void GetModbusConfig(const Request& req, Response& res);
  void GetOperations(const Request& req, Response& res);
  void SetInverterType(const Request& req, Response& res);
  void Status(const Request& req, Response& res);
  void SetModbusConfig(const Request& req, Response& res);
  void Connect(const Request& req, Response& res);
  void Disconnect(const Request& req, Response& res);
  void SetEeprom(const Request& req, Response& res);
  void GetFreqConf(const Request& req, Response& res);
  void GetLog(const Request& req, Response& res);

  // Registers and the parameter table.
  void ReadReg(const Request& req, Response& res);
  void ReadRegs(const Request& req, Response& res);
  void WriteReg(const Request& req, Response& res);
  void WriteRegs(const Request& req, Response& res);
  void GetRegsHTML(const Request& req, Response& res);
  void GetRegsCSV(const Request& req, Response& res);
  void GetParamsJSON(const Request& req, Response& res);
  void ImportParams(const Request& req, Response& res);
  void ExportRegs(const Request& req, Response& res);

  // Monitoring.
  void GetStatusReg(const Request& req, Response& res);
  void GetErrorsReg(const Request& req, Response& res);
  void GetWarningsReg(const Request& req, Response& res);
  void GetMonitorRegs(const Request& req, Response& res);
  void GetLinkStats(const Request& req, Response& res);

  // The drives on the line.
  void GetDrives(const Request& req, Response& res);
  void SetDrive(const Request& req, Response& res);
  void SetDrives(const Request& req, Response& res);

  // Diagnosis of the link and the bus scan.
  void Doctor(const Request& req, Response& res);
  void Scan(const Request& req, Response& res);

  // The audit trail of writes.
  void GetAudit(const Request& req, Response& res);

  // The fault history: "/faults/" lists, "/fault/" gives one record.
  void ListHistory(const Request& req, Response& res);
  void GetHistoryRecord(const Request& req, Response& res);

  // Parameter sets and the long operations.
  void TakeSnapshot(const Request& req, Response& res);
  void ListSnapshots(const Request& req, Response& res);
  void Compare(const Request& req, Response& res);
  void PlanRestore(const Request& req, Response& res);
  void Restore(const Request& req, Response& res);
  void GetProgress(const Request& req, Response& res);
  void Cancel(const Request& req, Response& res);
  void GetValueMarks(const Request& req, Response& res);

  // The triggered trace: GET its state and samples, POST starts one.
  void TraceCapture(const Request& req, Response& res);

  // The fleet: Prometheus metrics, the state of the MQTT link and of the
  // Modbus TCP gateway.
  void GetMetrics(const Request& req, Response& res);
  void GetMqtt(const Request& req, Response& res);
  void GetGateway(const Request& req, Response& res);

  // Who is signed in, and the accounts.
  void GetAccount(const Request& req, Response& res);
  void Users(const Request& req, Response& res);

  // Pages and files.
  void GetManual(const Request& req, Response& res);
  void GetStatic(const Request& req, Response& res);
};

inline constexpr const char* kJavascript = "application/javascript";
// On an export's answer: the codes of the rows left out for want of a value
// read from the drive, each percent-encoded, joined by ",".
inline constexpr const char* kUnreadHeader = "X-Unread-Codes";
inline constexpr const char* kPlainText = "text/plain; charset=utf-8";

// A body without a content type of its own: plain UTF-8 text, or nothing at
// all for an empty body.
void answerText(Response& res, std::string_view text);

// A body under the given content type, also when it is empty.
void answerAs(Response& res, std::string_view text, const char* contentType);

// A JSON answer the panel asks for again and again while it seldom changes:
// sent with its entity tag and always revalidated, 304 without a body when
// the client holds it already, gzip-compressed for a client that takes it.
void answerRevalidated(const Request& req, Response& res, const std::string& json);

// Who writes from the panel: the account signed in, and the address the
// request came from.
WriteOrigin webOrigin(Config& c, const Request& req);

// The drive a register or table route acts on: "drive=NAME" (a name or a
// slave ID) names one without making it current; without it, the current
// drive (null). A drive not on the line is an error, and nothing is done.
Result<std::shared_ptr<Drive>> queryDrive(Config& c, const Request& req);

// The name a "drive=" filter of records means: the name of the drive of the
// line it names by name or slave ID, else the text itself (records outlive
// a drive taken off the list). Null without the query.
std::optional<std::string> driveFilter(Config& c, const Request& req);

// "no POST request" for any other method; true when the request may go on.
bool requirePost(const Request& req, Response& res);
