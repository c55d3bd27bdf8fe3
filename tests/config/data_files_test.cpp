/*
 * Tests Config::readFile. It serves a name from the embedded data set, from the external data
 * directory or from the current directory, and deciphers with the installation key when DEVELOP is
 * off. The fixture points ExternalDataDir at a temporary directory given relative to "/" and moves
 * the working directory to "/". Afterwards it restores DEVELOP, KEY and the old directory, since
 * some tests change both globals.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/globals.h"
#include "config/coder.h"
#include "config/config.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// A record reading from a data directory of its own, with DEVELOP and KEY
// restored after each test.
class DataFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    setDefaultConfig(&c_);
    // Dropping the leading slash makes the setting relative. With the working directory at "/",
    // readFile's "./" prefix reaches the same place: /tmp/x becomes tmp/x, then ./tmp/x.
    c_.ExternalDataDir = dir_.path().substr(1);  // "./" + this gives the absolute path
    ASSERT_EQ(dir_.path()[0], '/');
    ::getcwd(oldCwd_, sizeof oldCwd_);
    ASSERT_EQ(::chdir("/"), 0);
  }
  void TearDown() override {
    DEVELOP = savedDevelop_;
    KEY = savedKey_;
    ASSERT_EQ(::chdir(oldCwd_), 0);
  }

  Config c_;
  TempDir dir_;
  // These initialisers run when the fixture is built, before any test body changes the globals.
  bool savedDevelop_ = DEVELOP;
  std::optional<std::string> savedKey_ = KEY;
  char oldCwd_[4096];
};

}  // namespace

// A file the set holds comes from memory and logs nothing, unlike external reads.
TEST_F(DataFilesTest, BuiltInFileIsReadWithoutALogLine) {
  LogCapture log;
  const Result<std::string> r = c_.readFile("config.json");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::string(*dataSet.read("config.json")));
  EXPECT_EQ(log.text(), "");
}

TEST_F(DataFilesTest, FileMissingFromTheSetComesFromTheDataDirectory) {
  dir_.write("extra.csv", "a;b\n");
  LogCapture log;
  const Result<std::string> r = c_.readFile("extra.csv");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "a;b\n");
  EXPECT_NE(log.text().find("загрузка внешнего файла: ./" + c_.ExternalDataDir + "/extra.csv\n"),
            std::string::npos);
}

// With UseExtData on, the set is not consulted. config.json is read relative to the current
// directory, other names only from the data directory, with no fall-back. An absolute name is used
// without the prefix.
TEST_F(DataFilesTest, ExternalDataReplaceTheSetAndHaveNoFallBack) {
  c_.UseExtData = true;
  dir_.write("config.json", "{}");  // the configuration name is never looked for there
  Result<std::string> r = c_.readFile("config.json");
  EXPECT_FALSE(r);  // read from the current directory "/", where it is not
  EXPECT_EQ(r.error().text(), "open config.json: no such file or directory");

  const std::string missing = "./" + c_.ExternalDataDir + "/m110.csv";
  r = c_.readFile("m110.csv");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + missing + ": no such file or directory");

  dir_.write("abs.json", "[1]");
  r = c_.readFile(dir_.file("abs.json"));  // an absolute name is taken as it is
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "[1]");
}

// With DEVELOP off, external files are deciphered with KEY, and the path is logged. A file shorter
// than the 16-byte IV fails, and exactly 16 bytes gives empty text. Without a key the error names
// the variable to set.
TEST_F(DataFilesTest, EncipheredFilesAreDecipheredWithTheInstallationKey) {
  DEVELOP = false;
  KEY = "secret12";
  const Result<std::string> enciphered = coder::Encrypt("secret12", "IVIVIVIVIVIVIVIV", "{\"ok\":1}");
  ASSERT_TRUE(enciphered);
  dir_.write("a.json", *enciphered);
  dir_.write("short.json", "0123456789");
  dir_.write("empty.json", "IVIVIVIVIVIVIVIV");

  LogCapture log;
  Result<std::string> r = c_.readFile("a.json");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "{\"ok\":1}");
  EXPECT_NE(log.text().find("декодирование файла: ./" + c_.ExternalDataDir + "/a.json\n"), std::string::npos);

  r = c_.readFile("short.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ciphertext too short");
  r = c_.readFile("empty.json");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");

  KEY.reset();
  r = c_.readFile("a.json");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("TORVENIX_KEY"), std::string::npos);
}

// The set reports a missing name as an ordinary error carrying the path, and contains answers
// membership without reading.
TEST(FileSetTest, MissingFileIsAnOrdinaryError) {
  const Result<std::string_view> r = dataSet.read("no/such.file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open no/such.file: file does not exist");
  EXPECT_TRUE(dataSet.contains("config.json"));
}
