// The Modbus TCP gateway: SCADA systems and PLCs share the line with the
// program. Each request names a drive of the line by its unit ID and goes
// on the line as one transaction, queued with the interactive reads (behind
// the panel's writes and commands, before table reads and polls); writes go
// through the one write path. Modbus TCP has no authentication: the allow
// list is checked before a byte is read from a connection.
//
// One task owns the sockets: it accepts, reads and checks frames and lets
// go of clients out of step or silent. Each client has a task of its own
// that hands its requests, in order, to the carrier task and sends back the
// answers. The carrier alone takes requests to the line, first come first
// served, so one request of the gateway at a time waits for the line and no
// lock but the line's is held across a transaction. With a waiter for each
// client, a dozen busy clients would each soon be passed over often enough
// to go before the panel's writes (base/priority_lock.h); as one waiter the
// gateway stays behind them, and no client starves another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "gateway/gateway_status.h"
#include "gateway/networks.h"

class ModbusGateway {
 public:
  // How long a client may stay: silent (no request, none unanswered), or in
  // the middle of a frame; and how long an answer may wait for a client
  // that reads none.
  struct Limits {
    std::chrono::milliseconds Idle{60000};
    std::chrono::milliseconds Partial{10000};
  };
  // Requests read from one client ahead of their answers; beyond them the
  // client's bytes wait in its socket.
  static constexpr std::size_t kMostInFlight = 16;

  // REQUIRES: the record outlives the gateway.
  ModbusGateway(Config& c, GatewayConfig settings, Limits limits);
  ModbusGateway(Config& c, GatewayConfig settings) : ModbusGateway(c, std::move(settings), Limits{}) {}
  // Stops first.
  ~ModbusGateway();
  ModbusGateway(const ModbusGateway&) = delete;
  ModbusGateway& operator=(const ModbusGateway&) = delete;

  // Checks the settings, listens and starts serving. The error (settings
  // that cannot be used, an address that cannot be had) is kept for
  // status() as well.
  Error start();
  // Closes every connection and waits for the requests on the line to end.
  void stop();

  GatewayStatus status() const;

  struct Client;
  struct Request {
    std::uint16_t Transaction = 0;
    std::uint8_t Unit = 0;
    std::vector<std::uint8_t> Pdu;
  };

 private:
  using Clock = std::chrono::steady_clock;

  void run();
  void serve(const std::shared_ptr<Client>& client);
  // The carrier task: takes the waiting requests to the line one by one.
  void carry();
  void accept(int listener);
  // Reads what the client sent and takes the whole frames in it.
  void receive(const std::shared_ptr<Client>& client);
  // Takes whole frames from the bytes received while the client has room
  // for requests; lets it go when they are out of step.
  void takeFrames(const std::shared_ptr<Client>& client);
  // Lets the client go: its task ends after the request on the line.
  void letGo(const std::shared_ptr<Client>& client);
  // One log line for each address and kind of refusal.
  void logOnce(const std::string& host, const std::string& kind, const std::string& line);
  void wake();

  Config& c_;
  const GatewayConfig settings_;
  const Limits limits_;
  std::vector<Network> allow_;
  std::size_t maxClients_ = kDefaultGatewayClients;
  std::vector<int> listeners_;
  int wake_[2] = {-1, -1};
  std::thread loop_;
  std::thread carrier_;

  mutable std::mutex mu_;  // a leaf lock: never held across a transaction or a send
  bool stopping_ = false;
  // The requests handed to the carrier, in the order they came, and whose.
  std::deque<std::pair<std::shared_ptr<Client>, Request>> line_;
  std::condition_variable lineWake_;
  bool carrierStopping_ = false;  // set once no client task is left to answer
  std::string error_;
  std::vector<std::shared_ptr<Client>> clients_;  // connected and closing
  std::uint64_t requests_ = 0;
  std::map<int, std::uint64_t> exceptions_;

  std::set<std::pair<std::string, std::string>> logged_;  // the socket task's alone
};

// From the run sequence: starts the gateway the record's "gateway" member
// configures, none while its "listen" is empty; what keeps it from listening
// is logged. The gateway is kept in the record for "/gateway/" and
// "/metrics".
void startGateway(Config& c);

// At shutdown, before the line is closed: stops the record's gateway, if
// one runs.
void stopGateway(Config& c);
