// Real parts a fleet talks to, as the tests run them: a Mosquitto broker of
// Debian's package as a child process on a free loopback port, and an MQTT
// client that keeps every message it gets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_dir.h"

struct mosquitto;

// A loopback TCP port that nothing listens on (at the moment of asking).
int freeLoopbackPort();

// Waits until something accepts TCP connections on the loopback port.
bool waitForListener(int port, std::chrono::milliseconds timeout);

class Broker {
 public:
  // Starts mosquitto listening on 127.0.0.1 with these extra lines of
  // configuration (a password file, a TLS listener, ...).
  explicit Broker(std::string extraConfig = "");
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  int port() const { return port_; }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
  bool listening() const { return listening_; }
  const TempDir& dir() const { return dir_; }

  // Ends the broker, and starts it again on the same port.
  void stop();
  void start();
  // Freezes the broker as a hung one is (SIGSTOP), and lets it go on.
  void freeze();
  void thaw();

 private:
  TempDir dir_;
  std::string config_;
  int port_ = 0;
  bool listening_ = false;
  std::unique_ptr<Subprocess> process_;
};

class MqttClient {
 public:
  struct Message {
    std::string Topic;
    std::string Payload;
    bool Retain = false;
    std::chrono::steady_clock::time_point At;  // when it arrived
  };

  // Connects to the broker on the loopback port and subscribes to the
  // topic filter, returning once the broker has confirmed both.
  MqttClient(int port, const std::string& filter);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  bool ready() const { return ready_; }

  // The first message received (since the start) that `match` accepts;
  // none after the time-out.
  std::optional<Message> waitFor(const std::function<bool(const Message&)>& match,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::optional<Message> waitForTopic(const std::string& topic, const std::string& payload = "",
                                      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::vector<Message> messages();

  // Publishes with QoS 1 and returns once the broker has acknowledged it.
  bool publish(const std::string& topic, const std::string& payload, bool retain = false);

 private:
  static void onConnect(mosquitto*, void* self, int rc);
  static void onSubscribe(mosquitto*, void* self, int, int, const int*);
  static void onPublish(mosquitto*, void* self, int mid);
  static void onMessage(mosquitto*, void* self, const struct mosquitto_message* m);

  mosquitto* m_ = nullptr;
  std::mutex mu_;
  std::condition_variable changed_;
  bool connected_ = false, subscribed_ = false, ready_ = false;
  std::vector<int> acked_;
  std::vector<Message> messages_;
};
