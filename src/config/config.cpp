#include "config/config.h"

#include <sys/stat.h>

#include "base/file_io.h"
#include "base/log.h"
#include "base/text.h"

namespace {

const char kNullRecord[] = "нулевой указатель";

// The device-namespace prefix that serial ports named COM… need.
const char kComPrefix[] = "\\\\.\\";

// Values that the JSON types let through but the program cannot work with.
Error checkConfig(const Config& c) {
  // The trail keeps the newest "audit_keep" records: none or fewer would
  // erase every record with the next write.
  if (c.AuditKeep <= 0) {
    return Error("неверное значение audit_keep: " + std::to_string(c.AuditKeep) +
                 " (журнал записи хранит не меньше одной записи)");
  }
  // The history's ranges: a ring longer than ten minutes or a record waiting
  // five would hold memory and the record for nothing.
  const struct {
    const char* Key;
    std::int64_t Value, Low, High;
  } ranges[] = {
      {"history.before_s", c.History.BeforeS, 1, 600},
      {"history.after_s", c.History.AfterS, 0, 300},
      {"history.keep", c.History.Keep, 1, 100000},
  };
  for (const auto& r : ranges) {
    if (r.Value < r.Low || r.Value > r.High) {
      return Error("неверное значение " + std::string(r.Key) + ": " + std::to_string(r.Value) + " (допустимо от " +
                   std::to_string(r.Low) + " до " + std::to_string(r.High) + ")");
    }
  }
  // An account the panel could not check a password against, or two of one
  // name, would let the wrong person in or keep the right one out.
  return checkAccounts(c.Web);
}



// What is wrong with one name, or nothing.
std::optional<std::string> nameFault(const std::string& name) {
  if (name.empty()) return "пустое имя";
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size(); ++chars) {
    char32_t cp = 0;
    const std::size_t n = utf8Decode(name, i, &cp);
    if (n == 0) return std::string("имя не в кодировке UTF-8");
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == U'/' || cp == U'#' || cp == U'+') {
      return "недопустимый символ в имени (нельзя управляющие символы и / # +): " + name;
    }
    i += n;
  }
  if (chars > kMaxDriveName) return "имя длиннее " + std::to_string(kMaxDriveName) + " символов: " + name;
  return std::nullopt;
}

}  // namespace

Error checkDriveList(Config& c) {
  if (!c.Drives || c.Drives->empty()) return Error();
  if (Error err = checkDrives(*c.Drives, c.TypeOpts)) return err;
  const DriveEntry* current = &c.Drives->front();
  for (const DriveEntry& d : *c.Drives) {
    if (d.SlaveId == c.Mb.SlaveID) current = &d;
  }
  c.Type = current->Type;
  c.Mb.SlaveID = static_cast<std::uint8_t>(current->SlaveId);
  return Error();
}

Error checkDrives(const std::vector<DriveEntry>& drives, const std::optional<TextMap>& types) {
  for (std::size_t i = 0; i < drives.size(); ++i) {
    const DriveEntry& d = drives[i];
    const auto fault = [&](const std::string& what) {
      std::string entry = "ошибка в списке приводов, запись " + std::to_string(i + 1);
      if (!d.Name.empty()) entry += " (" + d.Name + ")";
      return Error(entry + ": " + what);
    };
    if (std::optional<std::string> f = nameFault(d.Name)) return fault(*f);
    if (d.SlaveId < 1 || d.SlaveId > 247) {
      return fault("адрес ведомого вне диапазона 1–247: " + std::to_string(d.SlaveId));
    }
    if (!types || types->count(d.Type) == 0) return fault("нет такого типа ПЧ: " + d.Type);
    for (std::size_t j = 0; j < i; ++j) {
      if (toLowerUtf8(drives[j].Name) == toLowerUtf8(d.Name)) {
        return fault("имя уже у записи " + std::to_string(j + 1));
      }
      if (drives[j].SlaveId == d.SlaveId) {
        return fault("адрес ведомого " + std::to_string(d.SlaveId) + " уже у записи " + std::to_string(j + 1));
      }
    }
  }
  return Error();
}

Error setDefaultConfig(Config* c) {
  if (c == nullptr) return Error(kNullRecord);
  c->HeadersParams = {"Code", "Name", "Range", "Default", "Property", "Unit",
                      "Decimal", "Min", "Max", "Address", "Value", "Group"};
  c->Emulate = false;
  c->Connected = false;
  c->CSVcomma = ";";
  c->IsWarnRegExists = false;
  c->IsByteStatusReg = false;
  c->ManualPath = "manual/manual.md";
  c->ManualTemplatePath = "manual/template.gohtml";
  c->EepromTypeOpts = std::vector<std::string>{};
  c->EepromEnabled = false;
  c->AuditKeep = 100000;
  c->SnapshotsKeep = 200;
  c->DataBox = &dataSet;
  c->ExternalDataDir = "data";
  c->UseExtData = false;

  ModbusConfig& mb = c->Mb;
  if (mb.Port.empty()) mb.Port = "/dev/ttyUSB0";
  mb.Timeout = 100'000'000;
  mb.SlaveID = 1;
  mb.BaudRate = 9600;
  mb.BaudRateOpts = std::vector<std::int32_t>{4800, 9600, 19200, 38400, 57600, 115200};
  mb.DataBits = 8;
  mb.Parity = "N";
  mb.ParityOpts = std::vector<std::string>{"N", "E", "O"};
  mb.StopBits = 1;
  mb.MaxErrors = 10;
  mb.BlockReads = false;
  mb.BlockMax = 32;
  mb.IdleTimeout = std::chrono::seconds(60);

  WebConfig& web = c->Web;
  web.Address = "127.0.0.1:8080";
  web.StaticDir = "web";
  web.IndexPage = "index.html";
  web.Box = &webSet;
  web.MaxConnections = kDefaultMaxConnections;

  MqttConfig& mqtt = c->Mqtt;
  mqtt.IntervalMs = 1000;
  mqtt.Commands = false;
  mqtt.Discovery = false;
  mqtt.DiscoveryPrefix = kDefaultDiscoveryPrefix;

  GatewayConfig& gateway = c->Gateway;
  gateway.Allow = {"127.0.0.0/8", "::1/128"};
  gateway.Writes = false;
  gateway.MaxClients = kDefaultGatewayClients;

  HistoryConf& history = c->History;
  history.BeforeS = 60;
  history.AfterS = 10;
  history.Keep = 1000;
  return Error();
}

Error loadConfig(Config* c, const std::string& filename) {
  if (c == nullptr) return Error(kNullRecord);
  setDefaultConfig(c);

  Result<std::string> builtIn = c->readFile(filename);
  if (!builtIn) return Error("ошибка загрузки внутреннего файла: " + builtIn.error().text());
  Result<Json> j = jsonParse(*builtIn);
  if (!j) return j.error();
  if (Error err = layConfig(*c, *j)) return err;
  if (Error err = checkConfig(*c)) return err;

  // A file that is missing or unreadable simply means "use the built-in one".
  Result<std::string> disk = readWholeFile(filename);
  if (!disk) return Error();
  j = jsonParse(*disk);
  if (!j) return j.error();
  if (Error err = layConfig(*c, *j)) return err;
  return checkConfig(*c);
}

Error setMbConfig(Config* c, ModbusConfig* mb, std::string_view data) {
  if (c == nullptr || mb == nullptr) return Error(kNullRecord);
  // Parsed before Mu is taken: a large body must not hold up every request
  // that reads the record.
  Result<Json> j = jsonParse(data);
  Error err = j.error();
  if (j) {
    std::lock_guard<std::mutex> lock(c->Mu);
    err = layModbusConfig(*mb, *j, "");
    if (!err && toLowerUtf8(mb->Port).starts_with("com")) mb->Port = kComPrefix + mb->Port;
  }
  if (err) logPrint("ошибка:", err);
  return err;
}

Error saveConfig(Config* c, const std::string& filename) {
  if (c == nullptr) return Error(kNullRecord);
  std::string text;
  {
    std::lock_guard<std::mutex> lock(c->Mu);
    // A saved file never switches emulation on, also when it is saved while
    // the run emulates (an account changed from the panel).
    const bool emulate = c->Emulate;
    c->Emulate = false;
    text = encodeConfig(*c, 1, true);
    c->Emulate = emulate;
  }
  // The file holds the web password: owner only, whatever it had before.
  return writeFileAtomic(filename, text, S_IRUSR | S_IWUSR);
}

void keepAccountsOfFile(Config* c, const std::string& filename) {
  if (c == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(c->Mu);
    if (c->AccountsChangedHere_) return;
  }
  Result<std::string> disk = readWholeFile(filename);
  if (!disk) return;
  Result<Json> j = jsonParse(*disk);
  if (!j || !j->is_object()) return;
  const auto web = j->find("web");
  if (web == j->end() || !web->is_object()) return;
  WebConfig stored;
  if (const auto users = web->find("users"); users != web->end()) {
    if (!users->is_array()) return;
    for (std::size_t i = 0; i < users->size(); ++i) {
      WebAccount a;
      if (decode((*users)[i], a, "web.users[" + std::to_string(i) + "]")) return;
      stored.Users.push_back(std::move(a));
    }
  }
  std::lock_guard<std::mutex> lock(c->Mu);
  stored.User = c->Web.User;
  if (checkAccounts(stored)) return;
  c->Web.Users = std::move(stored.Users);
}

Error pprint(const Json& value) {
  writeStdout(jsonEncode(value, 2) + "\n");
  return Error();
}
