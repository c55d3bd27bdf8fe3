/*
 * Converts each register descriptor between its JSON object and its struct, in both directions.
 * Each decode hands layObject the struct's members paired with their JSON keys, together with the
 * path it was given. Each toJson writes the same keys, passing the optional maps on to their own
 * toJson overloads. splitCaption is the one function here that touches no JSON.
 */
#include "catalogue/descriptors.h"

Error decode(const Json& v, StatusReg& out, const std::string& path) {
  return layObject(v, path, {field("address", out.Address), field("bits", out.Bits)});
}

Error decode(const Json& v, StatusRegBytes& out, const std::string& path) {
  return layObject(v, path, {field("address", out.Address), field("bytes", out.Bytes)});
}

Error decode(const Json& v, ErrorsReg& out, const std::string& path) {
  return layObject(v, path, {field("address", out.Address), field("bits", out.Bits), field("bytes", out.Bytes)});
}

Error decode(const Json& v, WarningsReg& out, const std::string& path) {
  return layObject(v, path, {field("address", out.Address), field("bytes", out.Bytes)});
}

// Value is read like the other keys, although the monitor poll fills it.
Error decode(const Json& v, MonitorReg& out, const std::string& path) {
  return layObject(v, path,
                   {field("address", out.Address), field("name", out.Name), field("decimal", out.Decimal),
                    field("value", out.Value)});
}

Error decode(const Json& v, Operations& out, const std::string& path) {
  return layObject(v, path, {field("address", out.Address), field("bytes", out.Bytes)});
}

Error decode(const Json& v, FrequencyConf& out, const std::string& path) {
  return layObject(v, path,
                   {field("title", out.Title), field("address", out.Address), field("step", out.Step),
                    field("max", out.Max), field("ref", out.Ref)});
}

Error decode(const Json& v, ExcludeExportParams& out, const std::string& path) {
  return layObject(v, path, {field("exclude_params", out.ExcludeParams)});
}

// These keys must match those in the matching decode, or a written descriptor would not read back.
Json toJson(const StatusReg& r) {
  Json j = Json::object();
  j["address"] = r.Address;
  j["bits"] = toJson(r.Bits);
  return j;
}

Json toJson(const StatusRegBytes& r) {
  Json j = Json::object();
  j["address"] = r.Address;
  j["bytes"] = toJson(r.Bytes);
  return j;
}

Json toJson(const ErrorsReg& r) {
  Json j = Json::object();
  j["address"] = r.Address;
  j["bits"] = toJson(r.Bits);
  j["bytes"] = toJson(r.Bytes);
  return j;
}

Json toJson(const WarningsReg& r) {
  Json j = Json::object();
  j["address"] = r.Address;
  j["bytes"] = toJson(r.Bytes);
  return j;
}

// rfind takes the last ", ": "Напряжение, фаза, В" gives "Напряжение, фаза" and "В", and
// "Скорость, " gives "Скорость" with an empty unit.
NameAndUnit splitCaption(const std::string& caption) {
  const std::size_t comma = caption.rfind(", ");
  if (comma == std::string::npos) return {caption, ""};
  return {caption.substr(0, comma), caption.substr(comma + 2)};
}

Json toJson(const MonitorReg& r) {
  Json j = Json::object();
  j["address"] = r.Address;
  j["name"] = r.Name;
  j["decimal"] = r.Decimal;
  j["value"] = r.Value;
  return j;
}

Json toJson(const Operations& r) {
  Json j = Json::object();
  j["address"] = r.Address;
  j["bytes"] = toJson(r.Bytes);
  return j;
}

Json toJson(const FrequencyConf& r) {
  Json j = Json::object();
  j["title"] = r.Title;
  j["address"] = r.Address;
  j["step"] = r.Step;
  j["max"] = r.Max;
  j["ref"] = r.Ref;
  return j;
}

// ExcludeParams is written as the single comma-separated string it was read as, not split into
// codes.
Json toJson(const ExcludeExportParams& r) {
  Json j = Json::object();
  j["exclude_params"] = r.ExcludeParams;
  return j;
}
