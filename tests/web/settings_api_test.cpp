// Connection and settings endpoints, in emulation.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "base/globals.h"
#include "support/temp_dir.h"
#include "support/web_fixture.h"

namespace {

// The server starts with "M400". Both passwords are set so the status test can check that neither
// one leaks.
class SettingsApiTest : public WebTest {
 protected:
  void SetUp() override { serve("M400"); }
  void configure(Config& c) override {
    c.Emulate = true;
    c.Web.User = "";
    c.Web.Pass = "secret-pass";
    c.Mqtt.User = "box";
    c.Mqtt.Pass = "broker-pass";
  }
};

}  // namespace

// "/status/" is sent as application/javascript. Web and MQTT settings show their users but never
// their passwords, and the default gateway and history settings appear in full.
TEST_F(SettingsApiTest, StateAndDescriptorsAsJson) {
  auto r = get("/status/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/javascript");
  EXPECT_EQ(r->body.find("secret-pass"), std::string::npos);
  EXPECT_EQ(r->body.find("broker-pass"), std::string::npos);
  EXPECT_NE(r->body.find(R"(,"web":{"address":"127.0.0.1:8080","user":""},)"
                         R"("mqtt":{"url":"","user":"box","topic":"","interval_ms":1000,"commands":false,"discovery":false,)"
                         R"("discovery_prefix":"homeassistant"},)"
                         R"("gateway":{"listen":"","allow":["127.0.0.0/8","::1/128"],"writes":false,"max_clients":16},)"
                         R"("history":{"before_s":60,"after_s":10,"keep":1000}})"),
            std::string::npos)
      << r->body;
  EXPECT_NE(r->body.find("\"emulate\":true,\"connected\":false,"), std::string::npos);

  // The Modbus settings come back in full, with the lists of choices next to the chosen values.
  EXPECT_EQ(body("/mbconfig/"),
            R"({"port":"/dev/ttyUSB0","slave_id":1,"baud_rate":9600,"baud_rate_opts":[4800,9600,19200,38400,57600,115200],)"
            R"("data_bits":8,"parity":"N","parity_opts":["N","E","O"],"stop_bits":1,"max_errors":10,"block_reads":false,)"
            R"("block_max":32})");
  // Command values as text keys, in byte order: 10 before 2.
  const std::string ops = post("/operations/", "")->body;
  // Keys sorted as text put "10" before "2".
  EXPECT_EQ(ops.rfind(R"({"address":8192,"bytes":{"1":")", 0), 0u);
  EXPECT_LT(ops.find("\"10\":"), ops.find("\"2\":"));
  EXPECT_EQ(body("/freqconf/"), R"({"title":"Задание частоты в Гц","address":8193,"step":10,"max":4000,"ref":""})");
}

TEST_F(SettingsApiTest, PostOnlyEndpoints) {
  // Each of these answers a GET with the same refusal, so nothing changes without a body.
  for (const char* path : {"/settype/", "/setmbconfig/", "/seteeprom/", "/writereg/"}) {
    EXPECT_EQ(body(path), "no POST request") << path;
  }
  // The settype key matches in any case, and text after the JSON object is ignored. An empty body
  // answers "EOF". On a wrong value type or an unknown model, the type stays the last good one,
  // V500.
  const struct {
    std::string path, body, answer, type;
  } cases[] = {
      {"/settype/", R"({"type":"M110"})", "ok", "M110"},
      {"/settype/", R"({"Type":"V500"} trailing)", "ok", "V500"},
      {"/settype/", "", "EOF", "V500"},
      {"/settype/", R"({"type":5})", "json: cannot unmarshal number 5 into invType.Type of type string", "V500"},
      {"/settype/", R"({"type":"X9"})", "нет такого типа ПЧ: X9", "V500"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(post(c.path, c.body)->body, c.answer) << c.body;
    EXPECT_EQ(locked([&] { return c_.Type; }), c.type) << c.body;
  }
  EXPECT_TRUE(locked([&] { return c_.IsWarnRegExists; }));  // V500 has a warning register

  // A successful setmbconfig answers with an empty body, and fields absent from it keep their
  // values. "COM24" is stored in the Windows device form shown below.
  EXPECT_EQ(post("/setmbconfig/", R"({"baud_rate":19200})")->body, "");
  EXPECT_EQ(locked([&] { return c_.Mb.BaudRate; }), 19200);
  EXPECT_EQ(locked([&] { return c_.Mb.Port; }), "/dev/ttyUSB0");
  EXPECT_EQ(post("/setmbconfig/", R"({"port":"COM24"})")->body, "");
  EXPECT_EQ(locked([&] { return c_.Mb.Port; }), "\\\\.\\COM24");
  // A body that is not JSON answers with its error, leaves the port as it was and is logged.
  EXPECT_NE(post("/setmbconfig/", "not json")->body, "");
  EXPECT_EQ(locked([&] { return c_.Mb.Port; }), "\\\\.\\COM24");
  EXPECT_NE(log_.text().find("установка конфигурации Modbus\n"), std::string::npos);
  EXPECT_NE(log_.text().find(" ошибка: json: "), std::string::npos);

  EXPECT_EQ(post("/seteeprom/", R"({"eeprom_enabled":true})")->body, "ok");
  EXPECT_TRUE(locked([&] { return c_.EepromEnabled; }));
  // An absent eeprom_enabled reads as false, so "{}" turns writing off.
  EXPECT_EQ(post("/seteeprom/", "{}")->body, "ok");
  EXPECT_FALSE(locked([&] { return c_.EepromEnabled; }));
  EXPECT_NE(log_.text().find("разрешение записи в EEPROM: false\n"), std::string::npos);
}

TEST_F(SettingsApiTest, ConnectDisconnectAndLog) {
  // Disconnecting with nothing open still answers "ok". Under emulation the connect succeeds on
  // the default port, and both events are logged.
  EXPECT_EQ(body("/disconnect/"), "ok");  // nothing connected: still ok
  auto r = get("/connect/");
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/javascript");
  EXPECT_NE(body("/status/").find("\"connected\":true"), std::string::npos);
  EXPECT_EQ(body("/disconnect/"), "ok");
  EXPECT_NE(log_.text().find("подключение установлено: /dev/ttyUSB0\n"), std::string::npos);
  EXPECT_NE(log_.text().find("подключение закрыто: /dev/ttyUSB0\n"), std::string::npos);
}

namespace {

// The log file named before the server starts, as the options name it.
class LogApiTest : public WebTest {
 protected:
  // LogFilename is a global, so it is saved and set before the server starts.
  void SetUp() override {
    saved_ = LogFilename;
    LogFilename = dir_.file("x.log");
    serve();
  }
  void TearDown() override {
    // The server stops before the name is restored, so it never reads the restored name while
    // running.
    WebTest::TearDown();
    LogFilename = saved_;
  }
  TempDir dir_;
  std::string saved_;
};

}  // namespace

// All 100001 bytes come back, with nothing cut off. Once the file is removed, the body is the open
// error with the full path.
TEST_F(LogApiTest, TheWholeFileOrTheReadError) {
  dir_.write("x.log", std::string(100000, 'z') + "\n");
  EXPECT_EQ(body("/log/").size(), 100001u);
  std::filesystem::remove(dir_.file("x.log"));
  EXPECT_EQ(body("/log/"), "open " + dir_.file("x.log") + ": no such file or directory");
}

// With emulation off and a port that does not exist, connect answers with the error, logs it and
// leaves Connected false.
TEST_F(SettingsApiTest, ConnectErrorIsAnsweredAndLogged) {
  locked([&] {
    c_.Emulate = false;
    c_.Mb.Port = "/nonexistent/tty";
  });
  auto r = get("/connect/");
  EXPECT_EQ(r->body, "no such file or directory");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/javascript");
  EXPECT_NE(log_.text().find("ошибка соединения: no such file or directory\n"), std::string::npos);
  EXPECT_FALSE(locked([&] { return c_.Connected; }));
}

TEST_F(SettingsApiTest, BodiesAreParsedBeforeTheRecordIsLocked) {
  // With the record locked, a body that is no JSON is still answered: no
  // endpoint holds Mu while it parses.
  std::unique_lock<std::mutex> held(c_.Mu);
  for (const char* path : {"/setmbconfig/", "/settype/", "/seteeprom/", "/writereg/"}) {
    auto answer = std::async(std::launch::async, [&] {
      httplib::Client other("127.0.0.1", server_->port());
      auto r = other.Post(path, "{\"port\":", "application/json");
      return r ? r->body : "(no answer)";
    });
    const bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(answered) << path;
    // If no answer came, the lock is released so the request can finish and get() does not wait
    // forever. It is taken again before the next path.
    if (!answered) held.unlock();
    EXPECT_EQ(answer.get().rfind("json: ", 0), 0u) << path;
    if (!held.owns_lock()) held.lock();
  }
}
