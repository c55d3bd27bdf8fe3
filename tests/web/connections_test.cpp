// How the server holds connections: deadlines for slow senders, sleeping
// idle connections, the cap on their number (and who makes room at it), the
// share of one remote address and the body limits, seen from raw sockets on
// loopback.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "support/raw_client.h"
#include "support/web_fixture.h"

namespace {

using namespace std::chrono_literals;

const std::string kStatusRequest = "GET /status/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

class ConnectionsTest : public WebTest {
 protected:
  void configure(Config& c) override {
    c.Emulate = true;
    c.Web.MaxConnections = maxConnections_;
  }
  int maxConnections_ = kDefaultMaxConnections;
};

long contextSwitches() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

}  // namespace

TEST_F(ConnectionsTest, ATricklingClientIsLetGoButASteadyOneIsServed) {
  limits_.HeaderDeadline = 1s;
  limits_.BodyDeadline = 1s;
  serve();
  const struct {
    std::string name, start, trickle;
  } cases[] = {
      {"headers", "GET /status/ HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X-A: b\r\n"},
      {"body", "POST /setmbconfig/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n{", " "},
  };
  for (const auto& c : cases) {
    RawClient client(server_->port());
    ASSERT_TRUE(client.send(c.start)) << c.name;
    // Each byte comes well within the engine's read time-out; the whole
    // never does. Give up after 150 bytes: a connection held that long is
    // held for good.
    for (int i = 0; i < 150 && !client.closed(); ++i) {
      client.send(c.trickle);
      client.receive(100ms, false);
    }
    EXPECT_TRUE(client.closed()) << c.name;
  }
  EXPECT_EQ(locked([&] { return c_.Mb.Port; }), "/dev/ttyUSB0");

  RawClient steady(server_->port());
  for (const std::string part : {"GET /status/ HTTP/1.1\r\n", "Host: 127.0.0.1\r\n", "\r\n"}) {
    ASSERT_TRUE(steady.send(part));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(statusOf(steady.receive(20s)), 200);
}

TEST_F(ConnectionsTest, HeadersBeyondAnyBrowsersAreRefused) {
  serve();
  RawClient client(server_->port());
  std::string headers = "GET /status/ HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // The engine bounds each line, not their number.
  while (headers.size() < 65 * 1024) headers += "X-Pad: " + std::string(1000, 'a') + "\r\n";
  client.send(headers + "\r\n");
  EXPECT_EQ(statusOf(client.receive(20s)), 400);
  client.receive(20s, false);
  EXPECT_TRUE(client.closed());
}

TEST_F(ConnectionsTest, IdleKeepAliveConnectionsSleep) {
  serve();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<RawClient>(server_->port()));
    ASSERT_TRUE(idle.back()->send(kStatusRequest));
    ASSERT_EQ(statusOf(idle.back()->receive(20s)), 200);
  }
  // A connection that looked for its next request every 10 ms would switch
  // a hundred times a second.
  const long before = contextSwitches();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(contextSwitches() - before, 100);
  for (const auto& c : idle) {
    ASSERT_TRUE(c->send(kStatusRequest));
    EXPECT_EQ(statusOf(c->receive(20s)), 200);
  }
}

TEST_F(ConnectionsTest, ConnectionsBeyondTheCapWaitAndIdleOnesMakeRoom) {
  maxConnections_ = 2;
  limits_.SlowHeaderGrace = 60s;  // the requests under way here are never let go
  serve();
  // One request alone first: the engine sets up tables of its own on first
  // use, where the thread sanitizer cannot see that setup guarded.
  ASSERT_EQ(get("/status/")->status, 200);
  RawClient first(server_->port()), second(server_->port());
  ASSERT_TRUE(first.send("GET /status/ HTTP/1.1\r\n"));
  ASSERT_TRUE(second.send("GET /status/ HTTP/1.1\r\n"));
  // Both places taken by requests under way: the third waits.
  RawClient third(server_->port());
  ASSERT_TRUE(third.connected());
  ASSERT_TRUE(third.send(kStatusRequest));
  EXPECT_EQ(third.receive(500ms), "");

  // The first request ends; its connection, idle now, makes room.
  ASSERT_TRUE(first.send("Host: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(statusOf(first.receive(20s)), 200);
  EXPECT_EQ(statusOf(third.receive(20s)), 200);
  first.receive(20s, false);
  EXPECT_TRUE(first.closed());
  ASSERT_TRUE(second.send("Host: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(statusOf(second.receive(20s)), 200);
}

TEST_F(ConnectionsTest, BodiesBeyondTheirRoutesLimitAreRefused) {
  serve();
  // Exactly 64 KiB of JSON is taken.
  std::string json = R"({"port":"/dev/ttyS7","pad":")";
  json += std::string(64 * 1024 - json.size() - 2, 'x') + "\"}";
  EXPECT_EQ(post("/setmbconfig/", json)->status, 200);
  EXPECT_EQ(locked([&] { return c_.Mb.Port; }), "/dev/ttyS7");

  // One byte more is refused before it is read, and the connection goes on
  // with the next request.
  RawClient client(server_->port());
  const std::string big = R"({"port":"/dev/ttyS8","pad":")" + std::string(64 * 1024, 'x') + "\"}";
  ASSERT_TRUE(client.send("POST /setmbconfig/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(big.size()) + "\r\n\r\n" + big + kStatusRequest));
  EXPECT_EQ(statusOf(client.receive(20s)), 413);
  EXPECT_EQ(statusOf(client.receive(20s)), 200);
  // A client that closes after its request gets the answer all the same.
  auto refused = post("/setmbconfig/", big);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(locked([&] { return c_.Mb.Port; }), "/dev/ttyS7");

  // A register-table file may be larger; a body of undeclared length is
  // held to the same limits.
  EXPECT_EQ(post("/importp/", "Code;Address;Value\n" + std::string(1024 * 1024, '\n'))->body, "ok");
  const auto chunked = [&](const std::string& path, std::size_t size) {
    return client_->Post(path.c_str(), [size](std::size_t offset, httplib::DataSink& sink) {
      const std::string part(std::min<std::size_t>(65536, size - offset), ' ');
      sink.write(part.data(), part.size());
      if (offset + part.size() >= size) sink.done();
      return true;
    }, "application/json");
  };
  auto r = chunked("/setmbconfig/", 32 * 1024);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.rfind("json: ", 0), 0u) << r->body;
  r = chunked("/setmbconfig/", 128 * 1024);
  EXPECT_TRUE(!r || r->status != 200);
  r = chunked("/importp/", 9 * 1024 * 1024);
  EXPECT_TRUE(!r || r->status != 200);
  EXPECT_EQ(statusOf([&] {
              RawClient after(server_->port());
              after.send(kStatusRequest);
              return after.receive(20s);
            }()),
            200);
}

TEST_F(ConnectionsTest, AtTheCapSlowHeadersAreLetGoBeforeIdleConnections) {
  maxConnections_ = 3;
  limits_.SlowHeaderGrace = 300ms;
  limits_.HeaderDeadline = 60s;  // beyond the test: only the cap's rule lets a header go
  serve();
  // A connection idle after its request (alone first: the engine sets up
  // tables of its own on first use), one that has begun its header and one
  // that has sent nothing: all three places taken.
  RawClient idle(server_->port());
  ASSERT_TRUE(idle.send(kStatusRequest));
  ASSERT_EQ(statusOf(idle.receive(20s)), 200);
  RawClient begun(server_->port());
  ASSERT_TRUE(begun.send("GET /status/ HTTP/1.1\r\n"));
  RawClient silent(server_->port());
  ASSERT_TRUE(silent.connected());
  std::this_thread::sleep_for(2 * limits_.SlowHeaderGrace);

  // The operator comes: the oldest header past its grace makes room.
  RawClient operatorClient(server_->port());
  ASSERT_TRUE(operatorClient.send(kStatusRequest));
  EXPECT_EQ(statusOf(operatorClient.receive(20s)), 200);
  begun.receive(5s, false);
  EXPECT_TRUE(begun.closed());
  // The others are served as ever.
  ASSERT_TRUE(idle.send(kStatusRequest));
  EXPECT_EQ(statusOf(idle.receive(20s)), 200);
  ASSERT_TRUE(silent.send(kStatusRequest));
  EXPECT_EQ(statusOf(silent.receive(20s)), 200);
}

TEST_F(ConnectionsTest, OneRemoteAddressHoldsAtMost32Connections) {
  serve();
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 32; ++i) {
    held.push_back(std::make_unique<RawClient>(server_->port(), "127.0.0.3"));
    ASSERT_TRUE(held.back()->send(kStatusRequest)) << i;
    ASSERT_EQ(statusOf(held.back()->receive(20s)), 200) << i;
  }
  // One more from there is closed unanswered; another address is served.
  RawClient over(server_->port(), "127.0.0.3");
  ASSERT_TRUE(over.connected());
  over.send(kStatusRequest);
  EXPECT_EQ(over.receive(20s), "");
  EXPECT_TRUE(over.closed());
  RawClient other(server_->port(), "127.0.0.4");
  ASSERT_TRUE(other.send(kStatusRequest));
  EXPECT_EQ(statusOf(other.receive(20s)), 200);
  EXPECT_NE(log_.text().find("веб-сервер: с адреса 127.0.0.3 открыто предельное число соединений (32), новые закрываются"),
            std::string::npos)
      << log_.text();

  // One of them ends: the address has a place again once the server has
  // seen it go.
  held.pop_back();
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    RawClient again(server_->port(), "127.0.0.3");
    again.send(kStatusRequest);
    status = statusOf(again.receive(20s));
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}
