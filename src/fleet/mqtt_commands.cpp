/*
 * Turns an MQTT command message into one checked register write for the chosen drive, or for the
 * current one when the drive is null. runMqttCommand picks a handler by kind. Each handler copies
 * what it needs from the configuration under c.Mu and works out a register address and value. With
 * the lock released, it hands them to writeRegChecked, and writeAnswer turns the error and note
 * into the reply. A message that names nothing usable goes to refuseWrite instead, so it is
 * recorded as a policy refusal is.
 */
#include "fleet/mqtt_commands.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "catalogue/param_table.h"
#include "drive/drive.h"
#include "drive/register_value.h"
#include "drive/table.h"

namespace {

// A JSON number as the decimal text it stands for: the shortest text that
// reads back as the same double is the number as it was written (60.1, not
// 60.09999999999999), without an exponent.
std::string numberText(double v) {
  // Fixed notation without a precision gives the shortest digits that read back as the same
  // double, so 50.5 becomes "50.5". On failure the text is empty.
  char buf[512];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : "";
}

std::string runCommand(Config& c, Drive* drive, std::string_view payload, const WriteOrigin& origin) {
  const std::string name(trimSpace(payload));
  Operations ops;
  {
    // Ops is copied under the lock so that it can still be read after the lock is released for the
    // write.
    std::lock_guard<std::mutex> lock(c.Mu);
    ops = drive ? drive->model().Ops : c.Operations;
  }
  std::optional<std::uint16_t> code;
  if (ops.Bytes) {
    // The caption as written, or else in any letter case.
    for (const auto& [value, caption] : *ops.Bytes) {
      // Every exact match is taken, so with duplicate captions the last one wins. The second pass
      // keeps the first case-insensitive match because of the !code guard.
      if (caption == name) code = static_cast<std::uint16_t>(value);
    }
    for (const auto& [value, caption] : *ops.Bytes) {
      if (!code && toLowerUtf8(caption) == toLowerUtf8(name)) code = static_cast<std::uint16_t>(value);
    }
  }
  // An unknown caption is refused with the command register's address and recorded through
  // refuseWrite.
  if (!code) return refuseWrite(c, {ops.Address, 0, std::nullopt, Error("нет такой команды: " + name), drive}, origin);
  logPrint("команда по MQTT:", name);
  std::string note;
  const Error err = writeRegChecked(c, ops.Address, *code, origin, nullptr, &note, drive);
  return writeAnswer(err, note);
}

std::string runFrequency(Config& c, Drive* drive, std::string_view payload, const WriteOrigin& origin) {
  FrequencyConf freq;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    freq = viewOf(c, drive).Freq;
  }
  // A step of zero means the model has no set-point, and this answer is not recorded.
  if (freq.Step == 0) return "у модели нет задания частоты";
  const Result<std::uint16_t> v = registerValue(payload, scaleOf(freq));
  if (!v) {
    return refuseWrite(
        c, {freq.Address, 0, std::nullopt, Error("неверное задание частоты: " + v.error().text()), drive}, origin);
  }
  // The write policy holds the set-point to its maximum.
  std::string note;
  const Error err = writeRegChecked(c, freq.Address, *v, origin, nullptr, &note, drive);
  return writeAnswer(err, note);
}

std::string runWrite(Config& c, Drive* drive, std::string_view payload, const WriteOrigin& origin) {
  Result<Json> j = jsonParse(payload);
  // Unreadable JSON or a non-object names nothing, so these answers go back without being
  // recorded.
  if (!j) return j.error().text();
  if (!j->is_object()) return "ожидается объект {\"code\": ..., \"value\": ...}";
  std::string code;
  if (Error err = layObject(*j, "write", {field("code", code)})) return err.text();
  // The value as the table shows it: a number, or a number in text.
  std::optional<std::string> value;
  // The "value" key is matched in any ASCII letter case, and the last match wins. A number becomes
  // decimal text, so both forms go through the same registerValue conversion. Any other type
  // leaves the value missing.
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (toLowerAscii(it.key()) != "value") continue;
    if (it->is_number()) value = numberText(it->get<double>());
    if (it->is_string()) value = it->get<std::string>();
  }
  if (code.empty()) return "не указан код параметра";
  if (!value) return "не указано значение параметра " + code;
  Result<Param> row = Error("");
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    // The parameter is looked up by its code in the table of the drive's view while c.Mu is held.
    row = findParamByCode(*viewOf(c, drive).Table, code);
  }
  // An unknown code is refused with no address, naming the code instead.
  if (!row) return refuseWrite(c, {std::nullopt, 0, code, row.error(), drive}, origin);
  const Result<std::uint16_t> reg = registerValue(*value, scaleOf(*row));
  if (!reg) {
    return refuseWrite(
        c,
        {row->Address, 0, std::nullopt, Error("неверное значение параметра " + row->Code + ": " + reg.error().text()),
         drive},
        origin);
  }
  std::string note;
  const Error err = writeRegChecked(c, row->Address, *reg, origin, nullptr, &note, drive);
  return writeAnswer(err, note);
}

}  // namespace

std::string runMqttCommand(Config& c, std::string_view kind, std::string_view payload, const WriteOrigin& origin,
                           Drive* drive) {
  // Any other kind is answered but not recorded.
  if (kind == "command") return runCommand(c, drive, payload, origin);
  if (kind == "frequency") return runFrequency(c, drive, payload, origin);
  if (kind == "write") return runWrite(c, drive, payload, origin);
  return "нет такой команды: " + std::string(kind);
}
