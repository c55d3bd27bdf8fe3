// The built program run as a user runs it: options, log, configuration file,
// exit status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <httplib.h>

#include "config/config.h"
#include "config/file_set.h"
#include "drive/model_select.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "web/server.h"

namespace {

using namespace std::chrono_literals;

// Each test gets a program directory holding a link to the built binary and a separate starting
// directory, so files the program puts beside itself are told apart from files put where it was
// started.
class RunTest : public testing::Test {
 protected:
  void SetUp() override {
    // Runs go through this link, so dir_ is the program's directory: the usage header names the
    // link and the log and config.json appear in dir_.
    std::filesystem::create_symlink(TORVENIX_BINARY, dir_.file("torvenix"));
  }

  ProcessSpec spec(std::vector<std::string> args,
                   std::map<std::string, std::optional<std::string>> env = {}) const {
    // The link path becomes argv[0], and every run starts in elsewhere_.
    args.insert(args.begin(), dir_.file("torvenix"));
    // emplace leaves an EXTDATA the caller passed in place; otherwise EXTDATA is passed as
    // nullopt, the form the display cases label "(unset)", so the tester's own environment cannot
    // switch on external data.
    env.emplace("EXTDATA", std::nullopt);
    return ProcessSpec{args, elsewhere_.path(), env};
  }

  RunResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) const {
    return runProcess(spec(std::move(args), std::move(env)));
  }

  std::string log() const { return dir_.read("torvenix.log"); }

  // Counts non-overlapping occurrences: the search resumes after each match, so "aaaa" holds "aa"
  // twice.
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
  }

  TempDir dir_;        // the program's own directory
  TempDir elsewhere_;  // where the user starts it from
};

// A loopback port nobody listens on, and a socket holding another one.
struct Port {
  // The value-initialised address has port 0, so the system picks a free loopback port at bind;
  // getsockname reads the chosen number back.
  Port() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    number = ntohs(a.sin_port);
  }
  // fd is set to -1 where the socket is closed early, so it is not closed twice.
  ~Port() {
    if (fd >= 0) ::close(fd);
  }
  // Until listen is called the port is bound but accepts no connections.
  void listen() { ::listen(fd, 1); }
  std::string address() const { return "127.0.0.1:" + std::to_string(number); }
  int fd;
  int number;
};

// The address of a loopback port free again for the program to listen on.
std::string freeAddress() {
  // The socket closes when port leaves scope, so the returned port is unbound again for the
  // program to bind.
  Port port;
  return port.address();
}

// A configuration whose panel listens at `address`.
std::string webAt(const std::string& address) { return "{\"web\": {\"address\": \"" + address + "\"}}"; }

std::string builtInConfig() { return std::string(*dataSet.read("config.json")); }

// Replaces the first occurrence only; when from is absent it records a failure and returns the
// text unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The built-in configuration as saved after selecting its first model, which
// has a warning register and a status register in value form.
std::string savedDefault() {
  return replaced(replaced(builtInConfig(), "\"iswarnregexists\": false", "\"iswarnregexists\": true"),
                  "\"isbytestatusreg\": false", "\"isbytestatusreg\": true");
}

}  // namespace

TEST_F(RunTest, HelpAndBadOptions) {
  RunResult r = run({"-h"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "");
  // Usage goes to standard error, starts with the link path, and -all-drives sorts first.
  EXPECT_EQ(r.Err.rfind("Usage of " + dir_.file("torvenix") + ":\n  -all-drives\n", 0), 0u) << r.Err;
  EXPECT_NE(r.Err.find("  -web\n    \tЗапустить вебсервер (default true)\n"), std::string::npos);

  r = run({"-nosuch"});
  // Status 2 for a bad option, against 0 for -h.
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.Err.rfind("flag provided but not defined: -nosuch\nUsage of ", 0), 0u) << r.Err;
  r = run({"-readreg", "ten"});
  EXPECT_EQ(r.Status, 2);
  // No log file at all shows the options are checked before the log is opened.
  EXPECT_FALSE(dir_.exists("torvenix.log"));  // nothing runs after a bad option
}

TEST_F(RunTest, EmulatedRunWithoutWebSavesTheConfiguration) {
  const RunResult r = run({"-web=false", "-emu"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  const std::string expected[] = {
      "=================",
      "запуск приложения",
      "=================",
      "Torvenix — настройка преобразователя частоты MERAVIN. Версия v0.24",
      "параметры запуска: Flags{",
      "рабочий каталог: " + dir_.path(),
      "файл конфигурации: config.json",
      "файл лога: torvenix.log",
      "установка типа ПЧ: H700",
      "загрузка описания параметров ПЧ из файла: h700.csv",
      "загрузка описания регистра статуса ПЧ из файла: h700-status.json",
      "загрузка описания регистра статуса ПЧ в битовом формате",
      "загрузка описания регистра статуса ПЧ в битовом формате: формат не подходит",
      "загрузка описания регистра статуса ПЧ в байтовом формате",
      "загрузка описания регистра ошибок ПЧ из файла: h700-errors.json",
      "загрузка описания регистра предупреждений ПЧ из файла: h700-warnings.json",
      "загрузка описания регистров мониторинга ПЧ из файла: h700-monitor.json",
      "загрузка описания команд ПЧ из файла: h700-control.json",
      "загрузка описания регистра частоты ПЧ из файла: h700-freq.json",
      "загрузка списка параметров, которые исключены из ограниченного экспорта ПЧ из файла: "
      "h700-exclude-export-params.json",
      "режим эмуляции соединения с ПЧ включён",
      "сохранение конфигурации программы: config.json",
      "===================",
      "выход из приложения",
      "===================",
  };
  std::istringstream lines(log());
  std::string l;
  for (const std::string& want : expected) {
    ASSERT_TRUE(std::getline(lines, l)) << want;
    ASSERT_TRUE(std::regex_search(l, line)) << l;
    // Every line starts with a 20-character stamp, "YYYY/MM/DD HH:MM:SS ": 10 for the date, 8 for
    // the time and two spaces; only the first want.size() characters after it are compared, so
    // lines such as the Flags one may continue.
    EXPECT_EQ(l.substr(20, want.size()), want);
  }
  // Nothing may follow the closing banner.
  EXPECT_FALSE(std::getline(lines, l)) << l;
  EXPECT_EQ(r.Out, log());  // the screen mirrors the log

  // Emulation never persists; the rest is the built-in configuration.
  EXPECT_EQ(dir_.read("config.json"), savedDefault());
  struct stat st;
  ASSERT_EQ(::stat(dir_.file("config.json").c_str(), &st), 0);
  // The saved file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(RunTest, TwoRunsAppendToOneLog) {
  ASSERT_EQ(run({"-web=false", "-emu"}).Status, 0);
  // The second run, with -showlog=false, still writes its banners to the same file after the first
  // run's.
  ASSERT_EQ(run({"-web=false", "-emu", "-showlog=false"}).Status, 0);
  EXPECT_EQ(count(log(), "запуск приложения\n"), 2);
  EXPECT_EQ(count(log(), "выход из приложения\n"), 2);
}

TEST_F(RunTest, QuietRunShowsNothing) {
  const RunResult r = run({"-web=false", "-emu", "-showlog=false"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "");
  EXPECT_NE(log().find("выход из приложения"), std::string::npos);
}

// A malformed config.json and a -config file that does not exist both end the run with status 0.
TEST_F(RunTest, UnloadableConfigurationEndsTheRunWithStatusZero) {
  const struct {
    std::vector<std::string> args;
    std::string file, content, name;
  } cases[] = {
      {{"-web=false"}, "config.json", "{\"type\": ", "config.json"},
      {{"-web=false", "-config", "other.json"}, "", "", "other.json"},
  };
  for (const auto& c : cases) {
    TempDir fresh;
    // Removed so each case sees only its own run's log.
    std::filesystem::remove(dir_.file("torvenix.log"));
    if (!c.file.empty()) dir_.write(c.file, c.content);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.Status, 0) << c.name;
    const std::string head = "ошибка чтения файла конфигурации: " + c.name + " . Рабочий каталог: " + dir_.path() + "\n";
    // The head line is followed by the error rendered as &Error{Text:"...", and the output does
    // not end in a newline.
    EXPECT_NE(r.Out.find(head + "&Error{Text:\""), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.back(), '\n');
    // The load fails before the start banner is written.
    EXPECT_EQ(log().find("запуск приложения"), std::string::npos);
    if (!c.file.empty()) {
      EXPECT_EQ(dir_.read(c.file), c.content);  // left as it was
    }
  }
}

TEST_F(RunTest, DiskConfigurationLayersOverTheBuiltInOne) {
  // The upper-case key "TYPE" and a partial "mb" section show that keys match in any case and that
  // missing keys take built-in values; "emulate" does not reach the saved file.
  dir_.write("config.json", R"({"mb": {"port": "/dev/ttyS1"}, "TYPE": "V500", "emulate": true})");
  ::chmod(dir_.file("config.json").c_str(), 0666);
  ASSERT_EQ(run({"-web=false"}).Status, 0);
  // V500 has a warning register and a status register in bit form.
  std::string want = replaced(builtInConfig(), "\"type\": \"H700\"", "\"type\": \"V500\"");
  want = replaced(want, "/dev/ttyUSB0", "/dev/ttyS1");
  want = replaced(want, "\"iswarnregexists\": false", "\"iswarnregexists\": true");
  EXPECT_EQ(dir_.read("config.json"), want);
  struct stat st;
  ASSERT_EQ(::stat(dir_.file("config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(RunTest, OptionsThatPersistAndOptionsThatDoNot) {
  ASSERT_EQ(run({"-web=false", "-emu", "-pass", "lonely"}).Status, 0);
  // A password given without -user is saved as "".
  EXPECT_NE(dir_.read("config.json").find("\"pass\": \"\""), std::string::npos);

  // All of these are saved except -log, which only sends this run's log to other.log; the password
  // is masked there and on screen.
  const RunResult r = run({"-web=false", "-emu", "-user", "admin", "-pass", "s3cret", "-serialport", "/dev/ttyS4",
                           "-type", "M110", "-log", "other.log"});
  ASSERT_EQ(r.Status, 0);
  const std::string saved = dir_.read("config.json");
  EXPECT_NE(saved.find("\"user\": \"admin\""), std::string::npos);
  EXPECT_NE(saved.find("\"pass\": \"s3cret\""), std::string::npos);
  EXPECT_NE(saved.find("\"port\": \"/dev/ttyS4\""), std::string::npos);
  EXPECT_NE(saved.find("\"type\": \"M110\""), std::string::npos);
  const std::string other = dir_.read("other.log");
  EXPECT_NE(other.find("Pass:\"***\""), std::string::npos);
  EXPECT_EQ(other.find("s3cret"), std::string::npos);
  EXPECT_EQ(r.Out.find("s3cret"), std::string::npos);
}

TEST_F(RunTest, WorkdirOptionKeepsTheStartingDirectory) {
  const RunResult r = run({"-web=false", "-emu", "-wd", "/x"});
  EXPECT_EQ(r.Status, 0);
  // With -wd the log and configuration go to the starting directory, not dir_.
  EXPECT_FALSE(dir_.exists("torvenix.log"));
  EXPECT_NE(elsewhere_.read("torvenix.log").find("рабочий каталог: /x\n"), std::string::npos);
  EXPECT_TRUE(elsewhere_.exists("config.json"));
}

TEST_F(RunTest, ExternalDataOnlyForExactlyTrue) {
  // Only the exact lower-case "true" enables external data; "TRUE" and "1" do not.
  for (const auto& [value, want] : std::vector<std::pair<std::string, std::string>>{
           {"TRUE", "UseExtData:false"}, {"1", "UseExtData:false"}, {"true", "UseExtData:true"}}) {
    const RunResult r = run({"-web=false", "-showlog=true"}, {{"EXTDATA", value}});
    EXPECT_NE(r.Out.find(want), std::string::npos) << value;
  }
}

TEST_F(RunTest, UnopenableLogIsFatal) {
  // The unopenable log ends the run with status 1 and the message on standard error, before any
  // configuration is saved.
  const RunResult r = run({"-web=false", "-log", "/nonexistent-dir/x.log"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("ошибка при открытии лог-файла: open /nonexistent-dir/x.log: no such file or directory\n"),
            std::string::npos)
      << r.Err;
  EXPECT_FALSE(dir_.exists("config.json"));
}

TEST_F(RunTest, ServingRunEndsOnTheFirstSignalAndAbsorbsTheRest) {
  // A stand-in browser that records what it was asked to open.
  dir_.write("bin/xdg-open", "#!/bin/sh\necho \"$1\" > \"" + dir_.file("opened") + "\"\n");
  ::chmod(dir_.file("bin/xdg-open").c_str(), 0755);
  // The script named xdg-open, put first on PATH, writes the URL it is given into the file
  // "opened".
  const std::string path = dir_.file("bin") + ":" + std::getenv("PATH");
  const std::string address = freeAddress();
  dir_.write("config.json", webAt(address));
  // DISPLAY is set so the program sees a desktop session.
  Subprocess p(spec({"-emu", "-user", "u", "-pass", "p"}, {{"PATH", path}, {"DISPLAY", ":0"}}));
  ASSERT_TRUE(p.waitForStdout("для завершения работы программы нажмите [Ctrl+C]\n", 10s)) << p.out();
  // The file may appear after the prompt, so this polls up to 100 times 20 ms, two seconds in all.
  for (int i = 0; i < 100 && !dir_.exists("opened"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(dir_.read("opened"), "http://" + address + "\n");

  // The browser has ended; it must not linger as a zombie child.
  std::this_thread::sleep_for(100ms);
  // Linux lists each thread's children in /proc/<pid>/task/<tid>/children; the third field of a
  // child's /proc/<pid>/stat is its state, and "Z" marks one that exited but was not reaped.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(p.pid()) + "/task")) {
    std::ifstream children(task.path() / "children");
    std::string child;
    while (children >> child) {
      std::ifstream stat("/proc/" + child + "/stat");
      std::string pid, comm, state;
      stat >> pid >> comm >> state;
      EXPECT_NE(state, "Z") << comm;
    }
  }

  p.signal(SIGINT);
  // A second, different signal right after the first must not change the exit status of 0.
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  const std::string out = p.out();
  EXPECT_NE(out.find("параметры вебсервера: {Address: \"" + address + "\", User: \"u\", Pass:\"***\"}\n"),
            std::string::npos);
  // The prompt line is followed by a blank line once the signal is handled.
  EXPECT_NE(out.find("[Ctrl+C]\n\n"), std::string::npos);
  EXPECT_NE(out.find("открытие браузера\n"), std::string::npos);
  EXPECT_NE(log().find("выход из приложения"), std::string::npos);
  // emulate is saved as false although this run used -emu.
  EXPECT_NE(dir_.read("config.json").find("\"emulate\": false"), std::string::npos);
}

TEST_F(RunTest, TheBrowserOpensOnlyWhereADesktopRuns) {
  dir_.write("bin/xdg-open", "#!/bin/sh\necho \"$1\" > \"" + dir_.file("opened") + "\"\n");
  ::chmod(dir_.file("bin/xdg-open").c_str(), 0755);
  const std::string path = dir_.file("bin") + ":" + std::getenv("PATH");
  using Env = std::map<std::string, std::optional<std::string>>;
  // No desktop when DISPLAY and WAYLAND_DISPLAY are both unset or both empty; either one set to a
  // non-empty value is enough to open the browser.
  const struct {
    Env env;
    bool opens;
  } cases[] = {
      {{{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}, false},
      {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, false},
      {{{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", "wayland-0"}}, true},
      {{{"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", std::nullopt}}, true},
  };
  for (const auto& c : cases) {
    const std::string what = c.env.at("DISPLAY").value_or("(unset)") + " " + c.env.at("WAYLAND_DISPLAY").value_or("(unset)");
    const std::string address = freeAddress();
    dir_.write("config.json", webAt(address));
    std::filesystem::remove(dir_.file("opened"));
    Env env = c.env;
    env["PATH"] = path;
    Subprocess p(spec({"-emu"}, env));
    ASSERT_TRUE(p.waitForStdout("[Ctrl+C]\n", 10s)) << what;
    if (c.opens) {
      // Wait for the script only where it is expected to run, so the exists check below does not
      // race it.
      for (int i = 0; i < 100 && !dir_.exists("opened"); ++i) std::this_thread::sleep_for(20ms);
    }
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0) << what;
    const std::string out = p.out();
    EXPECT_EQ(dir_.exists("opened"), c.opens) << what;
    EXPECT_EQ(count(out, "открытие браузера\n"), c.opens ? 1 : 0) << what;
    // Without a desktop the program instead prints one line giving the panel's URL.
    EXPECT_EQ(count(out, "браузер не открыт: нет графического сеанса; панель управления: http://" + address + "\n"),
              c.opens ? 0 : 1)
        << what;
    EXPECT_EQ(p.err(), "") << what;
  }
}

TEST_F(RunTest, AddressInUseIsFatal) {
  Port taken;
  // The port is listening, so the program's own bind on it fails.
  taken.listen();
  dir_.write("config.json", "{\"web\": {\"address\": \"" + taken.address() + "\"}}");
  const RunResult r = run({"-emu", "-browser=false"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Out.find("listen tcp " + taken.address() + ": bind: address already in use\n"), std::string::npos) << r.Out;
  // The file is left byte for byte as written.
  EXPECT_EQ(dir_.read("config.json"), "{\"web\": {\"address\": \"" + taken.address() + "\"}}");  // not saved
}

TEST_F(RunTest, WithoutBrowserNothingIsOpened) {
  const std::string address = freeAddress();
  dir_.write("config.json", webAt(address));
  Subprocess p(spec({"-emu", "-browser=false"}));
  ASSERT_TRUE(p.waitForStdout("[Ctrl+C]\n", 10s));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.out().find("открытие браузера"), std::string::npos);
}

TEST_F(RunTest, ABadDrivesListIsFatalAndTheFileStaysAsItIs) {
  // Both records use slave_id 1; the second is reported as record 2 clashing with record 1.
  const std::string file =
      R"({"drives": [{"name": "a", "slave_id": 1, "type": "V520"}, {"name": "b", "slave_id": 1, "type": "M110"}]})";
  dir_.write("config.json", file);
  const RunResult r = run({"-web=false", "-emu"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(log().find(" ошибка в списке приводов, запись 2 (b): адрес ведомого 1 уже у записи 1\n"), std::string::npos)
      << log();
  EXPECT_EQ(dir_.read("config.json"), file);
}

TEST_F(RunTest, ModelThatCannotBeSelectedIsFatal) {
  RunResult r = run({"-web=false", "-emu", "-type", "X9"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(log().find(" нет такого типа ПЧ: X9\n"), std::string::npos);
  // The models there are, before the specified last line.
  const std::string text = log();
  std::smatch known;
  // The line listing known models must come directly before the last line of the log, the
  // unknown-model line, whose stamp is matched as two non-space runs.
  ASSERT_TRUE(std::regex_search(text, known, std::regex(" известные типы ПЧ: ([^\n]*)\n\\S+ \\S+ нет такого типа ПЧ: X9\n$")))
      << text;
  const std::string config = builtInConfig();
  const std::size_t models = config.find("\"type_opts\"");
  // Names in the list (separators ", " plus one) must equal the ".csv\"" entries in the
  // "type_opts" object up to its first closing brace.
  EXPECT_EQ(count(known[1].str(), ", ") + 1, count(config.substr(models, config.find('}', models) - models), ".csv\""))
      << known[1].str();
  EXPECT_NE(known[1].str().find("H700, M110, "), std::string::npos) << known[1].str();
  EXPECT_FALSE(dir_.exists("config.json"));  // nothing saved after a fatal entry

  // With EXTDATA=true the catalogue comes from ./data beside the program only.
  r = run({"-web=false", "-emu", "-type", "M110"}, {{"EXTDATA", "true"}});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Out.find("загрузка внешнего файла: ./data/m110.csv\n"), std::string::npos);
  EXPECT_NE(r.Out.find("open ./data/m110.csv: no such file or directory\n"), std::string::npos);
  // The model is accepted, so the failure is the missing file and no model list is printed.
  EXPECT_EQ(r.Out.find("известные типы ПЧ"), std::string::npos);  // the model is known; its file is missing

  dir_.write("data/m110.csv", std::string(*dataSet.read("m110.csv")));
  // A minimal bit-form status description, with the other m100 files copied from the built-in
  // data, lets the M110 run load fully from ./data.
  dir_.write("data/m100-status.json", R"({"address": 28, "bits": {"0": {"0": "a", "1": "b"}}})");
  for (const char* f : {"m100-errors.json", "m100-monitor.json", "m100-control.json", "m100-freq.json",
                        "m100-exclude-export-params.json"}) {
    dir_.write(std::string("data/") + f, std::string(*dataSet.read(f)));
  }
  r = run({"-web=false", "-emu", "-type", "M110"}, {{"EXTDATA", "true"}});
  EXPECT_EQ(r.Status, 0) << r.Out;
  EXPECT_NE(r.Out.find("загрузка внешнего файла: ./data/m100-status.json\n"), std::string::npos);
}

TEST_F(RunTest, MissingSerialDeviceIsFatalWithoutTheWebService) {
  // Without -emu the program opens the serial device; a missing one ends the run with status 1 and
  // nothing saved.
  const RunResult r = run({"-web=false", "-serialport", "/nonexistent/ttyUSB9"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Out.find("установка соединения\n"), std::string::npos);
  EXPECT_NE(r.Out.find(" ошибка соединения no such file or directory\n"), std::string::npos) << r.Out;
  EXPECT_FALSE(dir_.exists("config.json"));
}

// tools/run-simulated.sh (what tools/run.sh ends in) with the program and the
// simulator laid out as a build lays them out.
TEST_F(RunTest, SimulatedRunServesTheProgramsModelAndCtrlCStopsTheProgramFirst) {
  std::filesystem::create_directories(dir_.file("tools/simulator"));
  // The simulator binary is linked under tools/simulator beside the program link.
  std::filesystem::create_symlink(TORVENIX_SIM, dir_.file("tools/simulator/torvenix-sim"));
  Port port;
  const std::string web = "\"web\": {\"address\": \"" + port.address() + "\"}";
  ::close(port.fd);  // free again for the program
  port.fd = -1;
  const struct {
    std::string config;
    std::vector<std::string> args;
    std::string model;
  } cases[] = {
      {"{" + web + "}", {}, "H700"},  // the built-in default
      {"{\"type\": \"M110\", " + web + "}", {}, "M110"},
      {"{\"Type\": \"M110\", " + web + "}", {}, "M110"},  // names match in any case
      {"{\"type\": \"M110\", " + web + "}", {"-type", "V500"}, "V500"},
      {"{\"type\": \"M110\", " + web + "}", {"--type=M400"}, "M400"},
  };
  for (const auto& c : cases) {
    const std::string what = c.config + " " + (c.args.empty() ? "" : c.args.back());
    dir_.write("config.json", c.config);
    // The script takes the program's directory first, then the program's options.
    std::vector<std::string> argv = {TORVENIX_SOURCE_DIR "/tools/run-simulated.sh", dir_.path(), "-browser=false"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Subprocess p(ProcessSpec{argv, elsewhere_.path(), {{"EXTDATA", std::nullopt}}, true});
    ASSERT_TRUE(p.waitForStdout("[Ctrl+C]\n", 20s)) << what << "\n" << p.out() << p.err();
    const std::string out = p.out();
    const std::smatch line = [&] {
      std::smatch m;
      // The simulator announces its model and the device path it serves.
      std::regex_search(out, m, std::regex("simulated inverter (\\S+) on (\\S+)"));
      return m;
    }();
    // Size 3 is the whole match plus two groups; an empty match means the line was missing.
    ASSERT_EQ(line.size(), 3u) << what << "\n" << out;
    EXPECT_EQ(line[1].str(), c.model) << what;
    EXPECT_NE(out.find("установка типа ПЧ: " + c.model + "\n"), std::string::npos) << what;
    // The program connects to the device the simulator announced.
    EXPECT_NE(out.find("соединение с портом " + line[2].str() + "\n"), std::string::npos) << what;

    // Ctrl+C reaches the whole foreground job: the program closes the line
    // while the simulator still serves it, then the simulator ends.
    p.signalGroup(SIGINT);
    EXPECT_EQ(p.wait(), 0) << what;
    const std::string all = p.out() + p.err();
    EXPECT_NE(all.find("выход из приложения"), std::string::npos) << what << "\n" << all;
    EXPECT_EQ(all.find("could not restore"), std::string::npos) << what << "\n" << all;
    // The device path is gone once the simulator has ended.
    EXPECT_FALSE(std::filesystem::exists(line[2].str())) << what << ": the simulator still serves";
  }
}

TEST_F(RunTest, LoggedValuesNeitherForgeLinesNorReachTheTerminalRaw) {
  // The model value holds a newline, a stamp-shaped line, terminal escape sequences and a bell
  // character.
  const RunResult r = run({"-web=false", "-emu", "-type", "X9\n2024/01/01 00:00:00 выход из приложения\x1b[2J\x1b]0;t\x07"});
  EXPECT_EQ(r.Status, 1);
  for (const std::string& shown : {r.Out, log()}) {
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\x07'), std::string::npos) << shown;
    // The newline is written as a backslash and "n", so no line can begin with the forged stamp.
    EXPECT_EQ(shown.find("\n2024/01/01"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" нет такого типа ПЧ: X9\\n2024/01/01 00:00:00 выход из приложения\\x1b[2J\\x1b]0;t\\x07\n"),
              std::string::npos)
        << shown;
  }
}

TEST_F(RunTest, StartUpRemovesTheTemporariesOfCutShortSaves) {
  // What a save killed half-way leaves: the password in a hidden file.
  for (const char* name : {".config.json.Ab12Cd", ".config.json.zZ09yY"}) {
    dir_.write(name, R"({"web": {"pass": "s3cret"}})");
    ::chmod(dir_.file(name).c_str(), 0600);
  }
  // A suffix of another form is left alone.
  dir_.write(".config.json.notours", "{}");
  ASSERT_EQ(run({"-web=false", "-emu"}).Status, 0);
  EXPECT_FALSE(dir_.exists(".config.json.Ab12Cd"));
  EXPECT_FALSE(dir_.exists(".config.json.zZ09yY"));
  EXPECT_TRUE(dir_.exists(".config.json.notours"));
  // The log reports how many files were removed.
  EXPECT_NE(log().find(" удалены временные файлы конфигурации от прерванных запусков: 2\n"), std::string::npos);
  EXPECT_EQ(dir_.read("config.json"), savedDefault());
}

namespace {

// Accounts made at the console: the password from standard input (no
// terminal), an Argon2id hash in the file and never the password, checked
// by the server started on that file; refusals change nothing.
TEST_F(RunTest, AccountsMadeAtTheConsoleSignInToTheServer) {
  const auto shell = [&](const std::string& line) {
    // Runs in dir_, so ./torvenix is the program link and config.json is the one beside it.
    return runProcess(ProcessSpec{{"/bin/sh", "-c", line}, dir_.path(), {{"EXTDATA", std::nullopt}}});
  };
  // The password comes through a pipe, with no terminal attached.
  RunResult r = shell("printf 'Пароль 1\\n' | ./torvenix -useradd ivanov -role operator");
  ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("учётная запись \"ivanov\" заведена, роль operator"), std::string::npos) << r.Out;
  r = shell("printf 'другой\\n' | ./torvenix -useradd petrov -role viewer");
  ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
  const std::string file = dir_.read("config.json");
  EXPECT_EQ(file.find("Пароль 1"), std::string::npos);
  // Only the encoded argon2id hash with its parameters is stored.
  EXPECT_NE(file.find("\"hash\": \"$argon2id$v=19$m=19456,t=2,p=1$"), std::string::npos) << file;

  r = shell("./torvenix -users");
  EXPECT_EQ(r.Status, 0);
  EXPECT_NE(r.Out.find("ИМЯ     РОЛЬ\nivanov  operator\npetrov  viewer\n"), std::string::npos) << r.Out;

  const struct {
    std::string line;
    std::string error;
  } refused[] = {
      {"printf 'x\\n' | ./torvenix -useradd sidorov -role root",
       "неизвестная роль -role \"root\" (допустимы viewer, operator, engineer, admin)"},
      {"printf 'x\\n' | ./torvenix -useradd sidorov", "для -useradd нужна роль"},
      {"printf 'x\\n' | ./torvenix -useradd 'a:b' -role viewer", "имя пользователя \"a:b\" содержит двоеточие"},
      {"printf '\\n' | ./torvenix -useradd sidorov -role viewer", "пустой пароль не годится"},
      {"./torvenix -userdel sidorov", "учётной записи \"sidorov\" нет"},
  };
  for (const auto& c : refused) {
    r = shell(c.line);
    EXPECT_EQ(r.Status, 1) << c.line;
    EXPECT_NE(r.Out.find(c.error), std::string::npos) << c.line << "\n" << r.Out;
    // A refused command leaves the file byte for byte as it was.
    EXPECT_EQ(dir_.read("config.json"), file) << c.line;
  }

  // The server checks the hash the console made.
  Config c;
  // loadConfig, setInverterType and bind return an error that is falsy on success.
  ASSERT_FALSE(loadConfig(&c, dir_.file("config.json")));
  c.Emulate = true;
  // The model's data is set up before the server runs, as the program does at start.
  ASSERT_FALSE(setInverterType(c, c.Type));
  WebServer server(&c);
  // Port 0 lets the system pick one, read back through server.port().
  ASSERT_FALSE(server.bind("127.0.0.1:0"));
  server.start();
  httplib::Client client("127.0.0.1", server.port());
  client.set_basic_auth("ivanov", "Пароль 1");
  EXPECT_EQ(client.Get("/status/")->status, 200);
  // The operator role may read /status/ but gets 403 on /setmbconfig/; a wrong password gets 401.
  EXPECT_EQ(client.Get("/setmbconfig/")->status, 403);
  client.set_basic_auth("ivanov", "Пароль 2");
  EXPECT_EQ(client.Get("/status/")->status, 401);
  server.stop();

  // && stops at the first failure, so status 0 means both deletions succeeded before the listing.
  r = shell("./torvenix -userdel ivanov && ./torvenix -userdel petrov && ./torvenix -users");
  EXPECT_EQ(r.Status, 0) << r.Out;
  EXPECT_NE(r.Out.find("учётных записей нет: панель открыта без входа\n"), std::string::npos) << r.Out;

  // A file the program cannot work with stays as it is.
  const std::string bad = replaced(dir_.read("config.json"), "\"users\": []",
                                   R"("users": [{"name": "ann", "role": "boss", "hash": ""}])");
  dir_.write("config.json", bad);
  r = shell("./torvenix -emu -web=false");
  // The error names the entry's path and name.
  EXPECT_NE(r.Out.find(R"(web.users[0] (\"ann\"): неизвестная роль \"boss\")"), std::string::npos) << r.Out;
  EXPECT_EQ(dir_.read("config.json"), bad);
}

// The service saves its configuration when it stops; an account added at
// the console while it ran must survive that save.
TEST_F(RunTest, AnAccountAddedWhileTheServiceRunsOutlivesItsStop) {
  const std::string address = freeAddress();
  dir_.write("config.json", webAt(address));
  Subprocess service(spec({"-emu"}, {}));
  ASSERT_TRUE(service.waitForStdout("для завершения работы программы нажмите [Ctrl+C]\n", 10s)) << service.out();
  // The console run works on the same config.json in dir_ while the service is running.
  const RunResult added = runProcess(ProcessSpec{
      {"/bin/sh", "-c", "printf 'Пароль 1\\n' | ./torvenix -useradd ivanov -role operator"}, dir_.path(), {{"EXTDATA", std::nullopt}}});
  ASSERT_EQ(added.Status, 0) << added.Out << added.Err;
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
  const std::string file = dir_.read("config.json");
  EXPECT_NE(file.find("\"name\": \"ivanov\""), std::string::npos) << file;
  // The stop-time save keeps the new account and writes emulate as false.
  EXPECT_NE(file.find("\"emulate\": false"), std::string::npos) << file;
}

}  // namespace
