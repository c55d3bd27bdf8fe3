// Register endpoints: single reads and checked writes, the whole table, its
// views, and register-table files in and out.
#include <algorithm>
#include <ctime>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "drive/drive.h"
#include "drive/registers.h"
#include "drive/station.h"
#include "drive/table.h"
#include "drive/write_path.h"
#include "tables/param_views.h"
#include "tables/register_file.h"
#include "web/api.h"
#include "web/entity_tag.h"
#include "web/gzip.h"
#include "web/router.h"
#include "web/sign_in.h"

// Marks a write as coming from the web panel, with the caller's remote address and the signed-in
// user, so that the write path can record who made it.
WriteOrigin webOrigin(Config&, const Request& req) {
  WriteOrigin o;
  o.Source = "web";
  o.Remote = req.remote_addr;
  o.User = signedIn().User;
  return o;
}

// No "drive" parameter means no filter. A name the station finds is replaced by the drive's own
// name, so a differently cased name or a slave ID matches the stored name. A name it cannot find
// is kept as typed, so a drive taken off the list still has its records.
std::optional<std::string> driveFilter(Config& c, const Request& req) {
  if (!req.has_param("drive")) return std::nullopt;
  const std::string wanted = req.get_param_value("drive");
  Result<std::shared_ptr<Drive>> d = stationOf(c).find(wanted);
  return d ? (*d)->name() : wanted;
}

// An absent "drive" gives a null drive, not an error, and callers pass that null on. A name the
// station cannot find gives find's error, which each caller sends back as its answer.
Result<std::shared_ptr<Drive>> queryDrive(Config& c, const Request& req) {
  if (!req.has_param("drive")) return std::shared_ptr<Drive>();
  return stationOf(c).find(req.get_param_value("drive"));
}

void API::ReadReg(const Request& req, Response& res) {
  // The address is the third path segment: a path "/x/123" splits into "", "x" and "123". A path
  // without one is answered with an empty text.
  const std::vector<std::string> parts = splitString(req.path, "/");
  const std::string text = parts.size() > 2 ? parts[2] : "";
  if (text.empty()) return answerText(res, "");
  const IntParse n = parseDecimal(text, 32);
  if (n.Status != IntParse::kOk) return answerText(res, parseErrorText(text, n));
  Result<std::shared_ptr<Drive>> drive = queryDrive(*cfg, req);
  if (!drive) return answerText(res, drive.error().text());
  Result<std::uint16_t> v = readRegIntoTable(*cfg, static_cast<std::uint16_t>(n.Value), drive->get());
  answerText(res, v ? std::to_string(*v) : v.error().text());
}

// "ok" after a read of the whole table; "ok: " and its warnings, joined by
// "; ", when rows failed or the values do not fit the model; the error of a
// read that stopped.
void API::ReadRegs(const Request& req, Response& res) {
  Result<std::shared_ptr<Drive>> drive = queryDrive(*cfg, req);
  if (!drive) return answerText(res, drive.error().text());
  std::vector<std::string> warnings;
  Error err = readParams(*cfg, &warnings, drive->get());
  if (err) return answerText(res, err.text());
  answerText(res, warnings.empty() ? "ok" : "ok: " + joinStrings(warnings, "; "));
}

void API::WriteReg(const Request& req, Response& res) {
  if (!requirePost(req, res)) return;
  Result<Json> body = jsonParseFirst(req.body);
  std::uint16_t address = 0, value = 0;
  // The body must hold a "register" object whose Address and Value fit in 16 bits. A parse error
  // or a bad field is answered before any drive is looked up.
  if (Error err = body ? layObject(*body, "register", {field("Address", address), field("Value", value)})
                       : body.error()) {
    return answerText(res, err.text());
  }
  Result<std::shared_ptr<Drive>> drive = queryDrive(*cfg, req);
  if (!drive) return answerText(res, drive.error().text());

  std::string note;
  // writeAnswer builds the reply from the error and from the note that the checked write leaves.
  const Error err = writeRegChecked(*cfg, address, value, webOrigin(*cfg, req), nullptr, &note, drive->get());
  answerText(res, writeAnswer(err, note));
}

void API::WriteRegs(const Request& req, Response& res) {
  Result<std::shared_ptr<Drive>> drive = queryDrive(*cfg, req);
  if (!drive) return answerText(res, drive.error().text());
  // The text writeParams returns is the whole answer, whether it reports success or failure.
  answerText(res, writeParams(*cfg, webOrigin(*cfg, req), drive->get()));
}

void API::GetRegsHTML(const Request&, Response& res) { answerAs(res, getParamsHTML(*cfg), "text/html; charset=utf-8"); }

void API::GetRegsCSV(const Request&, Response& res) {
  Result<std::string> csv = getParamsCSV(*cfg);
  // A failed build is answered as plain text, without the attachment header, which is set only
  // once the CSV exists.
  if (!csv) return answerText(res, csv.error().text());
  res.set_header("Content-Disposition", "attachment; filename=" + tableFileName(*cfg));
  answerAs(res, *csv, "text/csv");
}

void API::GetParamsJSON(const Request& req, Response& res) {
  const std::shared_ptr<const ParamsAnswer::Texts> texts = paramsAnswer.get(*cfg);
  res.set_header("Vary", "Accept-Encoding");
  // The page asks again after every change and on every load: a table it
  // holds already costs a 304.
  res.set_header("Cache-Control", "no-cache");
  // Two tags are in play, the plain one and its gzip variant, so a client that cached either form
  // gets a 304. Vary tells caches that the body depends on Accept-Encoding.
  const std::string& tag = texts->etag();
  const std::string gzipTag = entityTagOf(tag, "gzip");
  // Gzip is used only for a JSON text of at least 1024 bytes, when the client accepts it and a
  // compressed text exists. A 500-byte table goes out plain, with the plain tag, even to a client
  // that accepts gzip.
  const bool gzip = texts->json.size() >= 1024 && acceptsGzip(req.get_header_value("Accept-Encoding")) &&
                    !texts->gzip().empty();
  // The ETag is set before the If-None-Match check, so a 304 carries it too.
  res.set_header("ETag", gzip ? gzipTag : tag);
  if (ifNoneMatch(req.get_header_value("If-None-Match"), {tag, gzipTag})) {
    res.status = 304;
    return;
  }
  if (gzip) {
    res.set_header("Content-Encoding", "gzip");
    return answerAs(res, texts->gzip(), kJavascript);
  }
  answerAs(res, texts->json, kJavascript);
}

void API::ImportParams(const Request& req, Response& res) {
  Result<std::shared_ptr<Drive>> drive = queryDrive(*cfg, req);
  if (!drive) return answerText(res, drive.error().text());
  logPrint("импорт параметров из файла");
  Result<Rows> rows = convParamsCSV(req.body);
  if (!rows) {
    logPrint("ошибка импорта:", rows.error());
    return answerText(res, "ошибка импорта: " + rows.error().text() + "\n");
  }
  bool badValue = false;
  // badValue separates bad values in the file, which get the same "ошибка импорта" prefix and
  // newline as a file that cannot be parsed, from other failures, which are answered bare.
  if (Error err = importValues(*cfg, *rows, &badValue, drive->get())) {
    if (!badValue) {
      logPrint(err);
      return answerText(res, err.text());
    }
    logPrint("ошибка импорта:", err);
    return answerText(res, "ошибка импорта: " + err.text() + "\n");
  }
  answerText(res, "ok");
}

void API::ExportRegs(const Request& req, Response& res) {
  Result<std::shared_ptr<Drive>> drive = queryDrive(*cfg, req);
  if (!drive) return answerText(res, drive.error().text());
  // Any non-empty value turns on the limited export, "limit=0" included.
  const bool isLimit = !req.get_param_value("limit").empty();
  std::string type;
  // A named drive's table is taken as it stands, so that its becoming
  // current meanwhile cannot mix two drives' rows.
  std::optional<ExportedTable> other;
  {
    std::lock_guard<std::mutex> lock(cfg->Mu);
    // The view is read under cfg->Mu. Only a named drive's table and exclusions are copied; with
    // no drive, other stays empty and exportParamsCSV receives null.
    const DriveView view = viewOf(*cfg, drive->get());
    type = view.Type;
    if (*drive) other = ExportedTable{*view.Table, view.Excluded->ExcludeParams};
  }
  // Spaces in the model type become hyphens, so a type "A B" gives a name like
  // "export-A-B-limited-<time>.csv".
  std::replace(type.begin(), type.end(), ' ', '-');
  const std::string file = "export-" + type + (isLimit ? "-limited" : "") + "-" + localTimeText("%Y-%m-%d-%H-%M-%S") + ".csv";
  logPrint("экспорт параметров в файл:", file);
  res.set_header("Content-Disposition", "attachment; filename=" + file);
  std::string body;
  std::vector<std::string> unread;
  // The writer appends each chunk and never fails, so the whole CSV is held in memory before the
  // answer. An error is appended after whatever was written, and the status is left unchanged.
  Error err = exportParamsCSV(
      *cfg,
      [&](std::string_view text) {
        body += text;
        return Error();
      },
      isLimit, &unread, other ? &*other : nullptr);
  if (err) body += err.text();
  // The file itself stays a register table; the panel learns from here
  // which rows it lacks.
  if (!err && !unread.empty()) {
    std::vector<std::string> codes;
    // Each code is escaped, so a comma inside a code cannot split the header's list.
    for (const std::string& code : unread) codes.push_back(escapeComponent(code));
    res.set_header(kUnreadHeader, joinStrings(codes, ","));
  }
  answerAs(res, body, "text/csv");
}
