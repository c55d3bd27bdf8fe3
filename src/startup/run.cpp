#include "startup/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/file_io.h"
#include "base/globals.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "drive/audit_trail.h"
#include "drive/connection.h"
#include "drive/fault_history.h"
#include "drive/history_store.h"
#include "drive/model_select.h"
#include "drive/snapshots.h"
#include "drive/station.h"
#include "drive/store.h"
#include "drive/trace.h"
#include "fleet/mqtt_bridge.h"
#include "gateway/gateway.h"
#include "startup/account_commands.h"
#include "startup/console.h"
#include "startup/process.h"
#include "web/server.h"

std::string InvocationPath;

namespace {

// The record lives as long as the process: web handlers may still be using it
// while the process ends.
Config* theConfig = nullptr;

// Closes the log file when Run returns, whichever way.
class LogFile {
 public:
  explicit LogFile(int fd) : fd_(fd) {}
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() {
    logAttach(-1, true);
    ::close(fd_);
  }

 private:
  int fd_;
};

void writeBanner(const Flags& flags, const std::string& wd) {
  logPrint("=================");
  logPrint("запуск приложения");
  logPrint("=================");
  logPrint("Torvenix — настройка преобразователя частоты MERAVIN. Версия", Version);
  logPrint("параметры запуска: " + describeFlags(flags));
  logPrint("рабочий каталог:", wd);
  logPrint("файл конфигурации:", ConfigFilename);
  logPrint("файл лога:", LogFilename);
}

// The catalogue's model names, in alphabetical order, for a model name that
// is none of them.
std::string knownModels(const Config& c) {
  std::vector<std::string> names;
  if (c.TypeOpts) {
    for (const auto& [name, file] : *c.TypeOpts) names.push_back(name);
  }
  return joinStrings(names, ", ");
}

void serveUntilSignal(Config& c, const Flags& flags) {
  std::string address, user, pass;
  bool tls = false;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    address = c.Web.Address;
    user = c.Web.User;
    pass = c.Web.Pass;
    tls = c.Web.Tls.on();
  }
  logPrint("параметры вебсервера: {Address: " + goQuote(address) + ", User: " + goQuote(user) +
           ", Pass:" + goQuote(maskPassword(pass)) + "}");
  const std::string url = (tls ? "https://" : "http://") + address;
  logPrint("запуск вебсервера:", url);
  runWebServer(&c);
  startMqtt(c);
  startGateway(c);
  if (flags.Browser && desktopSession()) {
    logPrint("открытие браузера");
    openBrowser(url);  // a missing browser must not stop the program
  } else if (flags.Browser) {
    // Without a desktop the opener only fills the screen with its errors.
    logPrint("браузер не открыт: нет графического сеанса; панель управления:", url);
  }
  // Take the signals over before inviting the user to press Ctrl+C.
  watchKillOrCtrlC();
  writeStdout("для завершения работы программы нажмите [Ctrl+C]\n");
  waitForKillOrCtrlC();
  writeStdout("\n");
}

// Every write of this run in the trail, and torvenix.db whole without its
// write-ahead log: a copy of the file alone holds every record. Closing twice
// is harmless.
void closeStores(Config& c) {
  // The history first: the records it still holds are saved, and each asks
  // the audit trail for the drive's last write.
  if (c.Faults) c.Faults->close();
  if (c.Records) c.Records->close();
  if (c.Audit) c.Audit->close();
  if (c.Snapshots) c.Snapshots->close();
}

void shutDown(Config& c) {
  // "offline" goes out while the drive is still there, and no state read or
  // command of the link or request of the gateway runs into the disconnect.
  stopMqtt(c);
  stopGateway(c);
  traceOf(c).stop();
  stationOf(c).stopPoller();
  disconnectInverter(c);
  {
    // Both locks, the record's first: no request may see a half-cleared link.
    std::lock_guard<std::mutex> recordLock(c.Mu);
    Line::Turn turn(lineOf(c), LinePriority::kWrite);
    c.Emulate = false;  // a saved file must never switch emulation on
  }
  closeStores(c);
  logPrint("сохранение конфигурации программы:", ConfigFilename);
  keepAccountsOfFile(&c, ConfigFilename);
  if (Error err = saveConfig(&c, ConfigFilename)) logPrint(err);
  logPrint("===================");
  logPrint("выход из приложения");
  logPrint("===================");
}

}  // namespace

Error Run(Flags flags, int* exitStatus) {
  *exitStatus = 0;
  if (!flags.Config.empty()) ConfigFilename = flags.Config;
  if (!flags.Log.empty()) LogFilename = flags.Log;

  std::string wd = flags.Workdir;
  if (wd.empty()) {
    Result<std::string> dir = enterProgramDirectory(InvocationPath);
    if (!dir) logFatal(dir.error());
    wd = *dir;
  }

  const int fd = ::open(LogFilename.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) logFatal("ошибка при открытии лог-файла: " + pathError("open", LogFilename, errno));
  LogFile logFile(fd);
  logAttach(fd, flags.ShowLog);

  // A save cut short by kill -9 leaves its temporary file behind, the web
  // password in it.
  const int staleTemps = removeStaleTempFiles(ConfigFilename);

  theConfig = new Config;
  Config& c = *theConfig;
  if (Error err = loadConfig(&c, ConfigFilename)) {
    writeStdout(joinOperands("ошибка чтения файла конфигурации:", ConfigFilename, ". Рабочий каталог:", wd) + "\n");
    return err;
  }
  if (accountCommandAsked(flags)) {
    std::string out;
    const Error err = runAccountCommand(c, flags, ConfigFilename, &out);
    if (err) {
      // A message for the person at the console, not a record for the log.
      writeStdout(err.text() + "\n");
      *exitStatus = 1;
      return Error();
    }
    if (flags.Users) {
      writeStdout(out);
    } else {
      logPrint(std::string(trimSpace(out)));
    }
    return Error();
  }

  writeBanner(flags, wd);
  if (staleTemps > 0) logPrint("удалены временные файлы конфигурации от прерванных запусков:", staleTemps);

  c.UseExtData = flags.UseExtData;
  // The line's settings from the options are the record's, kept in the file
  // of an orderly exit as the port is.
  if (!flags.SerialPort.empty()) c.Mb.Port = flags.SerialPort;
  if (flags.SlaveID) c.Mb.SlaveID = static_cast<std::uint8_t>(*flags.SlaveID);
  if (flags.BaudRate) c.Mb.BaudRate = *flags.BaudRate;
  if (!flags.Parity.empty()) c.Mb.Parity = flags.Parity;
  if (!flags.Type.empty()) c.Type = flags.Type;
  // A line whose list is wrong would have the program act on the wrong
  // drive: it does not start, and the file stays as it is. On a line of
  // listed drives the list holds the models, and "-slaveid" names one of
  // its drives.
  if (Error err = checkDriveList(c)) logFatal(err);
  if (flags.SlaveID && c.Drives && !c.Drives->empty() && c.Mb.SlaveID != *flags.SlaveID) {
    logFatal(Error("нет такого привода на линии: " + std::to_string(*flags.SlaveID)));
  }

  if (Error err = setInverterType(c, c.Type)) {
    if (!c.TypeOpts || c.TypeOpts->count(c.Type) == 0) logPrint("известные типы ПЧ:", knownModels(c));
    logFatal(err);
  }
  if (!flags.Drive.empty()) {
    if (Error err = stationOf(c).makeCurrent(flags.Drive)) logFatal(err);
  }
  // Beside the configuration; created with the first write.
  c.Audit = std::make_shared<AuditTrail>(kStoreFile, c.AuditKeep);
  c.Snapshots = std::make_shared<SnapshotStore>(kStoreFile, c.SnapshotsKeep);
  c.Records = std::make_shared<HistoryStore>(kStoreFile, c.History.Keep);
  c.Faults = std::make_shared<FaultHistory>(c.History, c.Records, c.Audit);

  // Closes the stores and the link whichever way Run returns; closing twice
  // is harmless.
  struct StoreCloser {
    Config* c;
    ~StoreCloser() { closeStores(*c); }
  } storeCloser{&c};
  struct LinkCloser {
    Config* c = nullptr;
    ~LinkCloser() {
      if (c != nullptr) disconnectInverter(*c);
    }
  } linkCloser;
  if (flags.Emu) {
    c.Emulate = true;
    logPrint("режим эмуляции соединения с ПЧ включён");
  } else {
    logPrint("установка соединения");
    if (Error err = connectInverter(c)) {
      // The doctor and the scan are for exactly this case.
      if (!flags.Web && !flags.Doctor && !flags.Scan) logFatal("ошибка соединения", err);
      logPrint("ошибка соединения", err);
    }
    linkCloser.c = &c;
  }

  // With a list of drives, their states are kept fresh in the background.
  stationOf(c).startPoller();

  const ConsoleOutcome done = runConsoleOperations(c, flags);
  if (done.DiagnosisFailed) *exitStatus = 1;
  if (done.ReadFailure) return done.ReadFailure;

  // Credentials reach the record only together with a user name.
  if (!flags.User.empty()) {
    c.Web.User = flags.User;
    if (!flags.Pass.empty()) c.Web.Pass = flags.Pass;
    // The name may be one of the accounts' already.
    if (Error err = checkAccounts(c.Web)) logFatal(err);
  }

  if (flags.Web) serveUntilSignal(c, flags);

  shutDown(c);
  return Error();
}
