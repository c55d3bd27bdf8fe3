// The one configuration and state record of the process, its defaults and
// its JSON file.
//
// Mu guards every field. Before the web server starts only the main task
// touches the record; afterwards every access holds Mu, and no register
// transaction ever runs while Mu is held.
#pragma once

#include <atomic>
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
#include "base/progress.h"
#include "catalogue/descriptors.h"
#include "catalogue/param.h"
#include "config/accounts.h"
#include "config/file_set.h"

class Line;
class Station;
class Trace;
class AuditTrail;
class SnapshotStore;
class HistoryStore;
class FaultHistory;
struct RestorePlan;
struct ScanResult;
class ScanTask;

// What the last table read achieved: the "drive" set of a comparison is the
// table only after a read that went over every row of the current model.
struct TableReadState {
  bool Complete = false;
  std::string Model;
  std::string Time;  // RFC 3339
  // How it went, once it has ended (whichever way), for the metrics.
  bool Ended = false;
  std::chrono::system_clock::time_point End;
  std::chrono::nanoseconds Duration{};
  std::int64_t Reads = 0;   // registers read, failed reads included
  std::int64_t Errors = 0;  // reads that failed
};
class DriveStateCache;
class MqttBridge;
class ModbusGateway;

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
  // "poll_ms": how often the background poller reads each drive of a list;
  // 0 as fast as the line allows. Stored only when set.
  std::optional<std::int32_t> PollMs;
};

// Each drive of a list is polled at most once in this many milliseconds
// unless "poll_ms" says otherwise.
inline constexpr std::int32_t kDefaultPollMs = 1000;

// The panel's HTTPS: off, a certificate made for the box ("auto"), or PEM
// files of one's own. Stored as "", "auto" or {"cert": ..., "key": ...}.
struct TlsConfig {
  bool Auto = false;
  std::string Cert;  // "cert": the certificate (and the chain after it), PEM
  std::string Key;   // "key": its private key, PEM
  bool on() const { return Auto || !Cert.empty() || !Key.empty(); }
};

Error decode(const Json& v, TlsConfig& out, const std::string& path);
void write(JsonOut& o, const TlsConfig& tls);

struct WebConfig {
  std::string Address;             // "address": host:port to listen on
  std::string StaticDir;           // not stored
  std::string IndexPage;           // not stored: the main page in the web set
  const FileSet* Box = nullptr;    // not stored: the web set
  std::string User;                // "user": the older single account (role admin); non-empty switches sign-in on
  std::string Pass;                // "pass": its password, in clear as files before accounts kept it
  std::vector<WebAccount> Users;   // "users": the accounts, passwords as hashes
  TlsConfig Tls;                   // "tls"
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
  bool Discovery = false;          // "discovery": announce the drives to Home Assistant
  std::string DiscoveryPrefix;     // "discovery_prefix": where Home Assistant looks for them
};

// Where Home Assistant looks for announcements unless told otherwise.
inline constexpr const char* kDefaultDiscoveryPrefix = "homeassistant";

// The Modbus TCP gateway: SCADA and PLCs read and write the drives of the
// line through it. Off while Listen is empty.
struct GatewayConfig {
  std::string Listen;               // "listen": host:port; empty: no gateway
  std::vector<std::string> Allow;   // "allow": the client networks let in, CIDR ("127.0.0.0/8")
  bool Writes = false;              // "writes": functions 6 and 16 reach the drives
  std::int32_t MaxClients = 0;      // "max_clients": clients served at once
};

// Clients the gateway serves at once unless the file says otherwise.
inline constexpr std::int32_t kDefaultGatewayClients = 16;

// The fault history: what each drive's polls found in the last seconds,
// kept with each fault.
struct HistoryConf {
  std::int64_t BeforeS = 0;  // "before_s": seconds of samples kept before a fault, 1 to 600
  std::int64_t AfterS = 0;   // "after_s": seconds of samples kept after it, 0 to 300
  std::int64_t Keep = 0;     // "keep": records of each kind kept, 1 to 100000
};

// One drive on the line, as "drives" lists it.
struct DriveEntry {
  std::string Name;         // "name": 1 to 32 characters, unique without regard to case
  std::int32_t SlaveId = 0;  // "slave_id": 1 to 247, unique on the line
  std::string Type;         // "type": a model of the catalogue
};

// The entry's JSON, both ways.
Error decode(const Json& v, DriveEntry& d, const std::string& path);
void write(JsonOut& o, const DriveEntry& d);

// The longest drive name, in characters: it becomes a topic level and a
// column of the console's table.
inline constexpr std::size_t kMaxDriveName = 32;

struct Config {
  std::mutex Mu;  // guards the record
  // not stored: the serial line, its port and its lock (drive/line.h); made
  // once, with the record's first use of the line, and never replaced
  std::shared_ptr<Line> Line_;

  std::string Type;  // "type": the current model
  std::optional<TextMap> TypeOpts;                 // "type_opts"
  std::optional<TextMap> StatRegOpts;              // "statreg_opts"
  std::optional<TextMap> ErrorsRegOpts;            // "errorsreg_opts"
  std::optional<TextMap> WarningsRegOpts;          // "warningsreg_opts"
  std::optional<TextMap> MonitRegsOpts;            // "monitregs_opts"
  std::optional<TextMap> OperationsOpts;           // "operations_opts"
  std::optional<TextMap> FreqOpts;                 // "freq_opts"
  std::optional<TextMap> ExcludeExportParamsOpts;  // "exclude_export_params_opts"
  std::vector<std::string> HeadersParams;          // not stored
  bool Emulate = false;                            // "emulate"
  bool Connected = false;                          // "connected"
  std::string CSVcomma;                            // "csv_comma"
  bool IsWarnRegExists = false;                    // "iswarnregexists"
  bool IsByteStatusReg = false;                    // "isbytestatusreg"
  std::vector<Param> Params;                       // not stored: the current model's table
  StatusReg StatReg;                               // not stored: status register, bit form
  StatusRegBytes StatRegBytes;                     // not stored: status register, value form
  ErrorsReg ErrReg;                                // not stored
  WarningsReg WarnReg;                             // not stored
  FrequencyConf FreqConf;                          // not stored
  ExcludeExportParams ExclExportParams;            // not stored
  std::vector<MonitorReg> MonRegs;                 // not stored
  ::Operations Operations;                         // not stored
  std::string ManualPath;                          // not stored
  std::string ManualTemplatePath;                  // not stored
  std::optional<std::vector<std::string>> EepromTypeOpts;  // "eeprom_types_opts"
  bool EepromEnabled = false;                      // not stored
  std::int64_t AuditKeep = 0;                      // "audit_keep": records the audit trail keeps
  std::shared_ptr<AuditTrail> Audit;               // not stored: where writes are recorded; none in tests that need none
  std::int64_t SnapshotsKeep = 0;                  // "snapshots_keep": automatic snapshots kept
  std::shared_ptr<SnapshotStore> Snapshots;        // not stored: where table reads are kept
  TableReadState LastRead_;                        // not stored
  std::shared_ptr<RestorePlan> PendingRestore_;    // not stored: the plan shown last, until it is run
  // not stored: register ranges a drive refused to read as one block, by
  // "model/slave ID", so that the next read goes straight to what works
  std::map<std::string, std::set<std::pair<std::uint16_t, std::uint16_t>>> RefusedBlocks_;
  OperationProgress Work;                          // not stored: the long operation in progress; its own lock
  std::shared_ptr<const ScanResult> LastScan_;     // not stored: the last bus scan's result
  const FileSet* DataBox = nullptr;                // not stored: the data set
  std::string ExternalDataDir;                     // not stored
  bool UseExtData = false;                         // not stored
  ModbusConfig Mb;                                 // "mb"
  // "drives": the drives on the line; absent or empty, the one drive is
  // "type" at "mb"."slave_id". Either way those two name the current drive.
  std::optional<std::vector<DriveEntry>> Drives;
  WebConfig Web;                                   // "web"
  // not stored, under Mu: the panel changed the accounts in this run. Until
  // it does, the file's accounts are the ones in force at the end of a run:
  // the console may have changed them while the service ran.
  bool AccountsChangedHere_ = false;
  MqttConfig Mqtt;                                 // "mqtt"
  std::shared_ptr<DriveStateCache> StateCache_;    // not stored: the drive's state shared by its readers
  std::shared_ptr<MqttBridge> Bridge_;             // not stored: the MQTT link of this run, when one runs
  GatewayConfig Gateway;                           // "gateway"
  HistoryConf History;                             // "history"
  std::shared_ptr<HistoryStore> Records;           // not stored: fault records and traces
  // not stored: the panel's bus scan on its own task. Near the end, so that
  // it goes early and its task stops while what it uses is still here.
  std::shared_ptr<ScanTask> ScanTask_;
  // not stored: the rings and the fault watch (drive/fault_history.h). Before
  // the station, so that the poller that feeds it stops first.
  std::shared_ptr<FaultHistory> Faults;
  // not stored: the drives on the line and their poller (drive/station.h),
  // made with the first use. After the scan, so that the poller stops first
  // while everything it reads is still here.
  std::shared_ptr<Station> Station_;
  // not stored: the triggered trace of the line (drive/trace.h), made with
  // the first use. After the station, so that its task stops first.
  std::shared_ptr<Trace> Trace_;
  // not stored: the Modbus TCP gateway of this run, when one runs. Last, so
  // that it stops before the drives it carries requests to.
  std::shared_ptr<ModbusGateway> Gateway_;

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

// The drives list checked as the program needs it: every name 1 to
// kMaxDriveName characters with no control character and none of / # + (a
// name becomes an MQTT topic level), names unique without regard to case,
// slave IDs 1 to 247 and unique, each type one of `types` (the catalogue's
// models). The error names the first entry at fault.
Error checkDrives(const std::vector<DriveEntry>& drives, const std::optional<TextMap>& types);

// checkDrives on the record's list, when it has one; then the top-level
// "type" and "mb"."slave_id" become those of a drive of the list: the one at
// that slave ID, else the first. On failure the record is left as it was.
// REQUIRES: Mu held, or no other task running.
Error checkDriveList(Config& c);

// Lays JSON over the serial settings `mb` (the record's own Mb) under Mu; the
// text is parsed before Mu is taken.
Error setMbConfig(Config* c, ModbusConfig* mb, std::string_view data);

// Writes the record to the file in its stored form, mode 0600.
Error saveConfig(Config* c, const std::string& filename);

// Before the orderly exit's save: unless the panel changed the accounts in
// this run, takes "web"."users" as the file holds them now, so that an
// account added or removed at the console while the program ran is not
// undone. A file that cannot be read or holds no valid list leaves the
// record as it is.
void keepAccountsOfFile(Config* c, const std::string& filename);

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
