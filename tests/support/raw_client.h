// A TCP connection to a loopback port that sends bytes exactly as given and
// reads what comes back, for requests no HTTP client library would send
// (absolute-form targets, repeated fields, bytes trickled one at a time).
#pragma once

#include <chrono>
#include <string>

class RawClient {
 public:
  // Connects from `from`, an address of the loopback network (127.0.0.1 by
  // default), so that one test can be many remote addresses.
  explicit RawClient(int port, const std::string& from = "127.0.0.1");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  // False once the server has closed the connection.
  bool send(const std::string& bytes);

  // Reads what arrives within `wait`: everything up to the end of one answer
  // (headers and a body of its Content-Length) when untilAnswer, otherwise
  // whatever comes. Sets closed() when the server closed the connection.
  std::string receive(std::chrono::milliseconds wait, bool untilAnswer = true);

  // Reads until `n` bytes have come, the server closed the connection or
  // `wait` passed, whichever is first; bytes past `n` are kept for the next
  // read.
  std::string receiveBytes(std::size_t n, std::chrono::milliseconds wait);

  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string pending_;  // bytes read past the last answer
};

// The status code of an answer's first line, or 0.
int statusOf(const std::string& answer);
