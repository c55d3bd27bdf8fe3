// How the web server holds its connections. The HTTP engine parses requests
// and writes answers; this file accepts the connections and decides how many
// are served and how long each may take:
//   - at most MaxConnections are served at once, and at most MaxPerAddress
//     for one remote address (beyond, a new one is closed at once);
//   - further ones wait in the listen queue, and while one waits,
//     connections are let go to make room for it: first those that have not
//     sent a whole request header within SlowHeaderGrace (their oldest
//     first), then idle keep-alive ones; without that, clients trickling
//     their headers hold every place until their deadline and the operator
//     waits behind them;
//   - between requests a connection sleeps until the client sends, the
//     server stops or room is wanted (the engine's own wait woke every 10 ms,
//     which 2,000 idle connections turned into two busy cores);
//   - a request's line and headers must arrive within HeaderDeadline, its
//     body within BodyDeadline, each as a whole: a client that trickles a
//     byte now and then is let go instead of being held for ever.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <httplib.h>
#include <openssl/ssl.h>

struct ConnectionLimits {
  int MaxConnections = 256;
  int MaxPerAddress = 32;
  std::chrono::milliseconds SlowHeaderGrace = std::chrono::seconds(2);
  std::chrono::milliseconds HeaderDeadline = std::chrono::seconds(10);
  std::chrono::milliseconds BodyDeadline = std::chrono::seconds(60);
  std::chrono::milliseconds KeepAlive = std::chrono::seconds(120);  // idle between requests
  std::chrono::milliseconds WriteTimeout = std::chrono::seconds(60);  // each write of an answer
};

class ConnectionGate;

// The engine with the connection handling above.
class LimitedServer : public httplib::Server {
 public:
  explicit LimitedServer(const ConnectionLimits& limits);
  ~LimitedServer() override;

  // Serves every connection over TLS with the context, from the handshake
  // on; the handshake must end within HeaderDeadline. REQUIRES: before
  // serve().
  void useTls(std::shared_ptr<SSL_CTX> context) { tls_ = std::move(context); }

  // Lets the connections beyond the cap wait in a listen queue of the
  // system's largest length instead of the engine's five. REQUIRES: bound.
  void lengthenListenQueue();

  // Accepts and serves connections, each on a thread of its own, until
  // shutDown(); false when accepting fails. In place of the engine's
  // listen_after_bind(), whose loop hands a connection over before anyone
  // can see where it comes from. REQUIRES: bound.
  bool serve();

  // Stops accepting and ends the idle connections at once; a handler that
  // runs finishes, and its answer is not sent. Returns before the serving
  // thread does, which returns once every connection has ended.
  void shutDown();

 private:
  // One connection's requests, one after the other, then the close.
  void serveConnection(int fd);

  const ConnectionLimits limits_;
  std::shared_ptr<ConnectionGate> gate_;
  std::shared_ptr<SSL_CTX> tls_;
};

// ---- asked by the checks that run before a request's body is read, on the
// thread that serves the request ----

// Reads no more than `max` bytes of the current request's body when its
// length is not declared (chunked, or up to the end of the connection): the
// read fails beyond.
void limitUndeclaredBody(std::size_t max);

// The current request's body of `length` bytes is answered without being
// read: it is read and dropped after the answer, so that the next request on
// the connection starts where it should.
void skipBodyAfterAnswer(std::size_t length);
