/*
 * Tests the configuration record. loadConfig lays the embedded config.json first, lays a disk file
 * over it, then validates. saveConfig writes the stored form with owner-only mode, and
 * encodeConfig yields either the stored form or the shown form. Helpers move the working directory
 * so relative names resolve into a temporary directory. Other helpers compare the keys the program
 * writes with the packaged example configuration and the README tables. Further cases cover
 * setMbConfig, the bounds on audit and history values, and the optional drive list that picks the
 * current drive by slave ID.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/globals.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Returns the embedded config.json as text, or empty after a failed expectation, for comparison
// with encoded output.
std::string builtInConfig() {
  Result<std::string_view> r = dataSet.read("config.json");
  EXPECT_TRUE(r);
  return std::string(r ? *r : "");
}

// Runs a body with the process's current directory moved to `dir`.
class InDir {
 public:
  // Saves the current directory and moves into dir. The destructor moves back, so relative names
  // resolve into the test's directory and later tests start where they expect.
  explicit InDir(const std::string& dir) {
    char buf[4096];
    old_ = ::getcwd(buf, sizeof buf);
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~InDir() { EXPECT_EQ(::chdir(old_.c_str()), 0); }

 private:
  std::string old_;
};

// Reads a file of the source tree. A missing file gives an empty string, which then fails the
// comparisons that use it.
std::string sourceFile(const std::string& name) {
  std::ifstream in(std::string(TORVENIX_SOURCE_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The keys of a configuration file, those of the nested records ("mb", "web",
// "mqtt", "gateway", "history") named after their record ("mb.port"), comment members
// ("//...") left out.
std::set<std::string> keyPaths(const Json& j, const std::string& prefix = "") {
  std::set<std::string> out;
  for (const auto& [key, value] : j.items()) {
    if (key.starts_with("//")) continue;
    // Only the top level expands the five records. A deeper object such as type_opts counts as one
    // key, because by then the prefix is no longer empty.
    if (prefix.empty() && (key == "mb" || key == "web" || key == "mqtt" || key == "gateway" || key == "history")) {
      out.merge(keyPaths(value, key + "."));
    } else {
      out.insert(prefix + key);
    }
  }
  return out;
}

// The keys that the README's tables headed "| Key | Meaning | Default |"
// name in their first column.
std::set<std::string> readmeKeys() {
  // Walks the README line by line. The header line opens a table, separator rows are skipped, and
  // the first line not starting with "| " closes the table.
  std::set<std::string> out;
  std::istringstream lines(sourceFile("README.md"));
  bool inTable = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "| Key | Meaning | Default |") {
      inTable = true;
      continue;
    }
    if (!inTable || line.rfind("|---", 0) == 0) continue;
    if (line.rfind("| ", 0) != 0) {
      inTable = false;
      continue;
    }
    // The first cell runs to the first " |". Each backquoted span in it is a key, so "| `mb.port`
    // | ..." gives the cell "`mb.port`". The loop finds the backquotes at 0 and 8 and inserts
    // substr(1, 7), which is mb.port.
    const std::string cell = line.substr(2, line.find(" |", 2) - 2);
    for (std::size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open)) {
      const std::size_t close = cell.find('`', open + 1);
      out.insert(cell.substr(open + 1, close - open - 1));
      open = close + 1;
    }
  }
  return out;
}

}  // namespace

// Each entry point takes the record by pointer and returns the same error text when it is null.
TEST(ConfigTest, NullRecordIsRefused) {
  for (Error err : {setDefaultConfig(nullptr), loadConfig(nullptr, "config.json"),
                    setMbConfig(nullptr, nullptr, "{}"), saveConfig(nullptr, "x.json")}) {
    EXPECT_EQ(err.text(), "нулевой указатель");
  }
}

// With no disk file in the current directory, loading still succeeds and gives the built-in
// values. Encoding them in the stored form reproduces the embedded file exactly.
TEST(ConfigTest, WithoutDiskFileTheRecordIsTheBuiltInConfiguration) {
  TempDir dir;
  InDir in(dir.path());
  Config c;
  ASSERT_FALSE(loadConfig(&c, "config.json"));
  EXPECT_EQ(c.Type, "H700");
  EXPECT_EQ(c.TypeOpts->size(), 14u);
  EXPECT_EQ(c.EepromTypeOpts->size(), 3u);
  EXPECT_EQ(c.Mb.Port, "/dev/ttyUSB0");
  EXPECT_EQ(c.Mb.Timeout, 100'000'000);
  EXPECT_EQ(c.HeadersParams.size(), 12u);
  EXPECT_EQ(c.Web.Address, "127.0.0.1:8080");
  // The built-in file is itself in the stored form.
  EXPECT_EQ(encodeConfig(c, 1, true), builtInConfig());
}

// The disk file is a layer: fields it names replace the built-in ones, and fields it omits keep
// them. Maps merge, so X1 joins the 14 built-in models to make 15. Key matching ignores case, as
// "TYPE" shows.
TEST(ConfigTest, DiskLayerChangesOnlyWhatItHolds) {
  TempDir dir;
  InDir in(dir.path());
  dir.write("config.json", R"({"mb":{"port":"/dev/ttyS1"},"TYPE":"V500",
      "type_opts":{"X1":"x1.csv"},"emulate":true,"mqtt":{"url":"mqtt://broker.plant:1883"}})");
  Config c;
  ASSERT_FALSE(loadConfig(&c, "config.json"));
  EXPECT_EQ(c.Mb.Port, "/dev/ttyS1");
  EXPECT_EQ(c.Mb.BaudRate, 9600);
  EXPECT_EQ(c.Type, "V500");
  EXPECT_TRUE(c.Emulate);
  EXPECT_EQ(c.TypeOpts->size(), 15u);  // a model added, none removed
  EXPECT_EQ(c.TypeOpts->at("X1"), "x1.csv");
  EXPECT_EQ(c.StatRegOpts->size(), 14u);
  EXPECT_EQ(c.Mqtt.Url, "mqtt://broker.plant:1883");
  EXPECT_EQ(c.Mqtt.IntervalMs, 1000);
  EXPECT_FALSE(c.Mqtt.Commands);
}

// A truncated document and a value of the wrong type both make loadConfig fail. A set Error
// converts to true.
TEST(ConfigTest, BrokenDiskFileIsAnError) {
  TempDir dir;
  InDir in(dir.path());
  for (const char* text : {"{\"type\":", "{\"mb\":{\"baud_rate\":\"fast\"}}"}) {
    dir.write("config.json", text);
    Config c;
    EXPECT_TRUE(loadConfig(&c, "config.json")) << text;
  }
}

// audit_keep must be at least 1. history.before_s runs from 1 to 600, after_s from 0 to 300 and
// keep from 1 to 100000. The last two rows show that both ends of each range load.
TEST(ConfigTest, AnAuditKeepThatWouldEraseTheTrailIsRefused) {
  TempDir dir;
  InDir in(dir.path());
  const struct {
    std::string text, error;
  } cases[] = {
      {R"({"audit_keep": 0})", "неверное значение audit_keep: 0 (журнал записи хранит не меньше одной записи)"},
      {R"({"audit_keep": -5})", "неверное значение audit_keep: -5 (журнал записи хранит не меньше одной записи)"},
      {R"({"audit_keep": 1})", ""},
      {R"({"history": {"before_s": 0}})", "неверное значение history.before_s: 0 (допустимо от 1 до 600)"},
      {R"({"history": {"before_s": 601}})", "неверное значение history.before_s: 601 (допустимо от 1 до 600)"},
      {R"({"history": {"after_s": -1}})", "неверное значение history.after_s: -1 (допустимо от 0 до 300)"},
      {R"({"history": {"after_s": 301}})", "неверное значение history.after_s: 301 (допустимо от 0 до 300)"},
      {R"({"history": {"keep": 0}})", "неверное значение history.keep: 0 (допустимо от 1 до 100000)"},
      {R"({"history": {"keep": 100001}})", "неверное значение history.keep: 100001 (допустимо от 1 до 100000)"},
      {R"({"history": {"before_s": 1, "after_s": 0, "keep": 1}})", ""},
      {R"({"history": {"before_s": 600, "after_s": 300, "keep": 100000}})", ""},
  };
  for (const auto& tc : cases) {
    dir.write("config.json", tc.text);
    Config c;
    EXPECT_EQ(loadConfig(&c, "config.json").text(), tc.error) << tc.text;
  }
}

// With ConfigFilename set to a name the embedded set lacks, the built-in layer itself is read from
// disk. A missing file therefore fails the load with the built-in layer's error, and the log shows
// the external read that was attempted. The global is restored right after the call so later tests
// see the usual name.
TEST(ConfigTest, MissingNamedFileFailsWithTheBuiltInLayerError) {
  TempDir dir;
  InDir in(dir.path());
  LogCapture log;
  const std::string saved = ConfigFilename;
  ConfigFilename = "other.json";  // as "-config other.json" sets it
  Config c;
  const Error err = loadConfig(&c, "other.json");
  ConfigFilename = saved;
  EXPECT_EQ(err.text(), "ошибка загрузки внутреннего файла: open other.json: no such file or directory");
  EXPECT_NE(log.text().find("загрузка внешнего файла: other.json\n"), std::string::npos);
}

// setMbConfig lays a JSON body over the Mb record. A bare COM name in any case gains the "\\.\"
// prefix, and one already prefixed is kept. The timeout stays at its default in every row, even
// the one naming it. A body that is not JSON changes nothing. A bad baud value still lets the
// valid port through, and each failure is logged with its text.
TEST(ConfigTest, SetMbConfig) {
  const struct {
    std::string body;
    std::string port;
    std::int32_t baud;
    bool fails;
  } cases[] = {
      {R"({"baud_rate":19200})", "/dev/ttyUSB0", 19200, false},
      {R"({"port":"com3"})", "\\\\.\\com3", 9600, false},
      {R"({"port":"COM24"})", "\\\\.\\COM24", 9600, false},
      {R"({"port":"\\\\.\\COM24"})", "\\\\.\\COM24", 9600, false},
      {R"({"port":"/dev/ttyUSB1"})", "/dev/ttyUSB1", 9600, false},
      {R"({"Baud_Rate":4800,"timeout":1})", "/dev/ttyUSB0", 4800, false},
      {R"(not json)", "/dev/ttyUSB0", 9600, true},
      {R"({"baud_rate":"x","port":"/dev/ttyS2"})", "/dev/ttyS2", 9600, true},
  };
  for (const auto& tc : cases) {
    LogCapture log;
    Config c;
    setDefaultConfig(&c);
    const Error err = setMbConfig(&c, &c.Mb, tc.body);
    EXPECT_EQ(static_cast<bool>(err), tc.fails) << tc.body;
    EXPECT_EQ(c.Mb.Port, tc.port) << tc.body;
    EXPECT_EQ(c.Mb.BaudRate, tc.baud) << tc.body;
    EXPECT_EQ(c.Mb.Timeout, 100'000'000) << tc.body;
    if (tc.fails) {
      EXPECT_NE(log.text().find("ошибка: " + err.text()), std::string::npos) << tc.body;
    }
  }
}

TEST(ConfigTest, SavedFileIsTheStoredFormWithOwnerOnlyMode) {
  TempDir dir;
  InDir in(dir.path());
  dir.write("config.json", R"({"web":{"pass":"a<b>&c"},"mqtt":{"pass":"broker-pass"}})");
  ASSERT_EQ(::chmod("config.json", 0644), 0);
  Config c;
  ASSERT_FALSE(loadConfig(&c, "config.json"));
  ASSERT_FALSE(saveConfig(&c, "config.json"));

  const std::string saved = dir.read("config.json");
  EXPECT_NE(saved.back(), '\n');
  EXPECT_EQ(saved.find("timeout"), std::string::npos);
  EXPECT_NE(saved.find("\n  \"H700\": \"h700.csv\",\n"), std::string::npos);
  EXPECT_NE(saved.find("\"pass\": \"a\\u003cb\\u003e\\u0026c\""), std::string::npos);
  EXPECT_NE(saved.find("\"pass\": \"broker-pass\""), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat("config.json", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // Nothing but the file itself is left in the directory.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);

  Config again;
  ASSERT_FALSE(loadConfig(&again, "config.json"));
  EXPECT_EQ(again.Web.Pass, "a<b>&c");
  EXPECT_EQ(encodeConfig(again, 1, true), saved);
}

// max_connections defaults to 256 and is written only when it differs. Setting it to 256
// explicitly therefore leaves it out of the saved file.
TEST(ConfigTest, ConnectionCapIsStoredOnlyWhenChanged) {
  TempDir dir;
  InDir in(dir.path());
  const struct {
    std::string file;
    std::int32_t cap;
    std::string stored;
  } cases[] = {
      {"{}", 256, ""},
      {R"({"web":{"max_connections":32}})", 32, ",\n  \"max_connections\": 32\n }"},
      {R"({"web":{"max_connections":256}})", 256, ""},
  };
  for (const auto& c : cases) {
    dir.write("config.json", c.file);
    Config loaded;
    ASSERT_FALSE(loadConfig(&loaded, "config.json")) << c.file;
    EXPECT_EQ(loaded.Web.MaxConnections, c.cap) << c.file;
    ASSERT_FALSE(saveConfig(&loaded, "config.json")) << c.file;
    const std::string saved = dir.read("config.json");
    EXPECT_EQ(saved.find("max_connections") != std::string::npos, !c.stored.empty()) << saved;
    if (!c.stored.empty()) {
      EXPECT_NE(saved.find(c.stored), std::string::npos) << saved;
    }
    EXPECT_EQ(encodeConfig(loaded, 0, false).find("max_connections"), std::string::npos);  // not in "/status/"
  }
}

// The package's example configuration, from which the manual page lists the
// keys: the program takes it as it stands and it changes nothing; it names
// every key the program writes, each after a "//key" member that explains it
// (JSON has no comments; members of unknown names are passed over); and the
// README's key tables name the same keys.
TEST(ConfigTest, TheExampleConfigurationHoldsEveryKeyExplainedAndChangesNothing) {
  TempDir dir;
  InDir in(dir.path());
  const std::string example = sourceFile("package/config.example.json");
  dir.write("config.json", example);
  Config c;
  ASSERT_FALSE(loadConfig(&c, "config.json"));
  // The example must load to exactly the built-in values, compared through the stored encoding.
  EXPECT_EQ(encodeConfig(c, 1, true), builtInConfig()) << "the example's values are not the built-in ones";

  c.Web.MaxConnections = 1;  // written only when not the default
  // Parsing the stored form back lists every key the program writes.
  const std::set<std::string> written = keyPaths(*jsonParse(encodeConfig(c, 1, true)));
  const Json j = *jsonParse(example);
  EXPECT_EQ(keyPaths(j), written) << "the example's keys are not those the program writes";
  EXPECT_EQ(readmeKeys(), written) << "the README's key tables do not name the keys the program writes";

  std::vector<std::string> unexplained;
  // A key counts as explained only when the member right before it is named "//" plus that key and
  // holds a non-empty string. The walk covers the top level and the five nested records.
  for (const Json* object : {&j, &j.at("mb"), &j.at("web"), &j.at("mqtt"), &j.at("gateway"), &j.at("history")}) {
    std::string before;
    for (const auto& [key, value] : object->items()) {
      if (!key.starts_with("//") && before != "//" + key) unexplained.push_back(key);
      before = key;
      if (key.starts_with("//")) {
        EXPECT_TRUE(value.is_string() && !value.get<std::string>().empty()) << key;
      }
    }
  }
  EXPECT_TRUE(unexplained.empty()) << testing::PrintToString(unexplained);
}

TEST(ConfigTest, SaveIntoUnwritablePlaceFailsAndLeavesNothing) {
  Config c;
  setDefaultConfig(&c);
  // A missing parent directory makes the open fail, and the error carries the path.
  const Error err = saveConfig(&c, "/nonexistent-dir/config.json");
  EXPECT_EQ(err.text(), "open /nonexistent-dir/config.json: no such file or directory");
}

// pprint writes to standard output with two-space indentation and a newline after each value; an
// empty array stays on one line.
TEST(ConfigTest, PprintWritesTwoSpaceIndentedJson) {
  testing::internal::CaptureStdout();
  pprint(Json::array());
  Json j = Json::object();
  j["a"] = Json::array({1});
  pprint(j);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[]\n{\n  \"a\": [\n    1\n  ]\n}\n");
}

// Entries are numbered from 1 in errors, and the name is shown in parentheses when there is one.
// Names must be non-empty, at most 32 characters (not bytes), free of control characters and / #
// +, and unique regardless of case. Slave IDs must lie in 1–247 and be unique, and the type must
// be a known model.
TEST(ConfigTest, TheDrivesListIsCheckedEntryByEntry) {
  const std::string name32(32, 'n');
  const struct {
    std::string list, error;
  } cases[] = {
      {R"([{"name": "Насос 1", "slave_id": 1, "type": "V520"}, {"name": "Вентилятор", "slave_id": 247, "type": "M110"}])", ""},
      {R"([{"name": ")" + name32 + R"(", "slave_id": 3, "type": "H700"}])", ""},
      {R"([{"name": "", "slave_id": 1, "type": "V520"}])", "ошибка в списке приводов, запись 1: пустое имя"},
      {R"([{"name": ")" + name32 + R"(x", "slave_id": 3, "type": "H700"}])",
       "ошибка в списке приводов, запись 1 (" + name32 + "x): имя длиннее 32 символов: " + name32 + "x"},
      // 32 Cyrillic letters are 64 bytes and still 32 characters.
      {R"([{"name": "ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ", "slave_id": 3, "type": "H700"}])", ""},
      {R"([{"name": "a/b", "slave_id": 1, "type": "V520"}])",
       "ошибка в списке приводов, запись 1 (a/b): недопустимый символ в имени (нельзя управляющие символы и / # +): a/b"},
      {R"([{"name": "ok", "slave_id": 1, "type": "V520"}, {"name": "x#", "slave_id": 2, "type": "V520"}])",
       "ошибка в списке приводов, запись 2 (x#): недопустимый символ в имени (нельзя управляющие символы и / # +): x#"},
      {R"([{"name": "x+", "slave_id": 1, "type": "V520"}])",
       "ошибка в списке приводов, запись 1 (x+): недопустимый символ в имени (нельзя управляющие символы и / # +): x+"},
      {R"([{"name": "a\tb", "slave_id": 1, "type": "V520"}])",
       "ошибка в списке приводов, запись 1 (a\tb): недопустимый символ в имени (нельзя управляющие символы и / # +): a\tb"},
      {R"([{"name": "Насос", "slave_id": 1, "type": "V520"}, {"name": "НАСОС", "slave_id": 2, "type": "V520"}])",
       "ошибка в списке приводов, запись 2 (НАСОС): имя уже у записи 1"},
      {R"([{"name": "a", "slave_id": 5, "type": "V520"}, {"name": "b", "slave_id": 5, "type": "M110"}])",
       "ошибка в списке приводов, запись 2 (b): адрес ведомого 5 уже у записи 1"},
      {R"([{"name": "a", "slave_id": 0, "type": "V520"}])",
       "ошибка в списке приводов, запись 1 (a): адрес ведомого вне диапазона 1–247: 0"},
      {R"([{"name": "a", "slave_id": 248, "type": "V520"}])",
       "ошибка в списке приводов, запись 1 (a): адрес ведомого вне диапазона 1–247: 248"},
      {R"([{"name": "a", "slave_id": 1, "type": "X9"}])", "ошибка в списке приводов, запись 1 (a): нет такого типа ПЧ: X9"},
  };
  for (const auto& tc : cases) {
    Config c;
    ASSERT_FALSE(loadConfig(&c, "config.json"));
    // The stored encoding before the list is laid is the reference for showing that a refused list
    // changed nothing else.
    const std::string before = encodeConfig(c, 0, true);
    // layConfig only lays the JSON over the record; the list is judged separately by
    // checkDriveList, so laying succeeds even for a bad list.
    ASSERT_FALSE(layConfig(c, *jsonParse(R"({"drives": )" + tc.list + "}"))) << tc.list;
    EXPECT_EQ(checkDriveList(c).text(), tc.error) << tc.list;
    if (!tc.error.empty()) {
      // Dropping the list must bring back the earlier encoding exactly.
      c.Drives.reset();
      EXPECT_EQ(encodeConfig(c, 0, true), before) << tc.list;  // nothing else changed
    }
  }
}

// Without a list the record holds none and the stored form omits the key.
TEST(ConfigTest, TheDrivesListNamesTheCurrentDriveAndIsStoredOnlyWhenThere) {
  TempDir dir;
  InDir in(dir.path());
  Config c;
  ASSERT_FALSE(loadConfig(&c, "config.json"));
  EXPECT_FALSE(c.Drives);
  EXPECT_EQ(encodeConfig(c, 0, true).find("drives"), std::string::npos);

  // The top-level slave ID picks the drive; one not on the list picks the first.
  const struct {
    int slaveId;
    std::string type;
    int current;
  } cases[] = {{2, "M110", 2}, {9, "V520", 1}};
  // With a list, mb.slave_id chooses the current drive and sets Type from it. Slave 2 picks b
  // (M110). Slave 9 matches no entry, so the first, slave 1 (V520), becomes current. The list
  // survives a save and reload intact.
  for (const auto& tc : cases) {
    dir.write("config.json", R"({"mb": {"slave_id": )" + std::to_string(tc.slaveId) +
                                 R"(}, "drives": [{"name": "a", "slave_id": 1, "type": "V520"},
                                                  {"name": "b", "slave_id": 2, "type": "M110"}]})");
    Config listed;
    ASSERT_FALSE(loadConfig(&listed, "config.json"));
    ASSERT_FALSE(checkDriveList(listed));
    EXPECT_EQ(listed.Mb.SlaveID, tc.current) << tc.slaveId;
    EXPECT_EQ(listed.Type, tc.type) << tc.slaveId;
    ASSERT_FALSE(saveConfig(&listed, "config.json"));
    Config again;
    ASSERT_FALSE(loadConfig(&again, "config.json"));
    ASSERT_TRUE(again.Drives);
    ASSERT_EQ(again.Drives->size(), 2u);
    EXPECT_EQ((*again.Drives)[1].Name, "b");
    EXPECT_EQ((*again.Drives)[1].SlaveId, 2);
    EXPECT_EQ((*again.Drives)[1].Type, "M110");
  }
}
