// Register endpoints: single reads and checked writes, the whole table, its
// views, and register-table files in and out.
#include <algorithm>
#include <ctime>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "catalogue/param_table.h"
#include "catalogue/value_rules.h"
#include "config/config.h"
#include "link/registers.h"
#include "tables/param_views.h"
#include "tables/register_file.h"
#include "web/api.h"
#include "web/entity_tag.h"
#include "web/gzip.h"

namespace {

constexpr std::uint16_t kEepromBit = 0x8000;

// The EEPROM bit for writes, when it is on and the model takes it. REQUIRES: Mu.
std::uint16_t eepromBit(const Config& c) {
  if (!c.EepromEnabled || !c.EepromTypeOpts) return 0;
  const auto& models = *c.EepromTypeOpts;
  return std::find(models.begin(), models.end(), c.Type) != models.end() ? kEepromBit : 0;
}

std::string binary(unsigned v, std::size_t minDigits) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + (v & 1)));
    v >>= 1;
  } while (v != 0);
  if (out.size() < minDigits) out.insert(0, minDigits - out.size(), '0');
  return out;
}

std::string hex4(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04X", v);
  return buf;
}

}  // namespace

void API::ReadReg(const Request& req, Response& res) {
  const std::vector<std::string> parts = splitString(req.path, "/");
  const std::string text = parts.size() > 2 ? parts[2] : "";
  if (text.empty()) return answerText(res, "");
  const IntParse n = parseDecimal(text, 32);
  if (n.Status != IntParse::kOk) return answerText(res, parseErrorText(text, n));
  const auto address = static_cast<std::uint16_t>(n.Value);
  Result<std::uint16_t> v = readReg(*cfg, address);
  if (!v) return answerText(res, v.error().text());
  {
    std::lock_guard<std::mutex> lock(cfg->Mu);
    for (Param& p : cfg->Params) {
      if (p.Address == address) {
        p.Value = *v;
        break;
      }
    }
  }
  answerText(res, std::to_string(*v));
}

void API::ReadRegs(const Request&, Response& res) {
  Error err = readParams(*cfg);
  answerText(res, err ? err.text() : "ok");
}

void API::WriteReg(const Request& req, Response& res) {
  if (!requirePost(req, res)) return;
  Result<Json> body = jsonParseFirst(req.body);
  std::uint16_t address = 0, value = 0;
  if (Error err = body ? layObject(*body, "register", {field("Address", address), field("Value", value)})
                       : body.error()) {
    return answerText(res, err.text());
  }

  // A copy of the row and the EEPROM state, so that neither lock is held
  // while the limits are read from the inverter or the register is written.
  Result<Param> row = Error("");
  std::uint16_t bit;
  {
    std::lock_guard<std::mutex> lock(cfg->Mu);
    row = getParamByAddress(*cfg, address);
    bit = eepromBit(*cfg);
  }
  std::uint16_t target = address;
  if (row) {
    if (isReadOnly(*row)) {
      const std::string text = "параметр " + row->Code + " только для чтения";
      logPrint(text);
      return answerText(res, text);
    }
    row->Value = value;
    if (Error err = checkValue(*cfg, *row)) {
      logPrint(err);
      return answerText(res, err.text());
    }
    target = static_cast<std::uint16_t>(address | bit);
  }
  logPrint("запись в регистр: " + std::to_string(target) + " <- " + std::to_string(value) + " (hex: " + hex4(target) +
           " <- " + hex4(value) + ", bin: " + binary(target, 1) + " <- " + binary(value, 4) + ")");
  Result<std::vector<std::uint8_t>> w = writeReg(*cfg, target, value);
  answerText(res, w ? "ok" : w.error().text());
}

void API::WriteRegs(const Request&, Response& res) {
  logPrint("запись регистров в ПЧ");
  std::string answer;
  // The table as it stands now, written whole: a model switched meanwhile
  // must not slip its rows (values never read from this drive) into the
  // write, nor the EEPROM bit of one model onto the registers of another.
  std::vector<Param> table;
  std::uint16_t bit;
  {
    std::lock_guard<std::mutex> lock(cfg->Mu);
    table = cfg->Params;
    bit = eepromBit(*cfg);
  }
  for (const Param& p : table) {
    if (isReadOnly(p)) continue;
    if (Error err = checkValue(*cfg, p)) {
      logPrint(err);
      answer += err.text();
      continue;
    }
    const auto target = static_cast<std::uint16_t>(p.Address | bit);
    Result<std::vector<std::uint8_t>> w = writeReg(*cfg, target, p.Value);
    if (!w) {
      logLine("ошибка записи в параметр " + p.Code + " по адресу " + std::to_string(target) + ": " + bytesText({}) +
              " " + w.error().text());
    }
  }
  answerText(res, answer + "ok");
}

void API::GetRegsHTML(const Request&, Response& res) { answerAs(res, getParamsHTML(*cfg), "text/html; charset=utf-8"); }

void API::GetRegsCSV(const Request&, Response& res) {
  Result<std::string> csv = getParamsCSV(*cfg);
  if (!csv) return answerText(res, csv.error().text());
  std::string file;
  {
    std::lock_guard<std::mutex> lock(cfg->Mu);
    if (cfg->TypeOpts && cfg->TypeOpts->count(cfg->Type) != 0) file = cfg->TypeOpts->at(cfg->Type);
  }
  res.set_header("Content-Disposition", "attachment; filename=" + file);
  answerAs(res, *csv, "text/csv");
}

void API::GetParamsJSON(const Request& req, Response& res) {
  const std::shared_ptr<const ParamsAnswer::Texts> texts = paramsAnswer.get(*cfg);
  res.set_header("Vary", "Accept-Encoding");
  // The page asks again after every change and on every load: a table it
  // holds already costs a 304.
  res.set_header("Cache-Control", "no-cache");
  const std::string& tag = texts->etag();
  const std::string gzipTag = entityTagOf(tag, "gzip");
  const bool gzip = texts->json.size() >= 1024 && acceptsGzip(req.get_header_value("Accept-Encoding")) &&
                    !texts->gzip().empty();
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
  logPrint("импорт параметров из файла");
  Result<Rows> rows = convParamsCSV(req.body);
  if (!rows) {
    logPrint("ошибка импорта:", rows.error());
    return answerText(res, "ошибка импорта: " + rows.error().text() + "\n");
  }
  std::lock_guard<std::mutex> lock(cfg->Mu);
  if (cfg->Params.empty()) {
    std::string file;
    if (cfg->TypeOpts && cfg->TypeOpts->count(cfg->Type) != 0) file = cfg->TypeOpts->at(cfg->Type);
    if (Error err = loadParamsCSV(*cfg, file)) {
      logPrint(err);
      return answerText(res, err.text());
    }
  }
  for (const std::vector<std::string>& r : *rows) {
    if (r.size() < 3) continue;
    const IntParse v = parseDecimal(r[2], 32);
    if (v.Status != IntParse::kOk) {
      const std::string text = parseErrorText(r[2], v);
      logPrint("ошибка импорта:", text);
      return answerText(res, "ошибка импорта: " + text + "\n");
    }
    setParamValueByCode(*cfg, r[0], static_cast<std::uint16_t>(v.Value));  // unknown codes pass quietly
  }
  answerText(res, "ok");
}

void API::ExportRegs(const Request& req, Response& res) {
  const bool isLimit = !req.get_param_value("limit").empty();
  std::string type;
  {
    std::lock_guard<std::mutex> lock(cfg->Mu);
    type = cfg->Type;
  }
  std::replace(type.begin(), type.end(), ' ', '-');
  const std::string file = "export-" + type + (isLimit ? "-limited" : "") + "-" + localTimeText("%Y-%m-%d-%H-%M-%S") + ".csv";
  logPrint("экспорт параметров в файл:", file);
  res.set_header("Content-Disposition", "attachment; filename=" + file);
  std::string body;
  Error err = exportParamsCSV(
      *cfg,
      [&](std::string_view text) {
        body += text;
        return Error();
      },
      isLimit);
  if (err) body += err.text();
  answerAs(res, body, "text/csv");
}
