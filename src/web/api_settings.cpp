// Connection and settings endpoints.
#include <mutex>

#include "base/file_io.h"
#include "base/globals.h"
#include "base/log.h"
#include "drive/model_select.h"
#include "config/config.h"
#include "drive/connection.h"
#include "drive/station.h"
#include "web/api.h"

void API::Status(const Request&, Response& res) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(cfg->Mu);
    text = encodeConfig(*cfg, 0, false);  // the password never leaves the program
  }
  answerAs(res, text, kJavascript);
}

void API::GetModbusConfig(const Request&, Response& res) {
  ModbusConfig mb;
  {
    std::lock_guard<std::mutex> lock(cfg->Mu);
    mb = cfg->Mb;
  }
  answerAs(res, encodeModbusConfig(mb), kJavascript);
}

void API::GetOperations(const Request&, Response& res) {
  Operations ops;
  {
    std::lock_guard<std::mutex> lock(cfg->Mu);
    ops = cfg->Operations;
  }
  answerAs(res, jsonEncode(toJson(ops)), kJavascript);
}

void API::GetFreqConf(const Request&, Response& res) {
  FrequencyConf freq;
  {
    std::lock_guard<std::mutex> lock(cfg->Mu);
    freq = cfg->FreqConf;
  }
  answerAs(res, jsonEncode(toJson(freq)), kJavascript);
}

void API::Connect(const Request&, Response& res) {
  if (Error err = connectInverter(*cfg)) {
    logPrint("ошибка соединения:", err);
    answerAs(res, err.text(), kJavascript);
    return;
  }
  std::string port;
  {
    std::lock_guard<std::mutex> lock(cfg->Mu);
    port = cfg->Mb.Port;
  }
  logPrint("подключение установлено:", port);
  answerAs(res, "ok", kJavascript);
}

void API::Disconnect(const Request&, Response& res) {
  if (Error err = disconnectInverter(*cfg)) {
    logPrint(err);
    answerText(res, err.text());
    return;
  }
  std::string port;
  {
    std::lock_guard<std::mutex> lock(cfg->Mu);
    port = cfg->Mb.Port;
  }
  logPrint("подключение закрыто:", port);
  answerText(res, "ok");
}

void API::SetModbusConfig(const Request& req, Response& res) {
  if (!requirePost(req, res)) return;
  logPrint("установка конфигурации Modbus");
  // On a line of listed drives the slave ID names the current drive: the ID
  // of another makes that one current, with its model and table; an ID not
  // on the list is refused. The body is tried on a copy first, so that a
  // refused one changes nothing. A body that is no JSON is answered before
  // the record is locked.
  if (Result<Json> j = jsonParse(req.body); !j) {
    logPrint("ошибка:", j.error());
    return answerText(res, j.error().text());
  }
  ModbusConfig asked;
  bool listed = false;
  {
    std::lock_guard<std::mutex> lock(cfg->Mu);
    asked = cfg->Mb;
    listed = cfg->Drives && !cfg->Drives->empty();
  }
  const std::uint8_t was = asked.SlaveID;
  if (Error err = setMbConfig(cfg, &asked, req.body)) return answerText(res, err.text());
  if (listed && asked.SlaveID != was) {
    if (Error err = stationOf(*cfg).makeCurrent(std::to_string(asked.SlaveID))) {
      logPrint("ошибка:", err);
      return answerText(res, err.text());
    }
  }
  if (Error err = setMbConfig(cfg, &cfg->Mb, req.body)) return answerText(res, err.text());
  answerText(res, "");
}

void API::SetInverterType(const Request& req, Response& res) {
  if (!requirePost(req, res)) return;
  Result<Json> body = jsonParseFirst(req.body);
  std::string type;
  Error err = body ? layObject(*body, "invType", {field("Type", type)}) : body.error();
  if (err) {
    answerText(res, err.text());
    return;
  }
  {
    // The whole selection under Mu: no request sees a half-switched model.
    std::lock_guard<std::mutex> lock(cfg->Mu);
    err = setInverterType(*cfg, type);
  }
  if (err) {
    answerText(res, err.text());
    logPrint(err);
    return;
  }
  answerText(res, "ok");
}

void API::SetEeprom(const Request& req, Response& res) {
  if (!requirePost(req, res)) return;
  Result<Json> body = jsonParseFirst(req.body);
  bool enabled = false;
  if (Error err = body ? layObject(*body, "eeprom", {field("eeprom_enabled", enabled)}) : body.error()) {
    answerText(res, err.text());
    logPrint(err);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(cfg->Mu);
    cfg->EepromEnabled = enabled;
  }
  logPrint("разрешение записи в EEPROM:", enabled);
  answerText(res, "ok");
}

void API::GetLog(const Request&, Response& res) {
  Result<std::string> text = readWholeFile(LogFilename);
  answerText(res, text ? *text : text.error().text());
}
