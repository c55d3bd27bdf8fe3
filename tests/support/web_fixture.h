// A record with the built-in catalogue and a model selected, served by the
// real web server on a free loopback port, and a real HTTP client for it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "drive/model_select.h"
#include "config/config.h"
#include "support/log_capture.h"
#include "web/server.h"

class WebTest : public testing::Test {
 protected:
  // Serves the record; call after setting it up.
  void serve(const std::string& model = "H700") {
    setDefaultConfig(&c_);
    ASSERT_FALSE(layConfig(c_, *jsonParse(*dataSet.read("config.json"))));
    ASSERT_FALSE(setInverterType(c_, model));
    configure(c_);
    server_ = std::make_unique<WebServer>(&c_, limits_, brake_);
    ASSERT_FALSE(server_->bind("127.0.0.1:0", extra_));
    server_->start();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    client_->set_read_timeout(30, 0);
  }

  // Changes to the record before the server starts.
  virtual void configure(Config&) {}

  void TearDown() override {
    client_.reset();
    if (server_) server_->stop();
  }

  httplib::Result get(const std::string& path, const httplib::Headers& headers = {}) {
    return client_->Get(path.c_str(), headers);
  }
  httplib::Result post(const std::string& path, const std::string& body, const httplib::Headers& headers = {}) {
    return client_->Post(path.c_str(), headers, body, "application/json");
  }
  std::string body(const std::string& path) {
    auto r = get(path);
    return r ? r->body : "(no answer)";
  }
  // Reads or changes the record as a handler would, under its lock.
  template <class F>
  auto locked(F f) {
    std::lock_guard<std::mutex> lock(c_.Mu);
    return f();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  LogCapture log_;
  ConnectionLimits limits_;  // set before serve()
  BrakeLimits brake_;        // set before serve()
  std::vector<WebServer::ExtraRoute> extra_;  // set before serve()
  Config c_;
  std::unique_ptr<WebServer> server_;
  std::unique_ptr<httplib::Client> client_;
};
