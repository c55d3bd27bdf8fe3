/*
 * Binds the option record to the parser, then checks it and prints it. registerFlags ties each
 * field of a Flags to an option name, a default and a help text in an OptionSet, so parsing writes
 * straight into the record. checkLineFlags refuses line settings that the parser took as plain
 * numbers or text but the serial line cannot use, and it rewrites the parity in place.
 * describeFlags turns the finished record into one log line, with the password passed through
 * maskPassword. main calls them in the order register, parse, check, and Run later describes the
 * record.
 */
#include "startup/flags.h"

#include <cctype>

#include "base/text.h"
#include "drive/connection.h"

// The set keeps raw pointers to these fields and parse writes through them later, so the record
// must outlive the set. Each adder writes its default at once, so every field holds a value even
// before parsing.
void registerFlags(OptionSet& set, Flags& f) {
  set.addString("type", &f.Type, "", "Тип ПЧ");
  set.addString("serialport", &f.SerialPort, "", "Адрес последовательного порта");
  // This option has no default: without -slaveid the field stays empty and the configuration's
  // address stands, while -slaveid 0 is kept so that checkLineFlags can refuse it.
  set.addInt("slaveid", &f.SlaveID, "Адрес ПЧ на линии (slave ID), от 1 до 247");
  set.addInt("baud", &f.BaudRate, "Скорость линии в бит/с. Пример: '-baud 19200'");
  set.addString("parity", &f.Parity, "", "Чётность линии: N (нет), E (чётная) или O (нечётная)");
  set.addString("import", &f.Import, "", "CSV-файл для импорта таблицы регистров");
  set.addString("export", &f.Export, "", "CSV-файл для экспорта таблицы регистров");
  set.addString("config", &f.Config, "", "Файл конфигурации");
  set.addString("wd", &f.Workdir, "", "Рабочий каталог");
  set.addString("user", &f.User, "", "Пользователь для веба");
  set.addString("pass", &f.Pass, "", "Пароль для веба");
  set.addString("log", &f.Log, "", "Файл для лога");
  set.addString("writereg", &f.WriteReg, "",
                "Запись регистра в ПЧ в десятичном формате 'адрес=значение'. Пример: -writereg '10<-1'");
  set.addInt("readreg", &f.ReadReg, -1, "Чтение регистра ПЧ в десятичном формате. Пример: '-readreg 10'");
  set.addInt("readregnum", &f.ReadRegNum, 1, "Сколько раз читать регистр.");
  set.addInt("readregperiod", &f.ReadRegPeriod, 1000, "Период чтения регистра в миллисекундах");
  set.addInt("audit", &f.Audit, 0, "Вывести последние N записей журнала записи в ПЧ");
  set.addInt("faults", &f.Faults, 0, "Вывести последние N записей истории аварий");
  set.addString("snapshot", &f.Snapshot, "", "Прочитать таблицу из ПЧ и сохранить её как снимок с этим именем");
  set.addString("compare", &f.Compare, "",
                "Сравнить прочитанную из ПЧ таблицу (-readregs) с набором: factory, snapshot:ID, drive:ИМЯ или CSV-файл");
  set.addString("restore", &f.Restore, "",
                "Восстановить в ПЧ набор параметров: snapshot:ID, drive:ИМЯ или CSV-файл (сначала показывается план)");
  set.addBool("dry-run", &f.DryRun, false, "С -restore: только показать план, ничего не записывать");
  set.addBool("checked", &f.Checked, false,
              "С -writereg и -import: проверять значения по таблице параметров (только чтение, пределы); "
              "нарушающие правила не записываются и попадают в журнал");
  set.addBool("doctor", &f.Doctor, false, "Проверить связь с ПЧ и объяснить, что ей мешает; при ошибке код выхода 1");
  set.addBool("scan", &f.Scan, false, "Найти ПЧ на линии: перебрать скорости, чётность и адреса; если ПЧ не найден, код выхода 1");
  set.addString("drive", &f.Drive, "", "Привод на линии, с которым работают операции: имя или адрес");
  set.addBool("drives", &f.Drives, false,
              "Опросить все приводы на линии и вывести их состояние; если привод не отвечает, код выхода 1");
  set.addBool("all-drives", &f.AllDrives, false,
              "С -readregs или -snapshot: прочитать таблицы всех приводов на линии по очереди");
  set.addBool("emu", &f.Emu, false, "Эмулировать чтение и запись из ПЧ");
  // ShowLog, Web and Browser default to true, and as booleans they can be switched off only as
  // "-web=false". "-web false" sets true and stops parsing at "false".
  set.addBool("showlog", &f.ShowLog, true, "Показать лог на экране");
  set.addBool("show", &f.ShowRegs, false, "Вывести регистры из программы в консоль");
  set.addBool("readregs", &f.ReadRegs, false, "Считать содержимое регистров ПЧ");
  set.addBool("web", &f.Web, true, "Запустить вебсервер");
  set.addBool("browser", &f.Browser, true, "Открыть браузер");
  set.addString("useradd", &f.UserAdd, "",
                "Завести учётную запись панели (или сменить ей пароль и роль); пароль спрашивается без эха. Пример: '-useradd ivanov -role operator'");
  set.addString("role", &f.Role, "", "С -useradd: роль viewer, operator, engineer или admin");
  set.addString("userdel", &f.UserDel, "", "Удалить учётную запись панели");
  set.addBool("users", &f.Users, false, "Вывести учётные записи панели и их роли");
}

// Only the settings that were given are checked: an empty optional or an empty parity passes and
// yields an empty Error. For example, -slaveid 248 fails with a message naming 248, while -parity
// e passes and is stored as "E". The record is taken by pointer because Parity is rewritten.
Error checkLineFlags(Flags* f) {
  // Address 0 is the broadcast, which no drive answers; 248 to 255 are reserved.
  if (f->SlaveID && (*f->SlaveID < 1 || *f->SlaveID > 247)) {
    return Error("неверный адрес ПЧ -slaveid " + std::to_string(*f->SlaveID) + ": допустимы адреса от 1 до 247");
  }
  // supportedBaudRate decides which speeds pass; the speeds in the message are only examples.
  if (f->BaudRate && !supportedBaudRate(*f->BaudRate)) {
    return Error("неверная скорость -baud " + std::to_string(*f->BaudRate) +
                 ": нужна стандартная скорость, например 9600, 19200, 38400 или 115200");
  }
  if (!f->Parity.empty()) {
    std::string upper = f->Parity;
    // The cast to unsigned char keeps toupper defined for bytes above 127, which a plain char
    // would pass as negative values.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (upper != "N" && upper != "E" && upper != "O") {
      // The message quotes the value as typed, not the capitalized copy.
      return Error("неверная чётность -parity " + goQuote(f->Parity) + ": допустимы N (нет), E (чётная) и O (нечётная)");
    }
    // The value is written back only after it passes, so a refused value is left as it was typed.
    f->Parity = upper;
  }
  return Error();
}

// Every non-empty password becomes the same three stars, so its length never shows. An empty one
// stays empty, so the log still tells that none was given.
std::string maskPassword(const std::string& pass) { return pass.empty() ? "" : "***"; }

// b spells a boolean, and n writes an absent optional as nil, so that "not given" differs from 0.
// Pass goes through maskPassword before quoting, so the log never carries the password text.
// UseExtData comes from the environment rather than from an option, but it is listed too.
std::string describeFlags(const Flags& f) {
  const auto b = [](bool v) { return v ? "true" : "false"; };
  const auto n = [](const std::optional<std::int32_t>& v) { return v ? std::to_string(*v) : std::string("nil"); };
  return "Flags{Type:" + goQuote(f.Type) + ", SerialPort:" + goQuote(f.SerialPort) + ", SlaveID:" + n(f.SlaveID) +
         ", BaudRate:" + n(f.BaudRate) + ", Parity:" + goQuote(f.Parity) +
         ", Import:" + goQuote(f.Import) + ", Export:" + goQuote(f.Export) + ", Config:" + goQuote(f.Config) +
         ", Workdir:" + goQuote(f.Workdir) + ", User:" + goQuote(f.User) +
         ", Pass:" + goQuote(maskPassword(f.Pass)) + ", Log:" + goQuote(f.Log) +
         ", WriteReg:" + goQuote(f.WriteReg) + ", ReadReg:" + std::to_string(f.ReadReg) +
         ", ReadRegNum:" + std::to_string(f.ReadRegNum) + ", ReadRegPeriod:" + std::to_string(f.ReadRegPeriod) +
         ", Emu:" + b(f.Emu) + ", ShowLog:" + b(f.ShowLog) + ", ShowRegs:" + b(f.ShowRegs) +
         ", ReadRegs:" + b(f.ReadRegs) + ", Web:" + b(f.Web) + ", Browser:" + b(f.Browser) + ", Audit:" + std::to_string(f.Audit) + ", Faults:" + std::to_string(f.Faults) +
         ", Snapshot:" + goQuote(f.Snapshot) + ", Compare:" + goQuote(f.Compare) + ", Restore:" + goQuote(f.Restore) +
         ", DryRun:" + b(f.DryRun) + ", Checked:" + b(f.Checked) + ", Doctor:" + b(f.Doctor) + ", Scan:" + b(f.Scan) +
         ", Drive:" + goQuote(f.Drive) + ", Drives:" + b(f.Drives) + ", AllDrives:" + b(f.AllDrives) +
         ", UserAdd:" + goQuote(f.UserAdd) + ", Role:" + goQuote(f.Role) + ", UserDel:" + goQuote(f.UserDel) +
         ", Users:" + b(f.Users) + ", UseExtData:" + b(f.UseExtData) + "}";
}
