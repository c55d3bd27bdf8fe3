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
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include <httplib.h>

struct ConnectionLimits {
  int MaxConnections = 256;
  std::chrono::milliseconds HeaderDeadline = std::chrono::seconds(10);
  std::chrono::milliseconds BodyDeadline = std::chrono::seconds(60);
  std::chrono::milliseconds KeepAlive = std::chrono::seconds(120);  // idle between requests
  std::chrono::milliseconds WriteTimeout = std::chrono::seconds(60);  // each write of an answer
};

// The count of connections being served, and the two signals that reach
// every idle one: the server stops, or a connection waits for room.
class ConnectionGate {
 public:
  explicit ConnectionGate(int maxConnections);
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // Takes a place for one more connection; while none is free, asks an idle
  // connection to make room and waits. Returns at once after stop().
  void enter();
  void leave();
  // Wakes every connection that waits, for good.
  void stop();
  // Waits until every connection has left.
  void waitUntilEmpty();

  // Readable once stop() was called.
  int stopFd() const { return stopFd_; }
  // Readable while a connection waits for room.
  int roomFd() const { return roomFd_; }
  // True when the caller, an idle connection, is the one to make room.
  bool takeRoomRequest() const;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  const int max_;
  int inside_ = 0;
  bool stopped_ = false;
  int stopFd_;
  int roomFd_;  // an eventfd counting the requests for room not yet met
};

// The engine with the connection handling above.
class LimitedServer : public httplib::Server {
 public:
  explicit LimitedServer(const ConnectionLimits& limits);

  // Lets the connections beyond the cap wait in a listen queue of the
  // system's largest length instead of the engine's five. REQUIRES: bound.
  void lengthenListenQueue();

  // Stops accepting and ends the idle connections at once; handlers that
  // run finish, but their answers are not waited for.
  void shutDown();

 private:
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
