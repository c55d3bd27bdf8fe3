// The program as a fleet box runs it: a simulated drive on a real serial
// line, a real Mosquitto broker, and a real MQTT client watching what the
// program publishes and sending it commands.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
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

// Home Assistant finds each drive of the line as a device connected through
// the box, with its values, texts, commands and set-point, and nothing
// written by hand: the announcements are read back from a real broker, their
// value templates rendered by Jinja2 against the states the box published,
// their controls pressed. What the box announced for a drive no longer on
// the line is cleared, whether left by an earlier run or taken off now.
TEST_F(MqttTest, HomeAssistantFindsEachDriveOfTheLineAsADeviceThroughTheBox) {
  const std::string ha = "homeassistant/";
  const std::string box = "plant_line1_box7";  // the box's topic as an ID
  const std::string stale = ha + "sensor/" + box + "/id9_m4096/config";
  const std::string otherBox = ha + "sensor/other_box/id1_m4096/config";
  {
    MqttClient earlier(broker_.port(), "nothing/here");
    ASSERT_TRUE(earlier.ready());
    ASSERT_TRUE(earlier.publish(stale, R"({"name": "Выходная частота"})", true));
    ASSERT_TRUE(earlier.publish(otherBox, R"({"name": "Выходная частота"})", true));
  }
  // Every register distinct, so that a value under the wrong entity shows.
  Simulator line({"--drives", "1:V520,2:M110,7:H700", "--distinct", "--fault", "noreply@id=7"});
  ASSERT_FALSE(line.device().empty());
  MqttClient watcher(broker_.port(), "#");
  ASSERT_TRUE(watcher.ready());
  Json settings = mqttSettings(true);
  settings["discovery"] = true;
  startProgram(settings, {}, line.device(), lineConfig(1));

  const std::map<std::string, std::string> drives = {{"id1", "Насос"}, {"id2", "Вентилятор"}, {"id7", "Конвейер"}};
  // The newest message on each topic, and the newest state of each drive
  // once the poller has been round.
  const auto latest = [&] {
    std::map<std::string, std::string> last;
    for (const Message& m : watcher.messages()) last[m.Topic] = m.Payload;
    return last;
  };
  const auto polled = [&](const std::string& name, bool answering) {
    return watcher.waitFor([&](const Message& m) {
      if (m.Topic != kTopic + "/" + name + "/state") return false;
      const Json j = payload(m);
      return j["connected"] == true && j["error"].is_null() == answering;
    });
  };
  ASSERT_TRUE(polled("Насос", true));
  ASSERT_TRUE(polled("Вентилятор", true));
  ASSERT_TRUE(polled("Конвейер", false));
  ASSERT_TRUE(watcher.waitFor([&](const Message& m) { return m.Topic == stale && m.Payload.empty(); }))
      << "an announcement of an earlier run for a drive not on the line stays";

  std::map<std::string, Json> configs;  // this box's announcements
  for (const auto& [topic, text] : latest()) {
    if (topic.starts_with(ha) && topic.find("/" + box + "/") != std::string::npos && !text.empty()) {
      configs[topic] = *jsonParse(text);
    }
  }
  EXPECT_FALSE(configs.contains(stale));
  EXPECT_EQ(latest()[otherBox], R"({"name": "Выходная частота"})") << "another box's announcement was touched";

  // The box is a device; each drive one of its own, connected through it.
  const Json& boxEntity = configs[ha + "binary_sensor/" + box + "/box/config"];
  EXPECT_EQ(boxEntity["device"]["identifiers"], Json::array({box})) << boxEntity;
  EXPECT_EQ(boxEntity["state_topic"], kTopic + "/availability");
  std::set<std::string> uniqueIds;
  // Per drive: its entities by component.
  std::map<std::string, std::map<std::string, std::vector<Json>>> byDrive;
  for (const auto& [topic, e] : configs) {
    EXPECT_TRUE(uniqueIds.insert(e["unique_id"].get<std::string>()).second) << topic;
    if (e == boxEntity) continue;
    EXPECT_EQ(e["availability"][0]["topic"], kTopic + "/availability") << topic;
    const std::string object = topic.substr(topic.rfind('/', topic.size() - 8) + 1);
    const std::string slot = object.substr(0, object.find('_'));
    ASSERT_TRUE(drives.contains(slot)) << topic;
    EXPECT_EQ(e["device"]["via_device"], box) << topic;
    EXPECT_EQ(e["device"]["identifiers"], Json::array({box + "_" + slot})) << topic;
    EXPECT_EQ(e["device"]["name"], drives.at(slot)) << topic;
    const std::string component = topic.substr(ha.size(), topic.find('/', ha.size()) - ha.size());
    byDrive[slot][component].push_back(e);
  }
  ASSERT_EQ(byDrive.size(), 3u);
  const auto find = [&](const std::string& slot, const std::string& component, const std::string& key,
                        const Json& value) {
    for (const Json& e : byDrive[slot][component]) {
      if (e.contains(key) && e[key] == value) return e;
    }
    return Json();
  };
  for (const auto& [slot, name] : drives) {
    const Json frequency = find(slot, "sensor", "device_class", "frequency");
    EXPECT_EQ(frequency["unit_of_measurement"], "Hz") << slot;
    EXPECT_EQ(frequency["state_topic"], kTopic + "/" + name + "/state") << slot;
    EXPECT_EQ(find(slot, "sensor", "device_class", "current")["unit_of_measurement"], "A") << slot;
    EXPECT_FALSE(find(slot, "sensor", "name", "Состояние").is_null()) << slot;
    EXPECT_FALSE(find(slot, "sensor", "name", "Авария").is_null()) << slot;
    EXPECT_FALSE(find(slot, "sensor", "name", "Код аварии").is_null()) << slot;
    EXPECT_EQ(find(slot, "binary_sensor", "name", "Отвечает")["device_class"], "connectivity") << slot;
    EXPECT_EQ(byDrive[slot]["number"].size(), 1u) << slot;
    EXPECT_FALSE(byDrive[slot]["button"].empty()) << slot;
  }
  // The H700's own commands, and its set-point in percent of P0.10.
  std::set<std::string> presses;
  for (const Json& b : byDrive["id7"]["button"]) {
    EXPECT_EQ(b["command_topic"], kTopic + "/Конвейер/cmd/command");
    presses.insert(b["payload_press"].get<std::string>());
  }
  EXPECT_EQ(presses, (std::set<std::string>{"Вращение вперед", "Вращение назад", "Вращение вперед JOG",
                                            "Вращение назад JOG", "Остановка с выбегом", "Остановка с замедлением",
                                            "Сброс ошибки"}));
  const Json& setPoint = byDrive["id7"]["number"][0];
  EXPECT_EQ(setPoint["max"], 100.0);
  EXPECT_EQ(setPoint["unit_of_measurement"], "%");

  // The controls as Home Assistant sends them: a button's press and the
  // number's value on their topics.
  const Json pumpSetPoint = byDrive["id1"]["number"][0];
  const Json pumpButton = find("id1", "button", "payload_press", "Вращение вперед");
  ASSERT_TRUE(watcher.publish(pumpSetPoint["command_topic"], "25.0"));
  ASSERT_TRUE(watcher.publish(pumpButton["command_topic"], pumpButton["payload_press"]));
  for (const std::string& sent : {std::string("25.0"), pumpButton["payload_press"].get<std::string>()}) {
    const Json answer = payload(watcher.waitFor([&](const Message& m) {
      return m.Topic == kTopic + "/Насос/cmd/result" && payload(m)["payload"] == sent;
    }));
    EXPECT_EQ(answer["result"], "ok") << sent << " " << answer;
  }

  // The pump turns: its frequency is no longer nought.
  ASSERT_TRUE(watcher.waitFor([&](const Message& m) {
    if (m.Topic != kTopic + "/Насос/state") return false;
    const Json j = payload(m);
    return j["monitor"].is_array() && !j["monitor"].empty() && j["monitor"][0]["value"] != 0.0;
  }));

  // The templates as Home Assistant renders them, on the states published.
  const std::map<std::string, std::string> last = latest();
  const std::string pumpState = last.at(kTopic + "/Насос/state");
  const std::string silentState = last.at(kTopic + "/Конвейер/state");
  const Json pumpFrequency = find("id1", "sensor", "device_class", "frequency");
  const Json cases = Json::array({
      {{"template", pumpFrequency["value_template"]}, {"payload", pumpState}},
      {{"template", pumpFrequency["availability"][1]["value_template"]}, {"payload", pumpState}},
      {{"template", pumpFrequency["availability"][1]["value_template"]}, {"payload", silentState}},
      {{"template", find("id1", "binary_sensor", "name", "Отвечает")["value_template"]}, {"payload", pumpState}},
      {{"template", find("id7", "binary_sensor", "name", "Отвечает")["value_template"]}, {"payload", silentState}},
      {{"template", find("id1", "sensor", "name", "Авария")["value_template"]}, {"payload", pumpState}},
      {{"template", find("id1", "sensor", "name", "Состояние")["value_template"]}, {"payload", pumpState}},
  });
  dir_.write("cases.json", cases.dump());
  const RunResult rendered = runProcess(ProcessSpec{
      {"/bin/sh", "-c",
       "/usr/bin/python3 " + std::string(TORVENIX_SOURCE_DIR) + "/tests/fleet/render_templates.py < " +
           dir_.file("cases.json")},
      "",
      {}});
  ASSERT_EQ(rendered.Status, 0) << rendered.Err;
  const Json out = *jsonParse(rendered.Out);
  std::optional<double> frequencyValue;
  const Json pump = *jsonParse(pumpState);
  for (const Json& m : pump["monitor"]) {
    if (m["name"] == pumpFrequency["name"]) frequencyValue = m["value"].get<double>();
  }
  ASSERT_TRUE(frequencyValue) << pumpState;
  EXPECT_NE(*frequencyValue, 0.0) << pumpState;
  ASSERT_TRUE(out[0].is_string()) << out;
  EXPECT_EQ(std::stod(out[0].get<std::string>()), *frequencyValue) << out;
  EXPECT_EQ(out[1], "online");
  EXPECT_EQ(out[2], "offline");
  EXPECT_EQ(out[3], "ON");
  EXPECT_EQ(out[4], "OFF");
  EXPECT_EQ(out[5], "нет");
  EXPECT_FALSE(out[6].get<std::string>().empty()) << out;

  // A drive taken off the list takes its entities along.
  const std::size_t before = watcher.messages().size();
  auto taken = web_->Post("/setdrives/", R"([{"name":"Насос","slave_id":1,"type":"V520"},)"
                                         R"({"name":"Вентилятор","slave_id":2,"type":"M110"}])", "application/json");
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->body, "ok");
  for (const auto& entry : configs) {
    const std::string& topic = entry.first;
    if (topic.find("/" + box + "/id7_") == std::string::npos) continue;
    std::size_t index = 0;
    EXPECT_TRUE(watcher.waitFor([&](const Message& m) {
      return index++ >= before && m.Topic == topic && m.Payload.empty();
    })) << topic;
  }
  for (const Message& m : watcher.messages()) {
    if (m.Topic.find("/" + box + "/id1_") != std::string::npos) {
      EXPECT_FALSE(m.Payload.empty()) << m.Topic;
    }
  }
}

// Without a list the one drive is announced on the box's own topics, and a
// box that takes no commands offers no controls.
TEST_F(MqttTest, TheOneDriveOfABoxIsAnnouncedWithoutControlsWhenCommandsAreOff) {
  MqttClient watcher(broker_.port(), "homeassistant/#");
  ASSERT_TRUE(watcher.ready());
  Json settings = mqttSettings(false);
  settings["discovery"] = true;
  startProgram(settings);
  const Json answering = payload(watcher.waitForTopic("homeassistant/binary_sensor/plant_line1_box7/id1_answering/config"));
  EXPECT_EQ(answering["state_topic"], kTopic + "/state") << answering;
  EXPECT_EQ(answering["device"]["model"], "H700") << answering;
  EXPECT_EQ(getJson("/mqtt/")["discovery"], "homeassistant");
  for (const Message& m : watcher.messages()) {
    EXPECT_EQ(m.Topic.find("/button/"), std::string::npos) << m.Topic;
    EXPECT_EQ(m.Topic.find("/number/"), std::string::npos) << m.Topic;
  }
}
