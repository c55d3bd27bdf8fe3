/*
 * Runs a mosquitto broker as a child process and talks to it through libmosquitto. Broker writes a
 * configuration into its own temporary directory each time start() runs, using the port fixed in
 * the constructor. MqttClient runs the library's network thread, whose static callbacks get the
 * client back as self, record state under mu_ and notify changed_. The constructor, waitFor and
 * publish each block on changed_ until that state shows what they wait for.
 */
#include "support/broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mosquitto.h>

#include <algorithm>
#include <thread>

// Binding to port 0 on the loopback address lets the kernel choose a port, which getsockname reads
// back before the socket is closed.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool waitForListener(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each try uses a fresh socket, and tries come every 20 ms until one connect succeeds or the
  // deadline passes.
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Broker::Broker(std::string extraConfig) : config_(std::move(extraConfig)) {
  port_ = freeLoopbackPort();
  start();
}

Broker::~Broker() { stop(); }

// allow_anonymous true is added only when the extra configuration does not mention
// allow_anonymous, so a test can set it itself. With persistence false, a restarted broker begins
// without stored state. listening_ only records whether the port took connections within 10
// seconds; nothing here fails when it did not.
void Broker::start() {
  dir_.write("mosquitto.conf", "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                                   (config_.find("allow_anonymous") == std::string::npos ? "allow_anonymous true\n" : "") +
                                   "persistence false\nlog_dest file " + dir_.file("mosquitto.log") +
                                   "\nlog_type all\n" + config_ + "\n");
  process_ = std::make_unique<Subprocess>(
      ProcessSpec{{"/usr/sbin/mosquitto", "-c", dir_.file("mosquitto.conf")}, dir_.path(), {}});
  listening_ = waitForListener(port_, std::chrono::seconds(10));
}

void Broker::stop() {
  // Does nothing when no broker runs, so the destructor after an explicit stop() is harmless.
  if (!process_) return;
  process_->signal(SIGTERM);
  process_->wait(std::chrono::seconds(10));
  process_.reset();
  listening_ = false;
}

void Broker::freeze() {
  if (process_) process_->signal(SIGSTOP);
}

void Broker::thaw() {
  if (process_) process_->signal(SIGCONT);
}

MqttClient::MqttClient(int port, const std::string& filter) {
  static std::once_flag once;
  // The library is set up once per process however many clients are made. The client pointer given
  // to mosquitto_new is what each callback receives as self.
  std::call_once(once, [] { mosquitto_lib_init(); });
  m_ = mosquitto_new(nullptr, true, this);
  mosquitto_connect_callback_set(m_, onConnect);
  mosquitto_subscribe_callback_set(m_, onSubscribe);
  mosquitto_publish_callback_set(m_, onPublish);
  mosquitto_message_callback_set(m_, onMessage);
  // On a failed connect, or when no acknowledgement comes within 10 seconds, the constructor
  // returns with ready_ still false.
  if (mosquitto_connect(m_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return;
  mosquitto_loop_start(m_);
  std::unique_lock<std::mutex> lock(mu_);
  if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return connected_; })) return;
  // The mutex is released around the subscribe call so that the network thread's callbacks, which
  // take it, are not held up.
  lock.unlock();
  mosquitto_subscribe(m_, nullptr, filter.c_str(), 1);
  lock.lock();
  ready_ = changed_.wait_for(lock, std::chrono::seconds(10), [this] { return subscribed_; });
}

MqttClient::~MqttClient() {
  mosquitto_disconnect(m_);
  mosquitto_loop_stop(m_, false);
  mosquitto_destroy(m_);
}

// rc 0 is an accepted connection; any other value leaves connected_ false, so the constructor's
// wait runs out.
void MqttClient::onConnect(mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  std::lock_guard<std::mutex> lock(c->mu_);
  c->connected_ = rc == 0;
  c->changed_.notify_all();
}

void MqttClient::onSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto* c = static_cast<MqttClient*>(self);
  std::lock_guard<std::mutex> lock(c->mu_);
  c->subscribed_ = true;
  c->changed_.notify_all();
}

void MqttClient::onPublish(mosquitto*, void* self, int mid) {
  auto* c = static_cast<MqttClient*>(self);
  std::lock_guard<std::mutex> lock(c->mu_);
  // Every acknowledged id is kept, so publish() finds its id even when the acknowledgement came
  // before it began waiting.
  c->acked_.push_back(mid);
  c->changed_.notify_all();
}

void MqttClient::onMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* c = static_cast<MqttClient*>(self);
  Message msg;
  msg.At = std::chrono::steady_clock::now();
  msg.Topic = m->topic;
  if (m->payloadlen > 0) msg.Payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
  msg.Retain = m->retain;
  std::lock_guard<std::mutex> lock(c->mu_);
  c->messages_.push_back(std::move(msg));
  c->changed_.notify_all();
}

std::optional<MqttClient::Message> MqttClient::waitFor(const std::function<bool(const Message&)>& match,
                                                       std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<Message> found;
  // Each wake rescans every message kept since the client started, so one that came before the
  // call also matches. The first match in arrival order wins, and a time-out leaves found empty.
  changed_.wait_for(lock, timeout, [&] {
    for (const Message& m : messages_) {
      if (match(m)) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<MqttClient::Message> MqttClient::waitForTopic(const std::string& topic, const std::string& payload,
                                                            std::chrono::milliseconds timeout) {
  // An empty payload argument accepts any payload on the topic.
  return waitFor([&](const Message& m) { return m.Topic == topic && (payload.empty() || m.Payload == payload); },
                 timeout);
}

std::vector<MqttClient::Message> MqttClient::messages() {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_;
}

bool MqttClient::publish(const std::string& topic, const std::string& payload, bool retain) {
  int mid = 0;
  if (mosquitto_publish(m_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain) !=
      MOSQ_ERR_SUCCESS) {
    return false;
  }
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::seconds(10),
                           [&] { return std::find(acked_.begin(), acked_.end(), mid) != acked_.end(); });
}
