// The HTTP server of the control panel.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

struct Config;

namespace httplib {
class Server;
}

class WebServer {
 public:
  explicit WebServer(Config* c);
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

  // Serves until stop(); false when serving fails.
  bool serve();

  // Serves on a thread of its own until stop().
  void start();
  void stop();

 private:
  Config* cfg_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// Serves the panel on Web.Address until the process ends; a listen failure is
// a fatal entry. Returns once the server is listening.
void runWebServer(Config* c);
