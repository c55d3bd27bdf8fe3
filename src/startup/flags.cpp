#include "startup/flags.h"

#include "base/text.h"

void registerFlags(OptionSet& set, Flags& f) {
  set.addString("type", &f.Type, "", "Тип ПЧ");
  set.addString("serialport", &f.SerialPort, "", "Адрес последовательного порта");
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
  set.addString("snapshot", &f.Snapshot, "", "Прочитать таблицу из ПЧ и сохранить её как снимок с этим именем");
  set.addString("compare", &f.Compare, "",
                "Сравнить прочитанную из ПЧ таблицу (-readregs) с набором: factory, snapshot:ID или CSV-файл");
  set.addString("restore", &f.Restore, "",
                "Восстановить в ПЧ набор параметров: snapshot:ID или CSV-файл (сначала показывается план)");
  set.addBool("dry-run", &f.DryRun, false, "С -restore: только показать план, ничего не записывать");
  set.addBool("checked", &f.Checked, false,
              "С -writereg и -import: проверять значения по таблице параметров (только чтение, пределы); "
              "нарушающие правила не записываются и попадают в журнал");
  set.addBool("doctor", &f.Doctor, false, "Проверить связь с ПЧ и объяснить, что ей мешает; при ошибке код выхода 1");
  set.addBool("scan", &f.Scan, false, "Найти ПЧ на линии: перебрать скорости, чётность и адреса; если ПЧ не найден, код выхода 1");
  set.addBool("emu", &f.Emu, false, "Эмулировать чтение и запись из ПЧ");
  set.addBool("showlog", &f.ShowLog, true, "Показать лог на экране");
  set.addBool("show", &f.ShowRegs, false, "Вывести регистры из программы в консоль");
  set.addBool("readregs", &f.ReadRegs, false, "Считать содержимое регистров ПЧ");
  set.addBool("web", &f.Web, true, "Запустить вебсервер");
  set.addBool("browser", &f.Browser, true, "Открыть браузер");
}

std::string maskPassword(const std::string& pass) { return pass.empty() ? "" : "***"; }

std::string describeFlags(const Flags& f) {
  const auto b = [](bool v) { return v ? "true" : "false"; };
  return "Flags{Type:" + goQuote(f.Type) + ", SerialPort:" + goQuote(f.SerialPort) +
         ", Import:" + goQuote(f.Import) + ", Export:" + goQuote(f.Export) + ", Config:" + goQuote(f.Config) +
         ", Workdir:" + goQuote(f.Workdir) + ", User:" + goQuote(f.User) +
         ", Pass:" + goQuote(maskPassword(f.Pass)) + ", Log:" + goQuote(f.Log) +
         ", WriteReg:" + goQuote(f.WriteReg) + ", ReadReg:" + std::to_string(f.ReadReg) +
         ", ReadRegNum:" + std::to_string(f.ReadRegNum) + ", ReadRegPeriod:" + std::to_string(f.ReadRegPeriod) +
         ", Emu:" + b(f.Emu) + ", ShowLog:" + b(f.ShowLog) + ", ShowRegs:" + b(f.ShowRegs) +
         ", ReadRegs:" + b(f.ReadRegs) + ", Web:" + b(f.Web) + ", Browser:" + b(f.Browser) + ", Audit:" + std::to_string(f.Audit) +
         ", Snapshot:" + goQuote(f.Snapshot) + ", Compare:" + goQuote(f.Compare) + ", Restore:" + goQuote(f.Restore) +
         ", DryRun:" + b(f.DryRun) + ", Checked:" + b(f.Checked) + ", Doctor:" + b(f.Doctor) + ", Scan:" + b(f.Scan) +
         ", UseExtData:" + b(f.UseExtData) + "}";
}
