// How the web server holds its connections. The HTTP engine parses requests
// and writes answers; this file decides how many connections are served and
// how long each may take:
//   - at most MaxConnections are served at once; further ones wait in the
//     listen queue, and while one waits, idle keep-alive connections are let
//     go to make room for it;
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

struct ConnectionLimits {
  int MaxConnections = 256;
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

  // Lets the connections beyond the cap wait in a listen queue of the
  // system's largest length instead of the engine's five. REQUIRES: bound.
  void lengthenListenQueue();

  // Stops accepting and ends the idle connections at once; a handler that
  // runs finishes, and its answer is not sent. Returns before the serving
  // thread does, which returns once every connection has ended.
  void shutDown();

 private:
  // The engine's own loop over one connection's requests, replaced.
  bool process_and_close_socket(socket_t sock) override;

  const ConnectionLimits limits_;
  std::shared_ptr<ConnectionGate> gate_;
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
