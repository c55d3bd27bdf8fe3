// The HTTP server of the control panel.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "web/connections.h"
#include "web/sign_in.h"

struct Config;

class WebServer {
 public:
  // The cap on connections comes from the record (Web.MaxConnections) when
  // the server binds; the other limits as given.
  explicit WebServer(Config* c, const ConnectionLimits& limits = {}, const BrakeLimits& brake = {});
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // A route of no handler of the panel's, for measurements: a pattern and its
  // handler, taking request and response.
  using ExtraRoute = std::pair<std::string, std::function<void(const void*, void*)>>;

  // Registers the routes (and any extra ones, before them) and binds
  // `address` ("host:port"; port 0 picks a free one). Fails with the listen
  // error.
  Error bind(const std::string& address, std::vector<ExtraRoute> extra = {});
  int port() const { return port_; }
  // The patterns of the routes bound, the extra ones among them.
  const std::vector<std::string>& routes() const { return routes_; }

  // Serves until stop(); false when serving fails.
  bool serve();

  // Serves on a thread of its own until stop().
  void start();
  void stop();

 private:
  Config* cfg_;
  ConnectionLimits limits_;
  BrakeLimits brake_;
  std::vector<std::string> routes_;
  std::unique_ptr<LimitedServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// Serves the panel on Web.Address until the process ends; a listen failure is
// a fatal entry. Returns once the server is listening.
void runWebServer(Config* c);
