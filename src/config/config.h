// The configuration record of the process: the stored settings, their
// defaults and their JSON file, and where the data files come from. The
// state of the line, of the drives on it and of the process's stores lives
// elsewhere (drive/line.h, drive/drive.h, drive/station.h).
//
// Mu, the record's lock, guards every field of the record, and with them the
// station's fields and every drive's (their table, descriptors and caches):
// one lock for the process's state, held only to copy or change a few
// fields. Before the web server starts only the main task touches the
// record; afterwards every access holds Mu. Mu is never held across a
// register transaction, and no lock but the line's is (see drive/line.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/file_set.h"


using TextMap = std::map<std::string, std::string>;

struct ModbusConfig {
  std::string Port;                                 // "port"
  std::int64_t Timeout = 0;                         // response time-out in ns; not stored
  std::uint8_t SlaveID = 0;                         // "slave_id"
  std::int32_t BaudRate = 0;                        // "baud_rate"
  std::optional<std::vector<std::int32_t>> BaudRateOpts;  // "baud_rate_opts"
  std::int32_t DataBits = 0;                        // "data_bits"
  std::string Parity;                               // "parity": "N", "E" or "O"
  std::optional<std::vector<std::string>> ParityOpts;     // "parity_opts"
  std::int32_t StopBits = 0;                        // "stop_bits"
  std::int32_t MaxErrors = 0;                       // "max_errors"
  bool BlockReads = false;                          // "block_reads": the table read asks for many registers at once
  std::int32_t BlockMax = 0;                        // "block_max": registers per request, 1 to 125
  std::chrono::nanoseconds IdleTimeout{};           // not stored: idle close of the port
};

struct WebConfig {
  std::string Address;             // "address": host:port to listen on
  std::string StaticDir;           // not stored
  std::string IndexPage;           // not stored: the main page in the web set
  const FileSet* Box = nullptr;    // not stored: the web set
  std::string User;                // "user": non-empty switches Basic authentication on
  std::string Pass;                // "pass"
  std::int32_t MaxConnections = 0;  // "max_connections": served at once; stored when not the default
};

// Connections the web server serves at once unless the file says otherwise;
// a value below 1 means this one too.
inline constexpr std::int32_t kDefaultMaxConnections = 256;

// The link to an MQTT broker that a fleet of boxes reports to. Off while Url
// is empty.
struct MqttConfig {
  std::string Url;                 // "url": mqtt://host:port or mqtts://host:port
  std::string User;                // "user"
  std::string Pass;                // "pass"
  std::string Topic;               // "topic": empty means "torvenix/" and the host name
  std::int32_t IntervalMs = 0;     // "interval_ms": the state is published at least this often
  bool Commands = false;           // "commands": take commands from TOPIC/cmd/...
};

struct Config {
  std::mutex Mu;  // guards the record (see the file comment)

  std::string Type;  // "type": the model of the current drive
  std::optional<TextMap> TypeOpts;                 // "type_opts"
  std::optional<TextMap> StatRegOpts;              // "statreg_opts"
  std::optional<TextMap> ErrorsRegOpts;            // "errorsreg_opts"
  std::optional<TextMap> WarningsRegOpts;          // "warningsreg_opts"
  std::optional<TextMap> MonitRegsOpts;            // "monitregs_opts"
  std::optional<TextMap> OperationsOpts;           // "operations_opts"
  std::optional<TextMap> FreqOpts;                 // "freq_opts"
  std::optional<TextMap> ExcludeExportParamsOpts;  // "exclude_export_params_opts"
  std::vector<std::string> HeadersParams;          // not stored
  // "emulate"; written under Mu and the line's lock, read under either
  bool Emulate = false;
  // "connected"; written under Mu and the line's lock, read under either
  bool Connected = false;
  std::string CSVcomma;                            // "csv_comma"
  bool IsWarnRegExists = false;                    // "iswarnregexists": of the current drive's model
  bool IsByteStatusReg = false;                    // "isbytestatusreg": of the current drive's model
  std::string ManualPath;                          // not stored
  std::string ManualTemplatePath;                  // not stored
  std::optional<std::vector<std::string>> EepromTypeOpts;  // "eeprom_types_opts"
  bool EepromEnabled = false;                      // not stored
  std::int64_t AuditKeep = 0;                      // "audit_keep": records the audit trail keeps
  std::int64_t SnapshotsKeep = 0;                  // "snapshots_keep": automatic snapshots kept
  const FileSet* DataBox = nullptr;                // not stored: the data set
  std::string ExternalDataDir;                     // not stored
  bool UseExtData = false;                         // not stored
  ModbusConfig Mb;                                 // "mb"
  WebConfig Web;                                   // "web"
  MqttConfig Mqtt;                                 // "mqtt"

  // The plain content of a data file: from the data set, or from the external
  // data directory when told to or when the set lacks it; deciphered unless
  // DEVELOP is on. Changes nothing but the log.
  Result<std::string> readFile(std::string_view filename) const;
};

// Puts the defaults into the record; fields without a default keep their
// values. Fails only for a null record ("нулевой указатель").
Error setDefaultConfig(Config* c);

// Defaults, then the built-in configuration of that name, then the file of
// that name on the disk when there is one. A value the program cannot work
// with ("audit_keep" below 1) fails the load.
Error loadConfig(Config* c, const std::string& filename);

// Lays JSON over the serial settings `mb` (the record's own Mb) under Mu; the
// text is parsed before Mu is taken.
Error setMbConfig(Config* c, ModbusConfig* mb, std::string_view data);

// Writes the record to the file in its stored form, mode 0600.
Error saveConfig(Config* c, const std::string& filename);

// The stored form of the record: the members of the configuration file, in
// their order, compact or indented; the web password (and a connection cap
// other than the default) only when asked for.
// The caller holds Mu (or no other task exists).
std::string encodeConfig(const Config& c, int indent, bool withPassword);
std::string encodeModbusConfig(const ModbusConfig& mb);

// Lays a JSON value over the record or the serial settings (no lock taken).
Error layConfig(Config& c, const Json& j);
Error layModbusConfig(ModbusConfig& mb, const Json& j, const std::string& path);

// Writes the value as JSON indented by two spaces, and a line feed, to
// standard output.
Error pprint(const Json& value);

// The pass phrase step of readFile: deciphers with the installation's KEY.
Result<std::string> decode(std::string_view data);
