// Register descriptors of an inverter model: where it keeps its status,
// faults, warnings and monitored values, how it takes commands and a
// frequency set-point, and which parameters a limited export leaves out.
// Each is a small JSON file of the catalogue.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

// Bit number -> (bit state 0 or 1 -> text shown for it).
using BitTexts = std::map<std::int64_t, std::map<std::int64_t, std::string>>;
// Register value -> text.
using ValueTexts = std::map<std::int64_t, std::string>;

struct StatusReg {
  std::uint16_t Address = 0;        // "address"
  std::optional<BitTexts> Bits;     // "bits"
};

struct StatusRegBytes {
  std::uint16_t Address = 0;        // "address"
  std::optional<ValueTexts> Bytes;  // "bytes"
};

struct ErrorsReg {
  std::uint16_t Address = 0;        // "address"
  std::optional<BitTexts> Bits;     // "bits"
  std::optional<ValueTexts> Bytes;  // "bytes"
};

struct WarningsReg {
  std::uint16_t Address = 0;        // "address"
  std::optional<ValueTexts> Bytes;  // "bytes"
};

struct MonitorReg {
  std::uint16_t Address = 0;  // "address"
  std::string Name;           // "name": caption with its unit
  std::int32_t Decimal = 0;   // "decimal"
  std::uint16_t Value = 0;    // "value": filled by the monitor poll
};

// A monitored value's caption split into its name and its unit, at the last
// ", " ("Выходная частота, Гц" gives "Выходная частота" and "Гц"); a caption
// without one has no unit.
struct NameAndUnit {
  std::string Name;
  std::string Unit;
};
NameAndUnit splitCaption(const std::string& caption);

struct Operations {
  std::uint16_t Address = 0;        // "address": the command register
  std::optional<ValueTexts> Bytes;  // "bytes": command code -> button caption
};

struct FrequencyConf {
  std::string Title;          // "title"
  std::uint16_t Address = 0;  // "address"
  std::uint16_t Step = 0;     // "step": register units per unit typed
  std::uint16_t Max = 0;      // "max": largest register value
  std::string Ref;            // "ref": code of the parameter the set-point is a share of
};

struct ExcludeExportParams {
  std::string ExcludeParams;  // "exclude_params": codes separated by commas
};

Error decode(const Json& v, StatusReg& out, const std::string& path);
Error decode(const Json& v, StatusRegBytes& out, const std::string& path);
Error decode(const Json& v, ErrorsReg& out, const std::string& path);
Error decode(const Json& v, WarningsReg& out, const std::string& path);
Error decode(const Json& v, MonitorReg& out, const std::string& path);
Error decode(const Json& v, Operations& out, const std::string& path);
Error decode(const Json& v, FrequencyConf& out, const std::string& path);
Error decode(const Json& v, ExcludeExportParams& out, const std::string& path);

Json toJson(const StatusReg& r);
Json toJson(const StatusRegBytes& r);
Json toJson(const ErrorsReg& r);
Json toJson(const WarningsReg& r);
Json toJson(const MonitorReg& r);
Json toJson(const Operations& r);
Json toJson(const FrequencyConf& r);
Json toJson(const ExcludeExportParams& r);
