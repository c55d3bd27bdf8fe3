#include "fleet/mqtt_bridge.h"

#include <unistd.h>

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "base/time_text.h"
#include "drive/audit_trail.h"
#include "drive/drive_state.h"
#include "fleet/mqtt_commands.h"
#include "fleet/mqtt_settings.h"
#include "fleet/state_json.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reconnecting: the first retry after a second, doubling up to a minute.
constexpr std::chrono::milliseconds kFirstBackoff = 1s;
constexpr std::chrono::milliseconds kMaxBackoff = 60s;
// A connection the broker has not taken by then is given up and tried anew.
constexpr std::chrono::milliseconds kConnectTimeout = 20s;
constexpr int kKeepAliveSeconds = 30;
// How long one turn of the network loop may wait for the socket: the most a
// queued message waits before it goes out.
constexpr int kLoopMs = 100;
// Messages kept while the broker is away; the oldest go first beyond it.
constexpr std::size_t kMaxQueued = 1000;
// A command message larger than this is refused unread.
constexpr int kMaxCommandBytes = 4096;

struct Outgoing {
  std::string Topic;
  std::string Payload;
  int Qos = 1;
  bool Retain = false;
};

struct Incoming {
  std::string Kind;  // the last level of TOPIC/cmd/KIND
  std::string Payload;
  bool Retained = false;
};

void initLibrary() {
  // Not safe to run twice at once; the library stays up until the process ends.
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

struct MqttBridge::Shared {
  Config* cfg = nullptr;
  std::optional<MqttSettings> settings;  // none when they cannot be used
  std::shared_ptr<AuditTrail> audit;     // the trail whose records go out

  mutable std::mutex mu;  // leaf lock: guards everything below
  std::condition_variable driveWake, networkWake, done;
  bool stopping = false;
  Clock::time_point stopDeadline;
  bool networkDone = false, driveDone = false;
  bool brokerUp = false;   // the drive is read only while someone listens
  bool republish = false;  // a new connection: the state goes out at once
  std::deque<Incoming> commands;
  std::deque<Outgoing> outbox;
  std::optional<Outgoing> state;  // only the newest state matters
  MqttStatus status;

  std::string topic(const char* leaf) const { return settings->Topic + "/" + leaf; }

  // Queues a message for the broker; past the limit the oldest is given up.
  void send(Outgoing m) {
    std::lock_guard<std::mutex> lock(mu);
    if (outbox.size() >= kMaxQueued) {
      outbox.pop_front();
      ++status.Dropped;
    }
    outbox.push_back(std::move(m));
  }

  void setState(Outgoing m) {
    std::lock_guard<std::mutex> lock(mu);
    state = std::move(m);
  }
};

namespace {

// The broker connection, on the network task: every call into the library
// happens on this one task, the library's callbacks included.
class Session {
 public:
  explicit Session(MqttBridge::Shared& sh) : sh_(sh), s_(*sh.settings) {}
  ~Session() {
    if (m_ != nullptr) mosquitto_destroy(m_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void run();

 private:
  enum class Link { kIdle, kConnecting, kUp };

  bool setUp();
  void connect();
  void flush();
  void lost(const std::string& why);
  std::string errorText(int rc) const;

  static void onConnect(mosquitto*, void* self, int rc) { static_cast<Session*>(self)->connected(rc); }
  static void onDisconnect(mosquitto*, void* self, int rc) { static_cast<Session*>(self)->disconnected(rc); }
  static void onMessage(mosquitto*, void* self, const mosquitto_message* msg) {
    static_cast<Session*>(self)->message(*msg);
  }
  static void onLog(mosquitto*, void* self, int level, const char* text) {
    // The library says what went wrong in TLS only in its log.
    if (level == MOSQ_LOG_ERR && text != nullptr) static_cast<Session*>(self)->libError_ = text;
  }
  void connected(int rc);
  void announce();
  void disconnected(int rc);
  void message(const mosquitto_message& msg);

  MqttBridge::Shared& sh_;
  const MqttSettings& s_;
  mosquitto* m_ = nullptr;
  Link link_ = Link::kIdle;
  bool stopping_ = false;
  Clock::time_point nextAttempt_, connectingSince_;
  std::chrono::milliseconds backoff_ = kFirstBackoff;
  std::string lastLogged_;
  std::string libError_;
  bool announce_ = false;  // connected: subscribe and say "online" once the library's call has returned
};

std::string Session::errorText(int rc) const {
  if (rc == MOSQ_ERR_ERRNO) return "mqtt: " + errnoText(errno);
  std::string text = std::string("mqtt: ") + mosquitto_strerror(rc);
  if (rc == MOSQ_ERR_TLS && !libError_.empty()) text += " " + libError_;
  return text;
}

bool Session::setUp() {
  // A fresh client for every attempt: one that failed in the middle of a TLS
  // handshake refuses to connect again.
  if (m_ != nullptr) mosquitto_destroy(m_);
  const std::string clientId = "torvenix-" + hostName() + "-" + std::to_string(::getpid());
  m_ = mosquitto_new(clientId.c_str(), true, this);
  if (m_ == nullptr) {
    lost("mqtt: " + errnoText(errno));
    return false;
  }
  mosquitto_connect_callback_set(m_, onConnect);
  mosquitto_disconnect_callback_set(m_, onDisconnect);
  mosquitto_message_callback_set(m_, onMessage);
  mosquitto_log_callback_set(m_, onLog);
  int rc = MOSQ_ERR_SUCCESS;
  if (!s_.User.empty()) rc = mosquitto_username_pw_set(m_, s_.User.c_str(), s_.Pass.c_str());
  // Should the program die without a word, the broker says it for us.
  const std::string offline = "offline";
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = mosquitto_will_set(m_, sh_.topic("availability").c_str(), static_cast<int>(offline.size()), offline.data(),
                            1, true);
  }
  // mqtts://: the system's CA store, and the broker's name checked against
  // its certificate (the library's default).
  if (rc == MOSQ_ERR_SUCCESS && s_.Broker.Tls) rc = mosquitto_int_option(m_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
  if (rc != MOSQ_ERR_SUCCESS) {
    lost(errorText(rc));
    return false;
  }
  return true;
}

void Session::connect() {
  libError_.clear();
  if (!setUp()) return;
  const int rc = mosquitto_connect_async(m_, s_.Broker.Host.c_str(), s_.Broker.Port, kKeepAliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) {
    lost(errorText(rc));
    return;
  }
  link_ = Link::kConnecting;
  connectingSince_ = Clock::now();
}

void Session::lost(const std::string& why) {
  const bool wasUp = link_ == Link::kUp;
  link_ = Link::kIdle;
  nextAttempt_ = Clock::now() + backoff_;
  backoff_ = std::min(backoff_ * 2, kMaxBackoff);
  {
    std::lock_guard<std::mutex> lock(sh_.mu);
    sh_.brokerUp = false;
    sh_.status.Connected = false;
    sh_.status.LastError = why;
    sh_.status.LastErrorAt = MqttStatus::Clock::now();
  }
  // A broker that stays away is logged once, not with every retry.
  if (wasUp || why != lastLogged_) logPrint("MQTT: нет соединения с брокером:", why);
  lastLogged_ = why;
}

void Session::connected(int rc) {
  if (rc != 0) {
    lost(std::string("mqtt: ") + mosquitto_connack_string(rc));
    return;
  }
  link_ = Link::kUp;
  backoff_ = kFirstBackoff;
  // Not from inside the library's callback: it holds its own locks there,
  // and a publish takes others in the opposite order.
  announce_ = true;
}

void Session::announce() {
  announce_ = false;
  // Subscribed before "online": whoever sees "online" may send commands.
  if (s_.Commands) mosquitto_subscribe(m_, nullptr, sh_.topic("cmd/+").c_str(), 1);
  const std::string online = "online";
  mosquitto_publish(m_, nullptr, sh_.topic("availability").c_str(), static_cast<int>(online.size()), online.data(), 1,
                    true);
  {
    std::lock_guard<std::mutex> lock(sh_.mu);
    sh_.brokerUp = true;
    sh_.republish = true;
    sh_.status.Connected = true;
    sh_.status.ConnectedAt = MqttStatus::Clock::now();
  }
  sh_.driveWake.notify_all();
  logPrint("MQTT: соединение с брокером установлено:", s_.Broker.url());
  lastLogged_.clear();
}

void Session::disconnected(int rc) {
  if (stopping_) {
    link_ = Link::kIdle;
    std::lock_guard<std::mutex> lock(sh_.mu);
    sh_.brokerUp = false;
    sh_.status.Connected = false;
    return;
  }
  if (link_ != Link::kIdle) lost(rc == 0 ? std::string("mqtt: соединение закрыто") : errorText(rc));
}

void Session::message(const mosquitto_message& msg) {
  const std::string prefix = sh_.topic("cmd/");
  const std::string topic = msg.topic != nullptr ? msg.topic : "";
  if (!topic.starts_with(prefix)) return;
  Incoming in;
  in.Kind = topic.substr(prefix.size());
  if (in.Kind == "result") return;  // our own answers
  in.Retained = msg.retain;
  if (msg.payloadlen > kMaxCommandBytes) {
    in.Payload = "";
    in.Kind = "too-long:" + in.Kind;
  } else if (msg.payloadlen > 0) {
    in.Payload.assign(static_cast<const char*>(msg.payload), static_cast<std::size_t>(msg.payloadlen));
  }
  {
    std::lock_guard<std::mutex> lock(sh_.mu);
    sh_.commands.push_back(std::move(in));
  }
  sh_.driveWake.notify_all();
}

void Session::flush() {
  std::deque<Outgoing> out;
  {
    std::lock_guard<std::mutex> lock(sh_.mu);
    if (sh_.state) {
      out.push_back(std::move(*sh_.state));
      sh_.state.reset();
    }
    for (Outgoing& m : sh_.outbox) out.push_back(std::move(m));
    sh_.outbox.clear();
  }
  std::uint64_t published = 0, dropped = 0;
  for (const Outgoing& m : out) {
    const int rc = mosquitto_publish(m_, nullptr, m.Topic.c_str(), static_cast<int>(m.Payload.size()),
                                     m.Payload.data(), m.Qos, m.Retain);
    rc == MOSQ_ERR_SUCCESS ? ++published : ++dropped;
  }
  if (!out.empty()) {
    std::lock_guard<std::mutex> lock(sh_.mu);
    sh_.status.Published += published;
    sh_.status.Dropped += dropped;
  }
}

void Session::run() {
  while (true) {
    Clock::time_point deadline;
    bool stopping;
    {
      std::lock_guard<std::mutex> lock(sh_.mu);
      stopping = sh_.stopping;
      deadline = sh_.stopDeadline;
    }
    if (stopping && !stopping_) {
      stopping_ = true;
      if (link_ != Link::kUp) break;
      flush();  // what was queued before the stop still goes out
      // A clean disconnect suppresses the will: say "offline" ourselves.
      const std::string offline = "offline";
      mosquitto_publish(m_, nullptr, sh_.topic("availability").c_str(), static_cast<int>(offline.size()),
                        offline.data(), 1, true);
      mosquitto_disconnect(m_);
    }
    if (stopping_ && (link_ == Link::kIdle || Clock::now() >= deadline)) break;
    if (!stopping_) {
      if (link_ == Link::kIdle && Clock::now() >= nextAttempt_) connect();
      if (link_ == Link::kConnecting && Clock::now() - connectingSince_ > kConnectTimeout) {
        lost("mqtt: брокер не ответил на подключение");
      }
      if (link_ == Link::kUp) flush();
    }
    if (link_ != Link::kIdle) {
      const int rc = mosquitto_loop(m_, kLoopMs, 1);
      if (rc != MOSQ_ERR_SUCCESS && link_ != Link::kIdle) {
        if (stopping_) break;
        lost(errorText(rc));
      }
      if (announce_ && link_ == Link::kUp && !stopping_) announce();
    } else {
      std::unique_lock<std::mutex> lock(sh_.mu);
      sh_.networkWake.wait_until(lock, nextAttempt_, [this] { return sh_.stopping; });
    }
  }
}

// The drive task: commands first, then the state when it is due.
void runDrive(MqttBridge::Shared& sh) {
  const MqttSettings& s = *sh.settings;
  // However long the interval, a change is seen within a second.
  const std::chrono::milliseconds period = std::min(s.Interval, kStateMaxAge);
  const WriteOrigin origin{"mqtt", "", s.Broker.hostPort()};
  Clock::time_point nextPoll = Clock::now(), lastPublish;
  std::string lastState;
  while (true) {
    std::deque<Incoming> work;
    bool up, republish;
    {
      std::unique_lock<std::mutex> lock(sh.mu);
      sh.driveWake.wait_until(lock, nextPoll, [&sh] {
        return sh.stopping || !sh.commands.empty() || (sh.republish && sh.brokerUp);
      });
      if (sh.stopping) return;
      work.swap(sh.commands);
      up = sh.brokerUp;
      republish = sh.republish && up;
      if (republish) sh.republish = false;
    }
    for (const Incoming& in : work) {
      std::string result;
      if (in.Retained) {
        // A retained command would run again with every reconnect.
        result = "команда с флагом retain не выполняется";
      } else if (in.Kind.starts_with("too-long:")) {
        result = "слишком длинное сообщение команды";
      } else {
        result = runMqttCommand(*sh.cfg, in.Kind, in.Payload, origin);
      }
      Json answer = Json::object();
      answer["command"] = in.Kind.starts_with("too-long:") ? in.Kind.substr(9) : in.Kind;
      answer["payload"] = in.Payload;
      answer["result"] = result;
      answer["time"] = rfc3339Local(std::chrono::system_clock::now());
      sh.send({sh.topic("cmd/result"), jsonEncode(answer), 1, false});
    }
    const Clock::time_point now = Clock::now();
    if (now < nextPoll && !republish) continue;
    nextPoll = now + period;
    if (!up) continue;  // nobody to tell: the bus is left alone
    const DriveState state = driveState(*sh.cfg, period);
    Json j = stateJson(state);
    std::string text = jsonEncode(j);
    if (republish || text != lastState || Clock::now() - lastPublish >= s.Interval) {
      lastState = std::move(text);
      lastPublish = Clock::now();
      j["time"] = rfc3339Local(state.At);
      sh.setState({sh.topic("state"), jsonEncode(j), 1, true});
    }
  }
}

// Runs a task's body and says when it has ended, so that stop() can wait for
// it with a time limit.
template <class F>
std::thread task(std::shared_ptr<MqttBridge::Shared> sh, bool MqttBridge::Shared::*doneFlag, F body) {
  return std::thread([sh, doneFlag, body] {
    body(*sh);
    std::lock_guard<std::mutex> lock(sh->mu);
    (*sh).*doneFlag = true;
    sh->done.notify_all();
  });
}

}  // namespace

Json mqttStatusJson(const MqttStatus& s) {
  const auto time = [](const std::optional<MqttStatus::Clock::time_point>& t) {
    return t ? Json(rfc3339Local(*t)) : Json(nullptr);
  };
  Json j = Json::object();
  j["enabled"] = s.Enabled;
  j["connected"] = s.Connected;
  j["broker"] = s.Broker;
  j["topic"] = s.Topic;
  j["commands"] = s.Commands;
  j["last_error"] = s.LastError;
  j["last_error_time"] = time(s.LastErrorAt);
  j["connected_since"] = s.Connected ? time(s.ConnectedAt) : Json(nullptr);
  j["published"] = s.Published;
  j["dropped"] = s.Dropped;
  return j;
}

MqttBridge::MqttBridge(Config& c, const MqttConfig& settings, const std::string& host)
    : shared_(std::make_shared<Shared>()) {
  Shared& sh = *shared_;
  sh.cfg = &c;
  sh.status.Enabled = true;
  Result<MqttSettings> s = mqttSettings(settings, host);
  if (!s) {
    sh.status.LastError = s.error().text();
    sh.status.LastErrorAt = MqttStatus::Clock::now();
    return;
  }
  sh.settings = std::move(*s);
  sh.status.Broker = sh.settings->Broker.url();
  sh.status.Topic = sh.settings->Topic;
  sh.status.Commands = sh.settings->Commands;
}

MqttBridge::~MqttBridge() { stop(); }

void MqttBridge::start() {
  Shared& sh = *shared_;
  if (!sh.settings || network_.joinable()) return;
  initLibrary();
  {
    std::lock_guard<std::mutex> lock(sh.cfg->Mu);
    sh.audit = sh.cfg->Audit;
  }
  if (sh.audit) {
    // Holds the shared part only: a record written after the stop finds
    // nobody to send it and is simply queued.
    std::shared_ptr<Shared> keep = shared_;
    sh.audit->onRecorded([keep](const AuditRecord& r) {
      keep->send({keep->topic("audit"), jsonEncode(auditJson(r)), 1, false});
    });
  }
  network_ = task(shared_, &Shared::networkDone, [](Shared& s) { Session(s).run(); });
  drive_ = task(shared_, &Shared::driveDone, [](Shared& s) { runDrive(s); });
}

void MqttBridge::stop(std::chrono::milliseconds grace) {
  Shared& sh = *shared_;
  if (!network_.joinable() && !drive_.joinable()) return;
  if (sh.audit) sh.audit->onRecorded({});
  const Clock::time_point deadline = Clock::now() + grace;
  {
    std::lock_guard<std::mutex> lock(sh.mu);
    sh.stopping = true;
    // The network task gives the broker part of the time, so that the wait
    // below ends in time even when the broker does not answer.
    sh.stopDeadline = Clock::now() + grace / 2;
  }
  sh.driveWake.notify_all();
  sh.networkWake.notify_all();
  bool networkDone, driveDone;
  {
    std::unique_lock<std::mutex> lock(sh.mu);
    sh.done.wait_until(lock, deadline, [&sh] { return sh.networkDone && sh.driveDone; });
    networkDone = sh.networkDone;
    driveDone = sh.driveDone;
    sh.status.Connected = false;
    sh.brokerUp = false;
  }
  const auto finish = [](std::thread& t, bool done) {
    if (!t.joinable()) return;
    if (done) {
      t.join();
    } else {
      t.detach();  // it holds its own share of the state and the record lives on
    }
  };
  finish(network_, networkDone);
  finish(drive_, driveDone);
  if (!networkDone || !driveDone) logPrint("MQTT: задачи не завершились за", grace.count(), "мс");
}

MqttStatus MqttBridge::status() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->status;
}

void startMqtt(Config& c) {
  MqttConfig settings;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    settings = c.Mqtt;
  }
  if (trimSpace(settings.Url).empty()) return;
  auto bridge = std::make_shared<MqttBridge>(c, settings, hostName());
  const MqttStatus s = bridge->status();
  if (!s.LastError.empty()) {
    logPrint("MQTT:", s.LastError);
  } else {
    logPrint("MQTT: брокер " + s.Broker + ", тема " + s.Topic + (s.Commands ? ", команды принимаются" : ""));
  }
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    c.Bridge_ = bridge;
  }
  bridge->start();
}

void stopMqtt(Config& c) {
  std::shared_ptr<MqttBridge> bridge;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    bridge = c.Bridge_;
  }
  if (!bridge) return;
  logPrint("MQTT: отключение от брокера");
  bridge->stop();
}
