// How the server holds connections: deadlines for slow senders, sleeping
// idle connections, the cap on their number and the body limits, seen from
// raw sockets on loopback.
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
