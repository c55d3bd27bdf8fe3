// The program as a fleet box runs it: a simulated drive on a real serial
// line, a real Mosquitto broker, and a real MQTT client watching what the
// program publishes and sending it commands.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/broker.h"
#include "support/simulator.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Message = MqttClient::Message;

const std::string kTopic = "plant/line1/box7";

class MqttTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_symlink(TORVENIX_BINARY, dir_.file("torvenix"));
    ASSERT_FALSE(sim_.device().empty());
    webPort_ = freeLoopbackPort();
  }
  void TearDown() override { stopProgram(); }

  // Starts the program on the simulated drive (or the one on `device`) with
  // these "mqtt" settings and waits until it serves.
  // `more`: further members of the configuration.
  void startProgram(const Json& mqtt, std::map<std::string, std::optional<std::string>> env = {},
                    std::string device = "", const Json& more = Json::object()) {
    if (device.empty()) device = sim_.device();
    Json config = more;
    config["web"] = {{"address", "127.0.0.1:" + std::to_string(webPort_)}};
    config["mqtt"] = mqtt;
    dir_.write("config.json", config.dump());
    env.emplace("EXTDATA", std::nullopt);
    program_ = std::make_unique<Subprocess>(ProcessSpec{
        {dir_.file("torvenix"), "-browser=false", "-type", "H700", "-serialport", device}, elsewhere_.path(), env});
    ASSERT_TRUE(program_->waitForStdout("для завершения работы программы нажмите", 30s)) << program_->err();
    web_ = std::make_unique<httplib::Client>("127.0.0.1", webPort_);
    web_->set_read_timeout(30, 0);
  }
  Json mqttSettings(bool commands = false) const {
    return {{"url", broker_.url()}, {"topic", kTopic}, {"interval_ms", 300}, {"commands", commands}};
  }
  int stopProgram(int sig = SIGTERM) {
    if (!program_) return -1;
    program_->signal(sig);
    const int status = program_->wait(30s);
    program_.reset();
    return status;
  }

  Json getJson(const std::string& path) {
    auto r = web_->Get(path.c_str());
    if (!r) return Json();
    Result<Json> j = jsonParse(r->body);
    return j ? *j : Json(r->body);
  }
  // Waits until "/mqtt/" says what `match` wants.
  Json waitForLink(const std::function<bool(const Json&)>& match) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    Json j;
    while (std::chrono::steady_clock::now() < deadline) {
      j = getJson("/mqtt/");
      if (j.is_object() && match(j)) break;
      std::this_thread::sleep_for(50ms);
    }
    return j;
  }
  static Json payload(const std::optional<Message>& m) {
    if (!m) return Json();
    Result<Json> j = jsonParse(m->Payload);
    return j ? *j : Json(m->Payload);
  }
  static auto topicIs(const std::string& leaf) {
    return [leaf](const Message& m) { return m.Topic == kTopic + "/" + leaf; };
  }
  // The first `count` state messages published while the client listens
  // (retained ones from before left out); fewer after a minute.
  static std::vector<Message> liveStates(MqttClient& client, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<Message> states;
    while (states.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      states.clear();
      for (const Message& m : client.messages()) {
        if (m.Topic == kTopic + "/state" && !m.Retain) states.push_back(m);
      }
    }
    if (states.size() > count) states.resize(count);
    return states;
  }
  // The next state message published after those already received.
  std::optional<Message> nextState(MqttClient& client) {
    const std::size_t seen = client.messages().size();
    std::size_t index = 0;
    return client.waitFor([&](const Message& m) { return index++ >= seen && m.Topic == kTopic + "/state"; });
  }

  // A broker that takes only this user with this password.
  std::unique_ptr<Broker> securedBroker(const std::string& user, const std::string& pass) {
    // The broker started as root reads it as its own user.
    ::chmod(keys_.path().c_str(), 0755);
    RunResult made = runProcess(
        ProcessSpec{{"/usr/bin/mosquitto_passwd", "-b", "-c", keys_.file("passwords"), user, pass}, "", {}});
    EXPECT_EQ(made.Status, 0) << made.Err;
    return std::make_unique<Broker>("password_file " + keys_.file("passwords") + "\nallow_anonymous false\n");
  }

  // "drives" of three drives on one line, the one at `current` current.
  static Json lineConfig(int current) {
    return {{"mb", {{"slave_id", current}}},
            {"drives", Json::array({{{"name", "Насос"}, {"slave_id", 1}, {"type", "V520"}},
                                    {{"name", "Вентилятор"}, {"slave_id", 2}, {"type", "M110"}},
                                    {{"name", "Конвейер"}, {"slave_id", 7}, {"type", "H700"}}})}};
  }

  TempDir dir_, elsewhere_, keys_;
  Simulator sim_{{"--model", "H700"}};
  Broker broker_;
  int webPort_ = 0;
  std::unique_ptr<Subprocess> program_;
  std::unique_ptr<httplib::Client> web_;
};

}  // namespace

TEST_F(MqttTest, StateAndAvailabilityAreRetainedAndTheLastWillFiresWhenTheProgramIsKilled) {
  ASSERT_TRUE(broker_.listening());
  MqttClient watcher(broker_.port(), kTopic + "/#");
  ASSERT_TRUE(watcher.ready());
  startProgram(mqttSettings());

  ASSERT_TRUE(watcher.waitForTopic(kTopic + "/availability", "online"));
  const Json state = payload(watcher.waitFor(topicIs("state")));
  ASSERT_TRUE(state.is_object()) << state;
  EXPECT_EQ(state["connected"], true);
  EXPECT_EQ(state["model"], "H700");
  EXPECT_EQ(state["status"], Json::array({"Остановлен"}));
  EXPECT_EQ(state["fault_code"], 0);
  EXPECT_EQ(state["fault"], Json::array());  // "Аварий нет" is no alarm: as the panel shows it
  EXPECT_EQ(state["warning_code"], 0);
  EXPECT_EQ(state["error"], nullptr);
  ASSERT_EQ(state["monitor"].size(), 3u) << state;
  EXPECT_EQ(state["monitor"][0]["name"], "Выходная частота");
  EXPECT_EQ(state["monitor"][0]["unit"], "Гц");
  EXPECT_EQ(state["monitor"][0]["value"], 0.0);
  EXPECT_EQ(state["time"].get<std::string>().size(), std::string("2026-12-15T14:03:07.250+03:00").size());

  // The same state again and again: still published every interval.
  EXPECT_TRUE(nextState(watcher));

  // A client that comes later finds both retained.
  {
    MqttClient late(broker_.port(), kTopic + "/#");
    const std::optional<Message> online = late.waitForTopic(kTopic + "/availability", "online");
    ASSERT_TRUE(online);
    EXPECT_TRUE(online->Retain);
    const std::optional<Message> retained = late.waitFor(topicIs("state"));
    ASSERT_TRUE(retained);
    EXPECT_TRUE(retained->Retain);
  }
  const Json link = getJson("/mqtt/");
  EXPECT_EQ(link["enabled"], true);
  EXPECT_EQ(link["connected"], true);
  EXPECT_EQ(link["broker"], broker_.url());
  EXPECT_EQ(link["topic"], kTopic);
  EXPECT_EQ(link["last_error"], "");

  // Killed, it says nothing: the broker says it for the program.
  EXPECT_EQ(stopProgram(SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(watcher.waitForTopic(kTopic + "/availability", "offline"));
  MqttClient after(broker_.port(), kTopic + "/availability");
  const std::optional<Message> offline = after.waitForTopic(kTopic + "/availability");
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->Payload, "offline");
  EXPECT_TRUE(offline->Retain);
}

TEST_F(MqttTest, CommandsAreNotTakenUnlessSwitchedOn) {
  MqttClient watcher(broker_.port(), kTopic + "/#");
  ASSERT_TRUE(watcher.ready());
  startProgram(mqttSettings(false));
  ASSERT_TRUE(watcher.waitForTopic(kTopic + "/availability", "online"));
  ASSERT_TRUE(watcher.publish(kTopic + "/cmd/command", "Вращение вперед"));
  ASSERT_TRUE(watcher.publish(kTopic + "/cmd/frequency", "50"));
  // Two more state messages: a command taken would have run by then.
  ASSERT_TRUE(nextState(watcher));
  const std::optional<Message> state = nextState(watcher);
  ASSERT_TRUE(state);
  EXPECT_EQ(payload(state)["status"], Json::array({"Остановлен"}));
  for (const Message& m : watcher.messages()) EXPECT_NE(m.Topic, kTopic + "/cmd/result") << m.Payload;
  EXPECT_EQ(getJson("/audit/"), Json::array());

  // An orderly stop says "offline" itself and keeps the settings.
  EXPECT_EQ(stopProgram(SIGTERM), 0);
  EXPECT_TRUE(watcher.waitForTopic(kTopic + "/availability", "offline"));
  Result<Json> saved = jsonParse(dir_.read("config.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["mqtt"]["url"], broker_.url());
  EXPECT_EQ((*saved)["mqtt"]["commands"], false);
}

TEST_F(MqttTest, CommandsGoThroughTheWritePathIntoTheAuditTrailAndAreAnswered) {
  MqttClient watcher(broker_.port(), kTopic + "/#");
  ASSERT_TRUE(watcher.ready());
  startProgram(mqttSettings(true));
  ASSERT_TRUE(watcher.waitForTopic(kTopic + "/availability", "online"));

  const struct {
    std::string kind, payload, result;
  } commands[] = {
      {"frequency", "50", "ok"},
      {"command", "Вращение вперед", "ok"},
      {"write", R"({"code": "P0.10", "value": 60})", "ok"},
      {"write", R"({"code": "P0.10", "value": 650})",
       "значение параметра P0.10 (65000) больше доступного максимума 600.00 (60000)"},
      {"command", "Полёт", "нет такой команды: Полёт"},
      {"frequency", "150", "задание частоты 150 (15000) больше доступного максимума 100 (10000)"},
  };
  for (const auto& c : commands) {
    ASSERT_TRUE(watcher.publish(kTopic + "/cmd/" + c.kind, c.payload));
    const Json answer = payload(watcher.waitFor([&](const Message& m) {
      return m.Topic == kTopic + "/cmd/result" && payload(m)["payload"] == c.payload;
    }));
    EXPECT_EQ(answer["command"], c.kind) << c.payload;
    EXPECT_EQ(answer["result"], c.result) << c.payload;
  }
  // The drive runs toward 50 % of 60 Hz: the state says so when it changes.
  const std::optional<Message> running = watcher.waitFor([](const Message& m) {
    return m.Topic == kTopic + "/state" && payload(m)["status"] == Json::array({"Вращение вперед"});
  });
  ASSERT_TRUE(running);

  // Every attempt in the trail, as "mqtt", refusals before the write path
  // too, and on TOPIC/audit as written.
  const Json trail = getJson("/audit/?limit=20");
  ASSERT_TRUE(trail.is_array()) << trail;
  ASSERT_EQ(trail.size(), 6u) << trail;
  for (const Json& r : trail) {
    EXPECT_EQ(r["source"], "mqtt") << r;
    EXPECT_EQ(r["remote"], "127.0.0.1:" + std::to_string(broker_.port())) << r;
  }
  // Newest first.
  EXPECT_EQ(trail[0]["result"], "задание частоты 150 (15000) больше доступного максимума 100 (10000)");
  EXPECT_EQ(trail[0]["written"], 15000);
  EXPECT_EQ(trail[1]["result"], "нет такой команды: Полёт");
  EXPECT_EQ(trail[2]["result"], "значение параметра P0.10 (65000) больше доступного максимума 600.00 (60000)");
  const Json& p010 = trail[3];
  EXPECT_EQ(p010["code"], "P0.10");
  EXPECT_EQ(p010["written"], 6000);
  EXPECT_EQ(p010["readback"], 6000);
  EXPECT_EQ(p010["result"], "ok");
  EXPECT_EQ(trail[4]["written"], 1);
  EXPECT_EQ(trail[5]["written"], 5000);
  EXPECT_EQ(trail[5]["readback"], nullptr);  // the set-point is not read back
  EXPECT_TRUE(watcher.waitFor([](const Message& m) {
    return m.Topic == kTopic + "/audit" && payload(m)["code"] == "P0.10" && payload(m)["written"] == 65000;
  }));
  EXPECT_TRUE(watcher.waitFor([](const Message& m) {
    return m.Topic == kTopic + "/audit" && payload(m)["written"] == 15000;
  }));
}

TEST_F(MqttTest, TheStateComesAtItsIntervalOrWithEveryReadingOfASlowLine) {
  // At a real line's pace of 9600 bit/s a reading of the H700's state (four
  // transactions) takes about as long as the shortest interval.
  Simulator slow({"--model", "H700", "--line-speed"});
  ASSERT_FALSE(slow.device().empty());
  const struct {
    int intervalMs;
    const Simulator& drive;
    std::size_t states;
  } cases[] = {{1000, sim_, 7}, {100, slow, 25}};
  for (const auto& c : cases) {
    MqttClient watcher(broker_.port(), kTopic + "/state");
    ASSERT_TRUE(watcher.ready());
    Json settings = mqttSettings();
    settings["interval_ms"] = c.intervalMs;
    startProgram(settings, {}, c.drive.device());
    const std::vector<Message> states = liveStates(watcher, c.states);
    ASSERT_EQ(states.size(), c.states) << c.intervalMs;
    // Each one a reading of its own, from the second on at the pace under
    // test (the first goes out as the link comes up).
    for (std::size_t i = 1; i < states.size(); ++i) {
      EXPECT_NE(payload(states[i])["time"], payload(states[i - 1])["time"]) << c.intervalMs << " " << i;
    }
    const double meanMs =
        std::chrono::duration<double, std::milli>(states.back().At - states[1].At).count() / (states.size() - 2);
    const Json link = getJson("/mqtt/");
    // Every interval, or with every reading when the line takes longer; a
    // state left for a second period would double it.
    const double readMs = link["state_read_ms"].is_number() ? link["state_read_ms"].get<double>() : 0;
    EXPECT_LT(meanMs, 1.5 * std::max<double>(c.intervalMs, readMs)) << c.intervalMs << " " << link;
    // "/mqtt/" says how often it goes out.
    EXPECT_EQ(link["interval_ms"], c.intervalMs);
    EXPECT_GT(readMs, 0) << link;
    ASSERT_TRUE(link["state_period_ms"].is_number()) << link;
    EXPECT_NEAR(link["state_period_ms"].get<double>(), meanMs, 0.25 * meanMs) << c.intervalMs << " " << link;
    EXPECT_EQ(stopProgram(), 0);
  }
}

TEST_F(MqttTest, ARetainedCommandIsNeverRunAndTheBrokerKeepsNoCommand) {
  MqttClient watcher(broker_.port(), kTopic + "/#");
  ASSERT_TRUE(watcher.ready());
  // Left on the broker before the program comes: delivered on subscribing
  // with its retain flag, and refused.
  ASSERT_TRUE(watcher.publish(kTopic + "/cmd/command", "Вращение вперед", true));
  startProgram(mqttSettings(true));
  const Json answer = payload(watcher.waitForTopic(kTopic + "/cmd/result"));
  EXPECT_EQ(answer["result"], "команда с флагом retain не выполняется");
  EXPECT_EQ(getJson("/audit/"), Json::array());

  // Published with the flag while the program listens: the broker hands it
  // over without the flag, so it runs as any command does...
  ASSERT_TRUE(watcher.publish(kTopic + "/cmd/frequency", "20", true));
  const Json ran = payload(watcher.waitFor([](const Message& m) {
    return m.Topic == kTopic + "/cmd/result" && payload(m).is_object() && payload(m)["command"] == "frequency";
  }));
  EXPECT_EQ(ran["result"], "ok");

  // ...and neither is left on the broker for a later subscriber, the
  // program after a reconnect among them.
  for (const std::string kind : {"command", "frequency"}) {
    EXPECT_TRUE(watcher.waitFor([&](const Message& m) {
      return m.Topic == kTopic + "/cmd/" + kind && m.Payload.empty() && !m.Retain;
    })) << kind;
  }
  MqttClient fresh(broker_.port(), kTopic + "/cmd/#");
  ASSERT_TRUE(fresh.ready());
  // Anything retained comes right after the subscription, before this.
  ASSERT_TRUE(fresh.publish(kTopic + "/cmd/result", "marker"));
  ASSERT_TRUE(fresh.waitForTopic(kTopic + "/cmd/result", "marker"));
  for (const Message& m : fresh.messages()) EXPECT_EQ(m.Topic, kTopic + "/cmd/result") << m.Payload;
  // The clearing messages are no commands: one more command, and its answer
  // is the third (the commands are answered in the order they came).
  ASSERT_TRUE(watcher.publish(kTopic + "/cmd/frequency", "30"));
  ASSERT_TRUE(watcher.waitFor([](const Message& m) {
    return m.Topic == kTopic + "/cmd/result" && payload(m).is_object() && payload(m)["payload"] == "30";
  }));
  int answers = 0;
  for (const Message& m : watcher.messages()) answers += m.Topic == kTopic + "/cmd/result" && m.Payload != "marker";
  EXPECT_EQ(answers, 3);
}

TEST_F(MqttTest, ReconnectsWithBackOffAndNeverLogsThePassword) {
  std::unique_ptr<Broker> secured = securedBroker("box7", "Tr0ub4dor&3");
  ASSERT_TRUE(secured->listening());
  secured->stop();  // the broker is away when the program starts
  Json settings = mqttSettings();
  settings["url"] = secured->url();
  settings["user"] = "box7";
  settings["pass"] = "Tr0ub4dor&3";
  startProgram(settings);

  Json link = waitForLink([](const Json& j) { return !j["last_error"].get<std::string>().empty(); });
  EXPECT_EQ(link["connected"], false);
  EXPECT_EQ(link["last_error"], "mqtt: connection refused") << link;

  secured->start();
  ASSERT_TRUE(secured->listening());
  link = waitForLink([](const Json& j) { return j["connected"] == true; });
  EXPECT_EQ(link["connected"], true) << link;

  // The broker goes and comes back: the program follows it.
  secured->stop();
  link = waitForLink([](const Json& j) { return j["connected"] == false; });
  EXPECT_EQ(link["connected"], false);
  secured->start();
  link = waitForLink([](const Json& j) { return j["connected"] == true; });
  EXPECT_EQ(link["connected"], true) << link;
  EXPECT_EQ(stopProgram(), 0);

  const std::string log = dir_.read("torvenix.log");
  EXPECT_EQ(log.find("Tr0ub4dor"), std::string::npos) << log;
  EXPECT_NE(log.find("MQTT: соединение с брокером установлено: " + secured->url()), std::string::npos) << log;
}

TEST_F(MqttTest, AWrongPasswordIsReportedAndNotLogged) {
  std::unique_ptr<Broker> secured = securedBroker("box7", "right-one");
  ASSERT_TRUE(secured->listening());
  Json settings = mqttSettings();
  settings["url"] = secured->url();
  settings["user"] = "box7";
  settings["pass"] = "wrong-one-1234";
  startProgram(settings);
  const Json link = waitForLink([](const Json& j) { return !j["last_error"].get<std::string>().empty(); });
  EXPECT_EQ(link["connected"], false);
  EXPECT_EQ(link["last_error"], "mqtt: Connection Refused: not authorised.") << link;
  EXPECT_EQ(stopProgram(), 0);
  const std::string log = dir_.read("torvenix.log");
  EXPECT_EQ(log.find("wrong-one-1234"), std::string::npos);
  // Logged once, not once per retry.
  const std::string line = "MQTT: нет соединения с брокером: mqtt: Connection Refused: not authorised.";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

TEST_F(MqttTest, MqttsTrustsTheSystemCertificateStore) {
  // A CA of the test's own and the broker's certificate for "localhost".
  ::chmod(keys_.path().c_str(), 0755);
  const auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    const RunResult r = runProcess(ProcessSpec{args, keys_.path(), {}});
    EXPECT_EQ(r.Status, 0) << r.Err;
  };
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
           "-subj", "/CN=Plant test CA"});
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "broker.key", "-out", "broker.csr", "-subj",
           "/CN=localhost"});
  keys_.write("san.cnf", "subjectAltName=DNS:localhost\n");
  openssl({"x509", "-req", "-in", "broker.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
           "broker.pem", "-days", "2", "-extfile", "san.cnf"});
  ::chmod(keys_.file("broker.key").c_str(), 0644);
  Broker tls("cafile " + keys_.file("ca.pem") + "\ncertfile " + keys_.file("broker.pem") + "\nkeyfile " +
             keys_.file("broker.key") + "\n");
  ASSERT_TRUE(tls.listening());
  Json settings = mqttSettings();
  settings["url"] = "mqtts://localhost:" + std::to_string(tls.port());

  // The system's store does not know the plant's CA: the broker is refused.
  startProgram(settings);
  Json link = waitForLink([](const Json& j) { return !j["last_error"].get<std::string>().empty(); });
  EXPECT_EQ(link["connected"], false);
  EXPECT_NE(link["last_error"].get<std::string>().find("certificate verify failed"), std::string::npos) << link;
  EXPECT_EQ(stopProgram(), 0);

  // With the CA in the store (OpenSSL's variable standing in for it), it is taken.
  startProgram(settings, {{"SSL_CERT_FILE", keys_.file("ca.pem")}});
  link = waitForLink([](const Json& j) { return j["connected"] == true; });
  EXPECT_EQ(link["connected"], true) << link;
  EXPECT_EQ(link["broker"], "mqtts://localhost:" + std::to_string(tls.port()));
}

TEST_F(MqttTest, AHungBrokerHoldsUpNeitherTheWebServiceNorTheShutdown) {
  MqttClient watcher(broker_.port(), kTopic + "/#");
  ASSERT_TRUE(watcher.ready());
  startProgram(mqttSettings(true));
  ASSERT_TRUE(watcher.waitForTopic(kTopic + "/availability", "online"));
  broker_.freeze();
  // States and audit records pile up for a broker that takes nothing.
  for (int i = 0; i < 3; ++i) {
    auto r = web_->Get("/metrics");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(getJson("/mqtt/")["enabled"], true);
  EXPECT_EQ(stopProgram(SIGTERM), 0);
  EXPECT_NE(dir_.read("torvenix.log").find("выход из приложения"), std::string::npos);
  broker_.thaw();
}

// With a list of drives each drive's state goes out under its own name, as
// the poller finds it; a silent drive says so in its own state, and the
// box's availability and nothing else stays at the top.
TEST_F(MqttTest, EachDriveOfALineHasItsOwnStateTopic) {
  Simulator line({"--drives", "1:V520,2:M110,7:H700", "--fault", "noreply@id=7"});
  ASSERT_FALSE(line.device().empty());
  MqttClient watcher(broker_.port(), kTopic + "/#");
  ASSERT_TRUE(watcher.ready());
  startProgram(mqttSettings(), {}, line.device(), lineConfig(2));
  ASSERT_TRUE(watcher.waitForTopic(kTopic + "/availability", "online"));

  const struct {
    std::string name, model;
    bool answering;
  } want[] = {{"Насос", "V520", true}, {"Вентилятор", "M110", true}, {"Конвейер", "H700", false}};
  for (const auto& w : want) {
    // The first state may come before the drive's first poll has ended.
    const Json state = payload(watcher.waitFor([&](const Message& m) {
      if (m.Topic != kTopic + "/" + w.name + "/state") return false;
      const Json j = payload(m);
      return j["connected"] == true && j["error"].is_null() == w.answering;
    }));
    ASSERT_TRUE(state.is_object()) << w.name << " " << state;
    EXPECT_EQ(state["model"], w.model) << w.name;
    EXPECT_EQ(state["connected"], true) << w.name;
    EXPECT_EQ(state["error"].is_null(), w.answering) << w.name << " " << state;
    EXPECT_EQ(state["status"].is_array(), w.answering) << w.name << " " << state;
    EXPECT_EQ(state["monitor"].empty(), !w.answering) << w.name << " " << state;
  }
  // The two that answer report their own models' monitored values.
  const auto last = [&](const std::string& name) {
    Json j;
    for (const Message& m : watcher.messages()) {
      if (m.Topic == kTopic + "/" + name + "/state") j = payload(m);
    }
    return j;
  };
  EXPECT_NE(last("Насос")["monitor"].dump(), last("Вентилятор")["monitor"].dump());
  for (const Message& m : watcher.messages()) EXPECT_NE(m.Topic, kTopic + "/state");
}

// TOPIC/NAME/cmd/... acts on that drive by its own model and table, and
// leaves the current drive alone; the answer and the audit records name it.
TEST_F(MqttTest, ACommandOnADriveOfTheLineActsOnThatDriveAlone) {
  Simulator line({"--drives", "1:V520,2:M110,7:H700"});
  ASSERT_FALSE(line.device().empty());
  MqttClient watcher(broker_.port(), kTopic + "/#");
  ASSERT_TRUE(watcher.ready());
  startProgram(mqttSettings(true), {}, line.device(), lineConfig(1));
  ASSERT_TRUE(watcher.waitForTopic(kTopic + "/availability", "online"));

  const struct {
    std::string drive, kind, payload, result;
  } commands[] = {
      // P0.10 and these captions are the H700's; the current drive is a V520.
      {"Конвейер", "write", R"({"code": "P0.10", "value": 60})", "ok"},
      {"конвейер", "frequency", "50", "ok"},
      {"Конвейер", "command", "Вращение вперед", "ok"},
      {"Конвейер", "command", "Полёт", "нет такой команды: Полёт"},
      {"Мельница", "write", R"({"code": "P0.10", "value": 60})", "нет такого привода на линии: Мельница"},
  };
  for (const auto& c : commands) {
    ASSERT_TRUE(watcher.publish(kTopic + "/" + c.drive + "/cmd/" + c.kind, c.payload));
    const Json answer = payload(watcher.waitFor([&](const Message& m) {
      return m.Topic == kTopic + "/" + c.drive + "/cmd/result" && payload(m)["payload"] == c.payload;
    }));
    EXPECT_EQ(answer["command"], c.kind) << c.drive << " " << c.payload;
    EXPECT_EQ(answer["result"], c.result) << c.drive << " " << c.payload;
  }
  // The drive addressed runs; its state says so.
  EXPECT_TRUE(watcher.waitFor([](const Message& m) {
    return m.Topic == kTopic + "/Конвейер/state" && payload(m)["status"] == Json::array({"Вращение вперед"});
  }));

  // Four records, each of the drive addressed (none for a drive not on the
  // line); the current drive is still the first.
  const Json trail = getJson("/audit/?limit=20");
  ASSERT_EQ(trail.size(), 4u) << trail;
  for (const Json& r : trail) {
    EXPECT_EQ(r["drive"], "Конвейер") << r;
    EXPECT_EQ(r["model"], "H700") << r;
    EXPECT_EQ(r["slave_id"], 7) << r;
  }
  EXPECT_EQ(trail[3]["code"], "P0.10");
  EXPECT_EQ(trail[3]["readback"], 6000);
  const Json drives = getJson("/drives/");
  ASSERT_TRUE(drives.is_array()) << drives;
  EXPECT_EQ(drives[0]["current"], true);
}
