// The MQTT link in figures of one run, against Debian's Mosquitto and the
// program on the simulated H700, all on loopback:
//   - how long after a write's answer its audit record reaches TOPIC/audit
//     (target under 10 ms);
//   - how often the state goes out at "interval_ms" 1000, and at 100 on a
//     line at a real 9600 bit/s pace (target: every interval, or with every
//     reading when a reading takes longer).
//
//   torvenix-bench-mqtt
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/json.h"
#include "support/broker.h"
#include "support/simulator.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kTopic = "bench/box";

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The program serving on a free port, its link set to the broker.
class Program {
 public:
  Program(const Broker& broker, const std::string& device, int intervalMs) {
    std::filesystem::create_symlink(TORVENIX_BINARY, dir_.file("torvenix"));
    port_ = freeLoopbackPort();
    Json config = Json::object();
    config["web"] = {{"address", "127.0.0.1:" + std::to_string(port_)}};
    config["mqtt"] = {{"url", broker.url()}, {"topic", kTopic}, {"interval_ms", intervalMs}};
    dir_.write("config.json", config.dump());
    process_ = std::make_unique<Subprocess>(ProcessSpec{
        {dir_.file("torvenix"), "-browser=false", "-type", "H700", "-serialport", device}, elsewhere_.path(),
        {{"EXTDATA", std::nullopt}}});
    ready_ = process_->waitForStdout("для завершения работы программы нажмите", 30s);
    web_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    web_->set_read_timeout(30, 0);
  }
  ~Program() {
    process_->signal(SIGTERM);
    process_->wait(30s);
  }

  bool ready() const { return ready_; }
  httplib::Client& web() { return *web_; }

 private:
  TempDir dir_, elsewhere_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<Subprocess> process_;
  std::unique_ptr<httplib::Client> web_;
};

// Index of the first message at or after `from` that `match` accepts, or -1.
template <class Match>
int findFrom(const std::vector<MqttClient::Message>& all, std::size_t from, Match match) {
  for (std::size_t i = from; i < all.size(); ++i) {
    if (match(all[i])) return static_cast<int>(i);
  }
  return -1;
}

void auditFigure(const Broker& broker, const Simulator& drive) {
  MqttClient watcher(broker.port(), kTopic + "/#");
  Program program(broker, drive.device(), 1000);
  if (!watcher.ready() || !program.ready() || !watcher.waitForTopic(kTopic + "/availability", "online")) {
    std::printf("audit record after a write: the program or the broker did not start\n");
    return;
  }
  std::vector<double> latencies;
  for (int i = 0; i < 40; ++i) {
    const std::size_t seen = watcher.messages().size();
    // P0.10 of the H700 (address 10) between 60.00 and 59.99 Hz.
    const std::string body = R"({"address":10,"value":)" + std::to_string(6000 - i % 2) + "}";
    auto r = program.web().Post("/writereg/", body, "application/json");
    const Clock::time_point answered = Clock::now();
    if (!r || r->body != "ok") {
      std::printf("audit record after a write: the write failed: %s\n", r ? r->body.c_str() : "no answer");
      return;
    }
    std::optional<MqttClient::Message> record;
    const auto deadline = Clock::now() + 10s;
    while (!record && Clock::now() < deadline) {
      const std::vector<MqttClient::Message> all = watcher.messages();
      const int at = findFrom(all, seen, [](const MqttClient::Message& m) { return m.Topic == kTopic + "/audit"; });
      if (at >= 0) {
        record = all[static_cast<std::size_t>(at)];
      } else {
        std::this_thread::sleep_for(200us);
      }
    }
    if (!record) {
      std::printf("audit record after a write: none came within 10 s\n");
      return;
    }
    // A record may come before the answer has been read here: no wait then.
    latencies.push_back(std::max(0.0, msBetween(answered, record->At)));
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf("audit record on %s/audit after the write's answer, %zu writes: median %.1f ms, 90 %% %.1f ms, "
              "slowest %.1f ms (target < 10 ms)\n",
              kTopic.c_str(), latencies.size(), latencies[latencies.size() / 2],
              latencies[latencies.size() * 9 / 10], latencies.back());
}

void stateFigure(const Broker& broker, const Simulator& drive, int intervalMs, const char* line) {
  MqttClient watcher(broker.port(), kTopic + "/state");
  Program program(broker, drive.device(), intervalMs);
  if (!watcher.ready() || !program.ready()) {
    std::printf("state at interval_ms %d: the program or the broker did not start\n", intervalMs);
    return;
  }
  // Twelve seconds' worth, from the second live message on (the first goes
  // out as the link comes up; retained ones are from before).
  const std::size_t wanted = static_cast<std::size_t>(std::max(6, 12000 / std::max(intervalMs, 100)));
  std::vector<Clock::time_point> at;
  const auto deadline = Clock::now() + 60s;
  while (at.size() < wanted + 1 && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    at.clear();
    for (const MqttClient::Message& m : watcher.messages()) {
      if (!m.Retain) at.push_back(m.At);
    }
  }
  if (at.size() < 3) {
    std::printf("state at interval_ms %d: %zu messages in 60 s\n", intervalMs, at.size());
    return;
  }
  at.erase(at.begin());
  double worst = 0;
  for (std::size_t i = 1; i < at.size(); ++i) worst = std::max(worst, msBetween(at[i - 1], at[i]));
  const double mean = msBetween(at.front(), at.back()) / static_cast<double>(at.size() - 1);
  const Result<Json> link = [&]() -> Result<Json> {
    auto r = program.web().Get("/mqtt/");
    return r ? jsonParse(r->body) : Result<Json>(Error("no answer"));
  }();
  const std::string readMs = link && (*link)["state_read_ms"].is_number()
                                 ? std::to_string((*link)["state_read_ms"].get<long>()) + " ms"
                                 : "?";
  std::printf("state at interval_ms %d, %s: every %.0f ms on average (%.1f a second), longest gap %.0f ms, "
              "a reading takes %s (target: every %d ms, or with every reading when it takes longer)\n",
              intervalMs, line, mean, 1000.0 / mean, worst, readMs.c_str(), intervalMs);
}

}  // namespace

int main() {
  Broker broker;
  Simulator drive({"--model", "H700"});
  Simulator slowLine({"--model", "H700", "--line-speed"});
  if (!broker.listening() || drive.device().empty() || slowLine.device().empty()) {
    std::fprintf(stderr, "the broker or the simulator did not start\n");
    return 1;
  }
  auditFigure(broker, drive);
  stateFigure(broker, drive, 1000, "simulator answering at once");
  stateFigure(broker, slowLine, 100, "9600 bit/s line at its real pace");
  return 0;
}
