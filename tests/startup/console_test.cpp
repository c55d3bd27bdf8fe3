// Console operations of the built program against the inverter simulator on
// a pseudo-terminal, as a service engineer runs them.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "drive/model_select.h"
#include "base/text.h"
#include "config/config.h"
#include "drive/audit_trail.h"
#include "drive/connection.h"
#include "drive/registers.h"
#include "drive/table.h"
#include "drive/write_path.h"
#include "support/log_capture.h"
#include "support/simulator.h"
#include "support/temp_dir.h"

namespace {

// Each test gets its own temporary directory, in which the built program runs and writes its log,
// config.json, exported files and audit database. The Probe opens a separate link to check or set
// what a simulated drive holds before or after a run.
class ConsoleTest : public testing::Test {
 protected:
  // The link lets every run start the built program from the temporary directory under one fixed
  // name.
  void SetUp() override { std::filesystem::create_symlink(TORVENIX_BINARY, dir_.file("torvenix")); }

  // Runs the program on the simulator's line, without the web service.
  RunResult run(const Simulator& sim, std::vector<std::string> args) {
    // The port and the web switch go first, so each test passes only the options it checks. The
    // working directory is the temporary one, so relative names such as table.csv resolve there.
    args.insert(args.begin(), {dir_.file("torvenix"), "-web=false", "-serialport", sim.device()});
    return runProcess(ProcessSpec{args, dir_.path(), {}});
  }

  std::string log() const { return dir_.read("torvenix.log"); }

  // A link of our own to a simulator, to see what a drive holds.
  struct Probe {
    // The probe starts from the default configuration pointed at the simulator's device and
    // expects a false result from connectInverter.
    explicit Probe(const Simulator& sim) {
      setDefaultConfig(&c);
      c.Mb.Port = sim.device();
      EXPECT_FALSE(connectInverter(c));
    }
    // The result of readReg is dereferenced without a check, so the probe is used only on
    // registers the simulator answers.
    std::uint16_t read(std::uint16_t address) { return *readReg(c, address); }
    void write(std::uint16_t address, std::uint16_t value) { EXPECT_TRUE(writeReg(c, address, value)); }
    LogCapture quiet;
    Config c;
  };

  TempDir dir_;
};

}  // namespace

// Registers set through the probe on the first drive must survive readregs, export and import, and
// end up in a second drive of the same model.
TEST_F(ConsoleTest, ReadShowExportImportIntoAnotherDrive) {
  Simulator first({"--model", "M110"}), second({"--model", "M110"});
  {
    Probe p(first);
    p.write(4, 450);  // P004 upper limit 45.0 Hz
    p.write(100, 7);
  }
  RunResult r = run(first, {"-type", "M110", "-readregs", "-show", "-export", "table.csv"});
  ASSERT_EQ(r.Status, 0) << r.Out;
  EXPECT_NE(r.Out.find("чтение параметров ПЧ, подождите\n"), std::string::npos);
  EXPECT_NE(r.Out.find("таблица параметров\n[\n  {\n    \"code\": \"P000\",\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("    \"code\": \"P004\",\n"), std::string::npos);
  EXPECT_NE(r.Out.find("    \"address\": 4,\n    \"value\": 450,\n"), std::string::npos);
  EXPECT_NE(log().find("сохранение таблицы регистров в файл: table.csv\n"), std::string::npos);
  const std::string table = dir_.read("table.csv");
  // rfind from position 0 checks that the file starts with the header and the first row.
  EXPECT_EQ(table.rfind("Code;Address;Value\nP000;0;", 0), 0u);
  EXPECT_NE(table.find("\nP004;4;450\n"), std::string::npos);

  r = run(second, {"-type", "M110", "-import", "table.csv"});
  ASSERT_EQ(r.Status, 0) << r.Out;
  EXPECT_NE(r.Out.find("чтение таблицы регистров из файла: table.csv\n"), std::string::npos);
  EXPECT_NE(r.Out.find("запись в ПЧ. Подождите\n"), std::string::npos);
  // Without the web service, the import finishes without the re-read step.
  EXPECT_EQ(r.Out.find("обновление информации"), std::string::npos);  // no web service, no re-read
  Probe p(second);
  EXPECT_EQ(p.read(4), 450);
  EXPECT_EQ(p.read(100), 7);
}

// The simulator never answers register 5, so P005 gets no value. The export leaves that row out,
// reports it, and exits with status 1 while still writing the rows around it.
TEST_F(ConsoleTest, AnExportWithoutARowsValueLeavesTheRowOutAndFails) {
  Simulator sim({"--model", "M110", "--fault", "noreply@reg=5"});
  const RunResult r = run(sim, {"-type", "M110", "-readregs", "-export", "faulty.csv"});
  EXPECT_EQ(r.Status, 1) << r.Out;
  EXPECT_NE(r.Out.find("ошибка чтения параметра: P005 serial: timeout\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find(" в файл не записан 1 параметр без прочитанного из ПЧ значения: P005\n"), std::string::npos);
  EXPECT_NE(r.Out.find(" файл экспорта неполон: faulty.csv\n"), std::string::npos);
  const std::string table = dir_.read("faulty.csv");
  EXPECT_EQ(table.find("\nP005;"), std::string::npos) << "the silent register got a value";
  EXPECT_NE(table.find("\nP004;4;500\nP006;6;500\n"), std::string::npos);
}

TEST_F(ConsoleTest, WriteOneRegister) {
  Simulator sim;
  // "10<-1" writes 1 to register 10. The printed result [0 1] is the value's high byte, then its
  // low byte.
  RunResult r = run(sim, {"-writereg", "10<-1"});
  ASSERT_EQ(r.Status, 0);
  EXPECT_NE(r.Out.find("запись в регистр 10<-1\n"), std::string::npos);
  EXPECT_NE(r.Out.find("результат записи: [0 1]\n"), std::string::npos);
  // The out-of-range pair wraps to 16 bits: register −1 becomes 65535 and value 65536 becomes 0,
  // so the result is [0 0], which the probe reads back below.
  r = run(sim, {"-writereg", "-1<-65536"});
  ASSERT_EQ(r.Status, 0);
  EXPECT_NE(r.Out.find("результат записи: [0 0]\n"), std::string::npos);
  Probe p(sim);
  EXPECT_EQ(p.read(10), 1);
  EXPECT_EQ(p.read(65535), 0);
}

TEST_F(ConsoleTest, WriteAndImportAreRawUnlessChecked) {
  // M110's P009 (acceleration time 2) takes 0.1 to 3600.0 s.
  Simulator sim({"--model", "M110"});
  const std::string refusal = "значение параметра P009 (40000) больше доступного максимума 3600.0 (36000)";
  // newest opens the audit database in the run directory and renders its n newest records as "code
  // written result". A failed read yields an empty list.
  const auto newest = [&](std::size_t n) {
    AuditTrail trail(dir_.file("torvenix.db"), 1000);
    Result<std::vector<AuditRecord>> r = trail.newest(n);
    std::vector<std::string> out;
    for (const AuditRecord& a : r ? *r : std::vector<AuditRecord>{}) {
      out.push_back(a.Code.value_or("") + " " + std::to_string(a.Written) + " " + a.Result);
    }
    return out;
  };

  RunResult r = run(sim, {"-type", "M110", "-checked", "-writereg", "9<-40000"});
  ASSERT_EQ(r.Status, 0) << r.Out;
  EXPECT_NE(r.Out.find("ошибка при записи: " + refusal + "\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("результат записи: []\n"), std::string::npos) << r.Out;
  EXPECT_EQ(Probe(sim).read(9), 100);
  EXPECT_EQ(newest(1), std::vector<std::string>{"P009 40000 " + refusal});

  r = run(sim, {"-type", "M110", "-checked", "-writereg", "9<-200"});
  ASSERT_EQ(r.Status, 0) << r.Out;
  EXPECT_NE(r.Out.find("результат записи: [0 200]\n"), std::string::npos) << r.Out;
  EXPECT_EQ(Probe(sim).read(9), 200);

  // A register tool writes what it is told, and says so in the trail.
  r = run(sim, {"-type", "M110", "-writereg", "9<-40000"});
  ASSERT_EQ(r.Status, 0) << r.Out;
  // 40000 = 156 × 256 + 64, so the bytes print as [156 64].
  EXPECT_NE(r.Out.find("результат записи: [156 64]\n"), std::string::npos) << r.Out;
  EXPECT_EQ(Probe(sim).read(9), 40000);
  EXPECT_EQ(newest(1), std::vector<std::string>{"P009 40000 ok"});

  // Register 9 goes back to 100 so that the import below starts from the in-range value.
  Probe(sim).write(9, 100);
  dir_.write("a.csv", "Code;Address;Value\nP009;9;40000\nP007;7;150\n");
  // A checked import passes over the out-of-range row, still writes the good one, and reports the
  // error while exiting with status 0.
  r = run(sim, {"-type", "M110", "-checked", "-import", "a.csv"});
  ASSERT_EQ(r.Status, 0) << r.Out;
  EXPECT_NE(r.Out.find(" " + refusal + "\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("ошибка записи в ПЧ во время записи возникала ошибка\n"), std::string::npos) << r.Out;
  EXPECT_EQ(Probe(sim).read(9), 100);  // passed over
  EXPECT_EQ(Probe(sim).read(7), 150);  // the good row written all the same
  // Newest first: P007 follows P009 in the file, so its record comes first.
  EXPECT_EQ(newest(2), (std::vector<std::string>{"P007 150 ok", "P009 40000 " + refusal}));

  // Without -checked, the import writes the out-of-range value as well.
  r = run(sim, {"-type", "M110", "-import", "a.csv"});
  ASSERT_EQ(r.Status, 0) << r.Out;
  EXPECT_EQ(Probe(sim).read(9), 40000);
}

// Both the doctor and the scan report failure only through exit status 1, and a silent line must
// not stop the run before its orderly exit message.
TEST_F(ConsoleTest, DoctorAndScanTellByTheirExitStatus) {
  // One speed keeps the scan to 3 parities times 247 addresses.
  dir_.write("config.json", R"({"type": "H700", "mb": {"baud_rate": 115200, "baud_rate_opts": [115200]}})");
  {
    Simulator drive({"--model", "H700"});
    RunResult r = run(drive, {"-doctor"});
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(r.Out.find("[ошибка]"), std::string::npos) << r.Out;
    r = run(drive, {"-showlog=false", "-scan"});
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_NE(r.Out.find("скорость 115200 бит/с, чётность "), std::string::npos) << r.Out;
  }
  // "noreply@all" makes the simulator answer no request at all.
  Simulator silent({"--model", "H700", "--fault", "noreply@all"});
  RunResult r = run(silent, {"-doctor"});
  EXPECT_EQ(r.Status, 1) << r.Out;
  EXPECT_NE(r.Out.find("[ошибка] "), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("выход из приложения\n"), std::string::npos) << r.Out;  // an orderly end all the same
  r = run(silent, {"-showlog=false", "-scan"});
  EXPECT_EQ(r.Status, 1) << r.Out;
  // With the log hidden, a scan that finds nothing prints only this line.
  EXPECT_EQ(r.Out, "устройства не найдены\n");
  // The doctor's failure does not keep the scan from running.
  r = run(silent, {"-showlog=false", "-doctor", "-scan"});
  EXPECT_EQ(r.Status, 1) << r.Out;
  EXPECT_NE(r.Out.find("устройства не найдены\n"), std::string::npos) << r.Out;
}

TEST_F(ConsoleTest, ReadOneRegisterRepeatedly) {
  Simulator sim;
  {
    Probe p(sim);
    p.write(10, 1234);
  }
  // Period 0 gives no pause between reads. Three reads print 1234 three times, each followed by a
  // space, and the line ends with a newline.
  RunResult r = run(sim, {"-showlog=false", "-readreg", "10", "-readregnum", "3", "-readregperiod", "0"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "содержимое регистра: \n1234 1234 1234 \n");
  // Zero reads still print the header, followed by an empty line.
  r = run(sim, {"-showlog=false", "-readreg", "10", "-readregnum", "0"});
  EXPECT_EQ(r.Out, "содержимое регистра: \n\n");
}

TEST_F(ConsoleTest, LineOptionsSetTheLinkAndAreKeptLikeThePort) {
  Simulator sim({"--slave-id", "7", "--baud", "19200", "--parity", "E", "--line-check"});
  const std::regex read("содержимое регистра: \n\\d+ \n");
  // Lower-case "e" is accepted and saved as "E".
  RunResult r = run(sim, {"-showlog=false", "-slaveid", "7", "-baud", "19200", "-parity", "e", "-readreg", "10"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(std::regex_match(r.Out, read)) << r.Out;
  const std::string saved = dir_.read("config.json");
  for (const char* kept : {"\"slave_id\": 7,", "\"baud_rate\": 19200,", "\"parity\": \"E\","}) {
    EXPECT_NE(saved.find(kept), std::string::npos) << kept << " in\n" << saved;
  }
  // The next run finds the drive with the settings kept.
  r = run(sim, {"-showlog=false", "-readreg", "10"});
  EXPECT_TRUE(std::regex_match(r.Out, read)) << r.Out;

  // A value the line cannot take is refused before anything runs or is saved.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      {{"-slaveid", "0"}, "неверный адрес ПЧ -slaveid 0: допустимы адреса от 1 до 247\n"},
      {{"-baud", "12345"},
       "неверная скорость -baud 12345: нужна стандартная скорость, например 9600, 19200, 38400 или 115200\n"},
      {{"-parity", "X"}, "неверная чётность -parity \"X\": допустимы N (нет), E (чётная) и O (нечётная)\n"},
  };
  // Each refused value exits with status 2, writes its message to standard error only, creates no
  // log and leaves config.json as saved. The log is removed first so that its absence shows this
  // run made none.
  for (const auto& c : refused) {
    std::filesystem::remove(dir_.file("torvenix.log"));
    r = run(sim, c.args);
    EXPECT_EQ(r.Status, 2) << c.error;
    EXPECT_EQ(r.Err, c.error);
    EXPECT_FALSE(dir_.exists("torvenix.log"));
    EXPECT_EQ(dir_.read("config.json"), saved);
  }
}

TEST_F(ConsoleTest, FailedReadEndsTheRunWithoutSaving) {
  // Request 1 is ours; the program's second reading is request 3, and its
  // second try request 4.
  Simulator sim({"--fault", "noreply@req=3", "--fault", "noreply@req=4"});
  {
    Probe p(sim);
    p.write(10, 77);
  }
  // Five readings are asked for: request 2 returns 77 and request 3 fails along with its retry,
  // request 4. The output then ends with the error and no newline, the exit status is 0, and no
  // config.json is written.
  const RunResult r = run(sim, {"-showlog=false", "-readreg", "10", "-readregnum", "5", "-readregperiod", "0"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "содержимое регистра: \n77 &Error{Text:\"serial: timeout\"}");
  EXPECT_FALSE(dir_.exists("config.json"));
  EXPECT_NE(log().find(" serial: timeout\n"), std::string::npos);
  EXPECT_NE(log().find("отключение от порта " + sim.device() + "\n"), std::string::npos);
}

// Every case exits with status 1 and leaves neither config.json nor b.csv behind. The log is
// removed before each run, which keeps any earlier run's log out of the check.
TEST_F(ConsoleTest, FatalCasesWriteNothing) {
  Simulator sim;
  dir_.write("a.csv", "Code;Address;Value\nP0.00;0;1\n");
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-import", "a.csv", "-export", "b.csv"},
       "невозможно одновременно записывать и читать из ПЧ. Укажите только одну из опций\n"},
      {{"-export", "b.csv"},
       "перед экспортом нужно считать содержимое регистров. Для этого укажите параметр командной строки: "
       "'-readregs'\n"},
      {{"-writereg", "10=1"}, "неверный аргумент: 10=1\n"},
      {{"-writereg", "10<-x"}, "неверный аргумент:  0 10<-x\n"},
      {{"-writereg", "99999999999<-1"}, "неверный аргумент:  2147483647 99999999999<-1\n"},
      {{"-import", "missing.csv"}, "ошибка чтения open missing.csv: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_.file("torvenix.log"));
    const RunResult r = run(sim, c.args);
    EXPECT_EQ(r.Status, 1) << c.line;
    EXPECT_NE(r.Out.find(c.line), std::string::npos) << r.Out;
    EXPECT_FALSE(dir_.exists("config.json"));
    EXPECT_FALSE(dir_.exists("b.csv"));
  }
  // The same bad value also reports the underlying parse error.
  const RunResult r = run(sim, {"-writereg", "10<-x"});
  EXPECT_NE(r.Out.find(" parsing \"x\": invalid syntax 10<-x\n"), std::string::npos);
}

TEST_F(ConsoleTest, WritesAreKeptInTheAuditTrailAndPrintedNewestFirst) {
  // "nostore@req=3" makes the simulator acknowledge request 3 without keeping it. In the first
  // run, request 1 writes and request 2 reads back, so the second run's write is request 3.
  Simulator sim({"--fault", "nostore@req=3"});
  RunResult r = run(sim, {"-writereg", "10<-6000"});  // P0.10 of the H700: written and read back
  ASSERT_EQ(r.Status, 0) << r.Out;
  r = run(sim, {"-writereg", "10<-6100"});  // request 3, acknowledged and not kept
  ASSERT_EQ(r.Status, 0) << r.Out;
  EXPECT_NE(r.Out.find("ошибка при записи: ПЧ не принял значение параметра P0.10: записано 61.00 Гц, прочитано 60.00 Гц\n"),
            std::string::npos)
      << r.Out;
  EXPECT_TRUE(dir_.exists("torvenix.db"));

  r = run(sim, {"-showlog=false", "-audit", "5"});
  ASSERT_EQ(r.Status, 0) << r.Out;
  // Columns are set apart by two spaces or more.
  std::vector<std::vector<std::string>> rows;
  // Cells are split on two or more spaces, so headings with one space, such as "адрес клиента",
  // stay whole.
  for (const std::string& line : splitString(r.Out, "\n")) {
    if (line.empty()) continue;
    std::vector<std::string> cells;
    const std::regex gap("  +");
    for (std::sregex_token_iterator it(line.begin(), line.end(), gap, -1), end; it != end; ++it) cells.push_back(*it);
    rows.push_back(cells);
  }
  // One header and the two writes.
  ASSERT_EQ(rows.size(), 3u) << r.Out;
  const std::vector<std::string> header = {"время", "источник", "пользователь", "адрес клиента", "модель", "ID",
                                           "регистр", "параметр", "было", "записано", "прочитано", "результат"};
  EXPECT_EQ(rows[0], header);
  // Newest first: the value the drive did not keep, then the good one.
  const auto tail = [](const std::vector<std::string>& row) {
    return std::vector<std::string>(row.begin() + 1, row.end());
  };
  // Values in the display units of the model's table.
  EXPECT_EQ(tail(rows[1]),
            (std::vector<std::string>{"консоль", "-", "-", "H700", "1", "10", "P0.10", "-", "61.00 Гц", "60.00 Гц",
                                      "ПЧ не принял значение параметра P0.10: записано 61.00 Гц, прочитано 60.00 Гц"}));
  EXPECT_EQ(tail(rows[2]), (std::vector<std::string>{"консоль", "-", "-", "H700", "1", "10", "P0.10", "-", "60.00 Гц",
                                                     "60.00 Гц", "успешно"}));
}

// Snapshot 1 holds P009 at 100. After the probe sets it to 123 (12.3 s), compare finds one
// difference, a dry-run restore only counts one write, and the real restore brings back 100.
TEST_F(ConsoleTest, BackupCompareRestoreFromTheConsole) {
  Simulator sim({"--model", "M110"});
  RunResult r = run(sim, {"-type", "M110", "-snapshot", "до наладки"});
  ASSERT_EQ(r.Status, 0) << r.Out;
  EXPECT_NE(r.Out.find("снимок сохранён: 1 до наладки\n"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Err, "");  // no progress bar where standard error is no terminal
  {
    Probe p(sim);
    p.write(9, 123);  // P009, 12.3 s
  }
  r = run(sim, {"-type", "M110", "-readregs", "-showlog=false", "-compare", "snapshot:1"});
  ASSERT_EQ(r.Status, 0) << r.Out;
  EXPECT_NE(r.Out.find("P009"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("12.3 с"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find(", различается 1, "), std::string::npos) << r.Out;
  r = run(sim, {"-type", "M110", "-showlog=false", "-compare", "factory"});
  // Without -readregs, compare has nothing from the drive and exits with status 1.
  EXPECT_EQ(r.Status, 1);  // nothing read from the drive to compare

  r = run(sim, {"-type", "M110", "-showlog=false", "-restore", "snapshot:1", "-dry-run"});
  ASSERT_EQ(r.Status, 0) << r.Out;
  EXPECT_NE(r.Out.find("записать 1, "), std::string::npos) << r.Out;
  EXPECT_EQ(Probe(sim).read(9), 123);  // a dry run writes nothing
  r = run(sim, {"-type", "M110", "-restore", "snapshot:1"});
  ASSERT_EQ(r.Status, 0) << r.Out;
  EXPECT_NE(r.Out.find("записано 1, без изменений "), std::string::npos) << r.Out;
  EXPECT_EQ(Probe(sim).read(9), 100);
  r = run(sim, {"-type", "M110", "-restore", "missing.csv"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Out.find("ошибка восстановления: open missing.csv: no such file or directory"), std::string::npos);
}

namespace {

// Three drives with names, addresses and models; "mb" slave_id 1 makes the first one current.
const char kLineConfig[] = R"({"mb": {"timeout": 50000000, "slave_id": 1},
  "drives": [{"name": "Насос", "slave_id": 1, "type": "V520"},
             {"name": "Вентилятор", "slave_id": 2, "type": "M110"},
             {"name": "Конвейер", "slave_id": 7, "type": "H700"}]})";

}  // namespace

// The -drives listing must hold a row for each configured drive. A row contains "нет: " only for
// the silent drive, and a silent drive makes the exit status 1.
TEST_F(ConsoleTest, DrivesPrintsEveryDriveOfTheLineAndFailsForOneThatIsSilent) {
  dir_.write("config.json", kLineConfig);
  const struct {
    std::vector<std::string> sim;
    int status;
    std::string silent;
  } cases[] = {
      {{"--drives", "1:V520,2:M110,7:H700"}, 0, ""},
      {{"--drives", "1:V520,2:M110,7:H700", "--fault", "noreply@id=7"}, 1, "Конвейер"},
  };
  for (const auto& tc : cases) {
    Simulator sim(tc.sim);
    const RunResult r = run(sim, {"-drives", "-showlog=false"});
    EXPECT_EQ(r.Status, tc.status) << r.Out;
    const struct {
      std::string name, line;
    } rows[] = {{"Насос", "Насос       1      V520"}, {"Вентилятор", "Вентилятор  2      M110"},
                {"Конвейер", "Конвейер    7      H700"}};
    for (const auto& row : rows) {
      const std::size_t at = r.Out.find(row.line);
      ASSERT_NE(at, std::string::npos) << row.line << "\n" << r.Out;
      // The check is limited to the matched row, from its start to the next newline.
      const std::string line = r.Out.substr(at, r.Out.find('\n', at) - at);
      EXPECT_EQ(line.find("нет: ") != std::string::npos, row.name == tc.silent) << line;
    }
    EXPECT_NE(r.Out.find("*  Насос"), std::string::npos) << r.Out;  // the current drive
  }
}

// Drive 2 holds 321 in register 9. Naming it by name, by address or with -slaveid reads that
// value, while an unknown name or address exits with status 1 and is logged.
TEST_F(ConsoleTest, DriveSelectsTheDriveTheOperationsActOn) {
  dir_.write("config.json", kLineConfig);
  Simulator sim({"--drives", "1:V520,2:M110,7:H700"});
  {
    Probe p(sim);
    p.c.Mb.SlaveID = 2;
    p.write(9, 321);
  }
  // "-slaveid" names a drive of the list as "-drive" does.
  const struct {
    std::vector<std::string> select;
    int status;
    std::string missing;
  } cases[] = {
      {{"-drive", "Вентилятор"}, 0, ""},
      {{"-drive", "2"}, 0, ""},
      {{"-slaveid", "2"}, 0, ""},
      {{"-drive", "Мельница"}, 1, "Мельница"},
      {{"-slaveid", "9"}, 1, "9"},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> args = tc.select;
    args.insert(args.end(), {"-readreg", "9", "-showlog=false"});
    const RunResult r = run(sim, args);
    EXPECT_EQ(r.Status, tc.status) << tc.select[1] << "\n" << r.Out;
    if (tc.status == 0) {
      EXPECT_NE(r.Out.find("\n321 \n"), std::string::npos) << tc.select[1] << "\n" << r.Out;
    }
    if (tc.status == 1) {
      EXPECT_NE(log().find("нет такого привода на линии: " + tc.missing + "\n"), std::string::npos);
    }
  }
  // The selection is kept, as the other settings of the line are; the first
  // drive, of another model, holds no such value there.
  EXPECT_NE(dir_.read("config.json").find("\"slave_id\": 2,"), std::string::npos);
  // Rewriting the config puts the selection back on drive 1, whose register 9 does not read 321.
  dir_.write("config.json", kLineConfig);
  const RunResult r = run(sim, {"-readreg", "9", "-showlog=false"});
  EXPECT_EQ(r.Out.find("\n321 \n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("содержимое регистра: \n"), std::string::npos) << r.Out;
}

TEST_F(ConsoleTest, AllDrivesKeepsASnapshotOfEveryDrive) {
  dir_.write("config.json", kLineConfig);
  Simulator sim({"--drives", "1:V520,2:M110,7:H700"});
  const RunResult r = run(sim, {"-all-drives", "-snapshot", "линия"});
  ASSERT_EQ(r.Status, 0) << r.Out;
  const char* const progress[] = {"привод 1 из 3: Насос (V520, адрес 1)\n", "привод 2 из 3: Вентилятор (M110, адрес 2)\n",
                                  "привод 3 из 3: Конвейер (H700, адрес 7)\n"};
  // Each search starts where the previous line was found, so the progress lines must appear in
  // this order.
  std::size_t at = 0;
  for (const char* p : progress) {
    at = r.Out.find(p, at);
    ASSERT_NE(at, std::string::npos) << p << r.Out;
  }
  // Each drive gets its own snapshot, numbered 1 to 3 in line order.
  for (int id = 1; id <= 3; ++id) {
    EXPECT_NE(r.Out.find("снимок сохранён: " + std::to_string(id) + " линия\n"), std::string::npos) << r.Out;
  }
}

// A commissioned drive cloned onto a new one of its model: the source's
// table is read in the same run, and the new drive holds its values after.
TEST_F(ConsoleTest, RestoreFromAnotherDriveClonesItsTable) {
  // Two drives share a model, so one can be cloned onto the other, while the third has another
  // model.
  dir_.write("config.json", R"({"mb": {"timeout": 50000000, "slave_id": 1},
    "drives": [{"name": "Насос", "slave_id": 1, "type": "M110"},
               {"name": "Резерв", "slave_id": 2, "type": "M110"},
               {"name": "Конвейер", "slave_id": 7, "type": "H700"}]})");
  Simulator sim({"--drives", "1:M110,2:M110,7:H700"});
  {
    Probe p(sim);
    p.write(9, 123);  // P009 of the commissioned drive
  }
  const struct {
    std::string source;
    int status;
  } cases[] = {
      {"drive:Мельница", 1},
      {"drive:Конвейер", 1},  // another model
      {"drive:Насос", 0},
  };
  // The refused sources run first, so the 123 read below can only come from the final, successful
  // clone.
  for (const auto& tc : cases) {
    const RunResult r = run(sim, {"-drive", "Резерв", "-restore", tc.source, "-showlog=false"});
    EXPECT_EQ(r.Status, tc.status) << tc.source << "\n" << r.Out << log();
  }
  Probe p(sim);
  // Register 9 is read from the clone's address, 2, not from the source.
  p.c.Mb.SlaveID = 2;
  EXPECT_EQ(p.read(9), 123);
}
