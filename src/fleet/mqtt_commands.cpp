#include "fleet/mqtt_commands.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "drive/table.h"

namespace {

// A number as a person types it: a comma counts as the decimal point.
std::optional<double> parseNumber(std::string_view text) {
  std::string s(trimSpace(text));
  for (char& ch : s) {
    if (ch == ',') ch = '.';
  }
  if (s.starts_with('+')) s.erase(0, 1);
  double v = 0;
  const std::from_chars_result r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A register value asked for, for the record of its refusal: whole, and kept
// within what the record's number holds.
std::int64_t registerNumber(double raw) {
  return static_cast<std::int64_t>(std::clamp(raw, -1e15, 1e15));
}

std::string runCommand(Config& c, std::string_view payload, const WriteOrigin& origin) {
  const std::string name(trimSpace(payload));
  Operations ops;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    ops = c.Operations;
  }
  std::optional<std::uint16_t> code;
  if (ops.Bytes) {
    // The caption as written, or else in any letter case.
    for (const auto& [value, caption] : *ops.Bytes) {
      if (caption == name) code = static_cast<std::uint16_t>(value);
    }
    for (const auto& [value, caption] : *ops.Bytes) {
      if (!code && toLowerUtf8(caption) == toLowerUtf8(name)) code = static_cast<std::uint16_t>(value);
    }
  }
  if (!code) return refuseWrite(c, {ops.Address, 0, std::nullopt, Error("нет такой команды: " + name)}, origin);
  logPrint("команда по MQTT:", name);
  std::string note;
  const Error err = writeRegChecked(c, ops.Address, *code, origin, &note);
  return writeAnswer(err, note);
}

std::string runFrequency(Config& c, std::string_view payload, const WriteOrigin& origin) {
  FrequencyConf freq;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    freq = c.FreqConf;
  }
  if (freq.Step == 0) return "у модели нет задания частоты";
  const std::optional<double> v = parseNumber(payload);
  if (!v) return "неверное задание частоты: " + std::string(trimSpace(payload));
  const double raw = std::round(*v * freq.Step);
  if (raw < 0 || raw > freq.Max) {
    const Error err("задание частоты вне пределов от 0 до " + std::to_string(freq.Max / freq.Step) + ": " +
                    std::string(trimSpace(payload)));
    return refuseWrite(c, {freq.Address, registerNumber(raw), std::nullopt, err}, origin);
  }
  std::string note;
  const Error err = writeRegChecked(c, freq.Address, static_cast<std::uint16_t>(raw), origin, &note);
  return writeAnswer(err, note);
}

std::string runWrite(Config& c, std::string_view payload, const WriteOrigin& origin) {
  Result<Json> j = jsonParse(payload);
  if (!j) return j.error().text();
  if (!j->is_object()) return "ожидается объект {\"code\": ..., \"value\": ...}";
  std::string code;
  if (Error err = layObject(*j, "write", {field("code", code)})) return err.text();
  // The value as the table shows it: a number, or a number in text.
  std::optional<double> value;
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (toLowerAscii(it.key()) != "value") continue;
    if (it->is_number()) value = it->get<double>();
    if (it->is_string()) value = parseNumber(it->get<std::string>());
  }
  if (code.empty()) return "не указан код параметра";
  if (!value) return "не указано значение параметра " + code;
  Result<Param> row = Error("");
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    row = getParamByCode(c, code);
  }
  if (!row) return refuseWrite(c, {std::nullopt, 0, code, row.error()}, origin);
  const double scaled = *value * std::pow(10.0, row->Decimal);
  const double raw = std::round(scaled);
  // More digits than the parameter has would be cut off unseen.
  if (std::fabs(scaled - raw) > 1e-6 * std::max(1.0, std::fabs(scaled))) {
    const Error err("значение параметра " + row->Code + " задаётся с " + std::to_string(row->Decimal) +
                    " знаками после запятой");
    return refuseWrite(c, {row->Address, registerNumber(raw), std::nullopt, err}, origin);
  }
  if (raw < -32768 || raw > 65535) {
    return refuseWrite(
        c, {row->Address, registerNumber(raw), std::nullopt, Error("значение вне диапазона регистра: " + row->Code)},
        origin);
  }
  // Negative values as the panel sends them: 16-bit two's complement.
  const auto reg = static_cast<std::uint16_t>(raw < 0 ? raw + 65536 : raw);
  std::string note;
  const Error err = writeRegChecked(c, row->Address, reg, origin, &note);
  return writeAnswer(err, note);
}

}  // namespace

std::string runMqttCommand(Config& c, std::string_view kind, std::string_view payload, const WriteOrigin& origin) {
  if (kind == "command") return runCommand(c, payload, origin);
  if (kind == "frequency") return runFrequency(c, payload, origin);
  if (kind == "write") return runWrite(c, payload, origin);
  return "нет такой команды: " + std::string(kind);
}
