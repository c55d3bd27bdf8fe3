#include "fleet/mqtt_bridge.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mosquitto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/globals.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_text.h"
#include "drive/audit_trail.h"
#include "drive/drive_state.h"
#include "drive/fault_history.h"
#include "drive/station.h"
#include "fleet/ha_discovery.h"
#include "fleet/mqtt_commands.h"
#include "fleet/mqtt_settings.h"
#include "fleet/polled_state.h"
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
// The longest one turn of the network loop waits when neither the broker
// nor the other tasks have anything for it: the library's keep-alive and
// retries run that often.
constexpr int kLoopMs = 100;
// The state messages whose times tell how often the state goes out.
constexpr std::size_t kPeriodReadings = 10;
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
  std::string Drive;  // NAME of TOPIC/NAME/cmd/KIND; empty for TOPIC/cmd/KIND
  std::string Kind;   // the last level of the topic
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
  Shared() : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Shared() {
    if (wakeFd >= 0) ::close(wakeFd);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  Config* cfg = nullptr;
  std::optional<MqttSettings> settings;  // none when they cannot be used
  std::optional<DiscoveryBox> discovery;  // the box as announced to Home Assistant, when it is
  std::shared_ptr<AuditTrail> audit;     // the trail whose records go out
  std::shared_ptr<FaultHistory> faults;  // the history whose fault records go out

  // Readable while the network task has something to do: a message queued,
  // the stop asked. Without it the task would sleep in its wait for the
  // broker's socket and a record would go out up to a turn late.
  const int wakeFd;

  mutable std::mutex mu;  // leaf lock: guards everything below
  std::condition_variable driveWake, done;
  bool stopping = false;
  Clock::time_point stopDeadline;
  bool networkDone = false, driveDone = false;
  bool brokerUp = false;   // the drive is read only while someone listens
  bool republish = false;  // a new connection: the state goes out at once
  std::deque<Incoming> commands;
  std::deque<Outgoing> outbox;
  std::map<std::string, Outgoing> states;  // by topic: only the newest state of each matters
  // Announcements of this box the broker holds, as it handed them over:
  // those of entities gone since are cleared.
  std::vector<std::string> foundAnnouncements;
  MqttStatus status;

  std::string topic(const char* leaf) const { return settings->Topic + "/" + leaf; }

  // Queues a message for the broker; past the limit the oldest is given up.
  void send(Outgoing m) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (outbox.size() >= kMaxQueued) {
        outbox.pop_front();
        ++status.Dropped;
      }
      outbox.push_back(std::move(m));
    }
    wakeNetwork();
  }

  void setState(Outgoing m) {
    {
      std::lock_guard<std::mutex> lock(mu);
      std::string topic = m.Topic;
      states.insert_or_assign(std::move(topic), std::move(m));
    }
    wakeNetwork();
  }

  void wakeNetwork() const {
    const std::uint64_t one = 1;
    // Refused only at the counter's limit, when it is readable already.
    [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
  }

  // Waits at most `timeout` ms until the wake-up is readable or `fd` (none
  // when negative) is ready for `events`, and takes the wake-up.
  void waitForWork(int fd, short events, int timeout) const {
    std::array<pollfd, 2> fds{{{wakeFd, POLLIN, 0}, {fd, events, 0}}};
    if (::poll(fds.data(), fds.size(), timeout) > 0 && fds[0].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t taken = ::read(wakeFd, &count, sizeof count);
    }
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
  if (s_.Commands) {
    mosquitto_subscribe(m_, nullptr, sh_.topic("cmd/+").c_str(), 1);
    // A drive of the line by its name; heeded only while "drives" lists it.
    mosquitto_subscribe(m_, nullptr, sh_.topic("+/cmd/+").c_str(), 1);
  }
  // The broker hands over what this box announced before, a drive since
  // taken off the list among it.
  if (sh_.discovery) mosquitto_subscribe(m_, nullptr, discoveryFilter(*sh_.discovery).c_str(), 1);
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
  const std::string prefix = sh_.settings->Topic + "/";
  const std::string topic = msg.topic != nullptr ? msg.topic : "";
  if (sh_.discovery && isDiscoveryTopic(*sh_.discovery, topic)) {
    // An empty one is a cleared announcement, ours among them.
    if (msg.payloadlen <= 0) return;
    {
      std::lock_guard<std::mutex> lock(sh_.mu);
      sh_.foundAnnouncements.push_back(topic);
    }
    sh_.driveWake.notify_all();
    return;
  }
  if (!topic.starts_with(prefix)) return;
  // TOPIC/cmd/KIND, or TOPIC/NAME/cmd/KIND for a drive of the line.
  Incoming in;
  std::string rest = topic.substr(prefix.size());
  if (!rest.starts_with("cmd/")) {
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos || rest.compare(slash, 5, "/cmd/") != 0) return;
    in.Drive = rest.substr(0, slash);
    rest.erase(0, slash + 1);
  }
  in.Kind = rest.substr(4);
  if (in.Kind == "result") return;  // our own answers
  // An empty message is how a retained one is cleared (ours below among
  // them): no command.
  if (msg.payloadlen <= 0) return;
  // A command published with the retain flag while we are subscribed comes
  // without it, and the broker would hand it over again at every reconnect:
  // whatever came, the broker is left holding no command on its topic.
  sh_.send({topic, "", 1, true});
  in.Retained = msg.retain;
  if (msg.payloadlen > kMaxCommandBytes) {
    in.Payload = "";
    in.Kind = "too-long:" + in.Kind;
  } else {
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
    for (auto& [topic, m] : sh_.states) out.push_back(std::move(m));
    sh_.states.clear();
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
      // Waits here rather than in the library's own wait, which nothing but
      // the library's calls wakes; then lets it do its part at once.
      sh_.waitForWork(mosquitto_socket(m_), static_cast<short>(POLLIN | (mosquitto_want_write(m_) ? POLLOUT : 0)),
                      kLoopMs);
      const int rc = mosquitto_loop(m_, 0, 1);
      if (rc != MOSQ_ERR_SUCCESS && link_ != Link::kIdle) {
        if (stopping_) break;
        lost(errorText(rc));
      }
      if (announce_ && link_ == Link::kUp && !stopping_) announce();
    } else {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextAttempt_ - Clock::now()).count();
      sh_.waitForWork(-1, 0, static_cast<int>(std::clamp<long long>(wait, 0, kMaxBackoff.count())));
    }
  }
}

// Runs the commands that came, each answered on TOPIC/cmd/result.
void runCommands(MqttBridge::Shared& sh, const std::deque<Incoming>& work, const WriteOrigin& origin) {
  for (const Incoming& in : work) {
    // A drive's topic names a drive of the list; without a list there are
    // no such topics.
    Result<std::shared_ptr<Drive>> drive = std::shared_ptr<Drive>();
    if (!in.Drive.empty()) {
      {
        std::lock_guard<std::mutex> lock(sh.cfg->Mu);
        if (!sh.cfg->Drives || sh.cfg->Drives->empty()) continue;
      }
      drive = stationOf(*sh.cfg).find(in.Drive);
    }
    std::string result;
    if (!drive) {
      result = drive.error().text();
    } else if (in.Retained) {
      // A retained command would run again with every reconnect.
      result = "команда с флагом retain не выполняется";
    } else if (in.Kind.starts_with("too-long:")) {
      result = "слишком длинное сообщение команды";
    } else {
      result = runMqttCommand(*sh.cfg, in.Kind, in.Payload, origin, drive->get());
    }
    Json answer = Json::object();
    answer["command"] = in.Kind.starts_with("too-long:") ? in.Kind.substr(9) : in.Kind;
    answer["payload"] = in.Payload;
    answer["result"] = result;
    answer["time"] = rfc3339Local(std::chrono::system_clock::now());
    const std::string to = in.Drive.empty() ? sh.topic("cmd/result") : sh.settings->Topic + "/" + in.Drive + "/cmd/result";
    sh.send({to, jsonEncode(answer), 1, false});
  }
}

// The drives as Home Assistant is told of them: those of the list, or the
// one drive of the record.
std::vector<DiscoveredDrive> discoveredDrives(Config& c, const MqttSettings& s, const std::string& host) {
  std::vector<DiscoveredDrive> out;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    if (!c.Drives || c.Drives->empty()) {
      DiscoveredDrive d;
      d.Name = c.Type + " (" + host + ")";
      d.SlaveId = c.Mb.SlaveID;
      d.Model = c.Type;
      d.StateTopic = s.Topic + "/state";
      d.CommandTopic = s.Topic + "/cmd/";
      d.Monitor = c.MonRegs;
      d.Ops = c.Operations;
      d.Freq = c.FreqConf;
      out.push_back(std::move(d));
      return out;
    }
  }
  for (const std::shared_ptr<Drive>& drive : stationOf(c).drives()) {
    const DriveModel& m = drive->model();
    DiscoveredDrive d;
    d.Name = drive->name();
    d.SlaveId = drive->slaveId();
    d.Model = drive->type();
    d.StateTopic = s.Topic + "/" + drive->name() + "/state";
    d.CommandTopic = s.Topic + "/" + drive->name() + "/cmd/";
    d.Monitor = m.MonRegs;
    d.Ops = m.Ops;
    d.Freq = m.FreqConf;
    out.push_back(std::move(d));
  }
  return out;
}

// Keeps Home Assistant's picture of the box as the record has it: every
// entity announced again on a new connection and whenever it changes, and
// an entity gone (a drive off the list, a model with fewer values) cleared
// by an empty retained message, whether it was announced in this run or an
// earlier one.
class Announcements {
 public:
  void update(MqttBridge::Shared& sh, bool fresh, std::vector<std::string> found) {
    if (fresh) sent_.clear();
    const std::map<std::string, std::string> want =
        discoveryMessages(*sh.discovery, discoveredDrives(*sh.cfg, *sh.settings, sh.discovery->Host));
    for (auto it = sent_.begin(); it != sent_.end();) {
      if (want.contains(it->first)) {
        ++it;
        continue;
      }
      sh.send({it->first, "", 1, true});
      it = sent_.erase(it);
    }
    for (const std::string& topic : found) {
      if (!want.contains(topic)) sh.send({topic, "", 1, true});
    }
    for (const auto& [topic, payload] : want) {
      auto [it, added] = sent_.try_emplace(topic, payload);
      if (!added && it->second == payload) continue;
      it->second = payload;
      sh.send({topic, payload, 1, true});
    }
  }

 private:
  std::map<std::string, std::string> sent_;  // topic -> payload, in this connection
};

// What went out last on a state topic, and when it was due.
struct Published {
  std::string State;  // without its time
  Clock::time_point Due;
};

// Each drive of the record's list by name, as the poller last found it;
// empty without a list.
std::vector<std::pair<std::string, DriveState>> lineStates(Config& c) {
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    if (!c.Drives || c.Drives->empty()) return {};
  }
  std::vector<std::pair<std::string, DriveState>> out;
  for (const std::shared_ptr<Drive>& d : stationOf(c).drives()) out.emplace_back(d->name(), polledState(c, *d));
  return out;
}

// The drive task: commands first, then the state when it is due.
void runDrive(MqttBridge::Shared& sh) {
  using std::chrono::milliseconds;
  const MqttSettings& s = *sh.settings;
  // However long the interval, a change is seen within a second: the drive
  // is read a whole number of times per interval, so that the state due at
  // the end of an interval is read then and not a period later.
  const auto readsPerInterval = (s.Interval + kStateMaxAge - milliseconds(1)) / kStateMaxAge;
  const milliseconds period = s.Interval / readsPerInterval;
  const WriteOrigin origin{"mqtt", "", s.Broker.hostPort()};
  // Readings keep their pace: each is due a period after the last one was
  // due, not a period after it ended, or every reading would come late by
  // the time the line takes.
  Clock::time_point nextRead = Clock::now(), lastRead;
  // What went out last on each state topic and when its reading was due.
  // The first state of every connection goes out as it comes up, whatever
  // this says.
  std::map<std::string, Published> last;
  std::deque<Clock::time_point> published;  // when the last states went out
  Announcements announcements;
  while (true) {
    std::deque<Incoming> work;
    std::vector<std::string> found;
    bool up, republish;
    {
      std::unique_lock<std::mutex> lock(sh.mu);
      sh.driveWake.wait_until(lock, nextRead, [&sh] {
        return sh.stopping || !sh.commands.empty() || (sh.republish && sh.brokerUp) ||
               !sh.foundAnnouncements.empty();
      });
      if (sh.stopping) return;
      work.swap(sh.commands);
      found.swap(sh.foundAnnouncements);
      up = sh.brokerUp;
      republish = sh.republish && up;
      if (republish) sh.republish = false;
    }
    // Whichever reaches Home Assistant first, the state is retained: a new
    // entity finds it when it subscribes.
    if (sh.discovery && up && (republish || !found.empty() || Clock::now() >= nextRead)) {
      announcements.update(sh, republish, std::move(found));
    }
    runCommands(sh, work, origin);
    const Clock::time_point now = Clock::now();
    if (now < nextRead && !republish) continue;
    Clock::time_point due = nextRead;
    // A line slower than the period (or a new connection) starts the pace
    // afresh: the readings then follow one another.
    if (republish || now - nextRead >= period) due = now;
    nextRead = due + period;
    if (!up) {  // nobody to tell: the bus is left alone
      published.clear();
      continue;
    }
    // With a list of drives each has its state under its name, as the
    // poller found it; else any reading newer than our last one will do:
    // one made for the metrics meanwhile saves the line a reading.
    std::vector<std::pair<std::string, DriveState>> states = lineStates(*sh.cfg);
    if (states.empty()) {
      const auto sinceLast = std::chrono::duration_cast<milliseconds>(Clock::now() - lastRead);
      states.emplace_back(sh.topic("state"), driveState(*sh.cfg, std::min(sinceLast, period)));
    } else {
      for (auto& [topic, state] : states) topic = sh.settings->Topic + "/" + topic + "/state";
    }
    lastRead = Clock::now();
    bool any = false;
    for (const auto& [topic, state] : states) {
      Json j = stateJson(state);
      std::string text = jsonEncode(j);
      // A topic not published yet counts its interval from the first reading.
      Published& was = last.try_emplace(topic, Published{"", due - s.Interval}).first->second;
      // Due times are whole periods apart; half a period spares the rounding.
      const bool intervalOver = due - was.Due + period / 2 >= s.Interval;
      if (!republish && text == was.State && !intervalOver) continue;
      was = Published{std::move(text), due};
      j["time"] = rfc3339Local(state.At);
      sh.setState({topic, jsonEncode(j), 1, true});
      any = true;
    }
    if (any) {
      published.push_back(Clock::now());
      if (published.size() > kPeriodReadings + 1) published.pop_front();
    }
    std::lock_guard<std::mutex> lock(sh.mu);
    sh.status.StateRead = std::chrono::duration_cast<milliseconds>(states.front().second.Took);
    if (published.size() >= 2) {
      sh.status.StatePeriod =
          std::chrono::duration_cast<milliseconds>((published.back() - published.front()) /
                                                  static_cast<long>(published.size() - 1));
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
  const auto ms = [](const std::optional<std::chrono::milliseconds>& d) {
    return d ? Json(d->count()) : Json(nullptr);
  };
  j["interval_ms"] = s.Interval.count();
  j["state_read_ms"] = ms(s.StateRead);
  j["state_period_ms"] = ms(s.StatePeriod);
  j["discovery"] = s.Discovery.empty() ? Json(nullptr) : Json(s.Discovery);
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
  sh.status.Interval = sh.settings->Interval;
  if (!sh.settings->DiscoveryPrefix.empty()) {
    sh.discovery = DiscoveryBox{sh.settings->DiscoveryPrefix, sh.settings->Topic, host, Version, sh.settings->Commands};
    sh.status.Discovery = sh.settings->DiscoveryPrefix;
  }
}

MqttBridge::~MqttBridge() { stop(); }

void MqttBridge::start() {
  Shared& sh = *shared_;
  if (!sh.settings || network_.joinable()) return;
  initLibrary();
  {
    std::lock_guard<std::mutex> lock(sh.cfg->Mu);
    sh.audit = sh.cfg->Audit;
    sh.faults = sh.cfg->Faults;
  }
  if (sh.audit) {
    // Holds the shared part only: a record written after the stop finds
    // nobody to send it and is simply queued.
    std::shared_ptr<Shared> keep = shared_;
    sh.audit->onRecorded([keep](const AuditRecord& r) {
      keep->send({keep->topic("audit"), jsonEncode(auditJson(r)), 1, false});
    });
  }
  if (sh.faults) {
    // Not retained: a fault is an event, and a subscriber that comes later
    // reads the history.
    std::shared_ptr<Shared> keep = shared_;
    sh.faults->onSaved([keep](const HistoryEntry& e, const Json& record) {
      keep->send({keep->settings->Topic + "/" + e.Drive + "/fault", jsonEncode(record), 1, false});
    });
  }
  network_ = task(shared_, &Shared::networkDone, [](Shared& s) { Session(s).run(); });
  drive_ = task(shared_, &Shared::driveDone, [](Shared& s) { runDrive(s); });
}

void MqttBridge::stop(std::chrono::milliseconds grace) {
  Shared& sh = *shared_;
  if (!network_.joinable() && !drive_.joinable()) return;
  if (sh.audit) sh.audit->onRecorded({});
  if (sh.faults) sh.faults->onSaved({});
  const Clock::time_point deadline = Clock::now() + grace;
  {
    std::lock_guard<std::mutex> lock(sh.mu);
    sh.stopping = true;
    // The network task gives the broker part of the time, so that the wait
    // below ends in time even when the broker does not answer.
    sh.stopDeadline = Clock::now() + grace / 2;
  }
  sh.driveWake.notify_all();
  sh.wakeNetwork();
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
    logPrint("MQTT: брокер " + s.Broker + ", тема " + s.Topic + (s.Commands ? ", команды принимаются" : "") +
             (s.Discovery.empty() ? "" : ", объявления для Home Assistant в " + s.Discovery));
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
