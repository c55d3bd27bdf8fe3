/*
 * Talks HTTP over a plain socket and parses nothing beyond where one answer ends. receive and
 * receiveBytes both begin from pending_, the bytes an earlier read got past what it returned, so
 * pipelined answers come out one per call. answerLength is how receive finds that end.
 */
#include "support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

// The length of the first complete answer in `text`, or 0.
std::size_t answerLength(const std::string& text) {
  // Example: headers ending at offset 40 with Content-Length: 2 give 40 + 4 + 2 = 46, which is
  // returned only once 46 bytes are there. An answer without Content-Length counts as having no
  // body, and when both spellings appear the lowercase one wins.
  const std::size_t headersEnd = text.find("\r\n\r\n");
  if (headersEnd == std::string::npos) return 0;
  std::size_t bodyLength = 0;
  const std::string head = text.substr(0, headersEnd);
  for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
    if (const std::size_t at = head.find(name); at != std::string::npos) {
      bodyLength = std::strtoul(head.c_str() + at + std::char_traits<char>::length(name), nullptr, 10);
    }
  }
  const std::size_t total = headersEnd + 4 + bodyLength;
  return text.size() >= total ? total : 0;
}

}  // namespace

RawClient::RawClient(int port, const std::string& from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with an error instead of raising
    // SIGPIPE in the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string RawClient::receive(std::chrono::milliseconds wait, bool untilAnswer) {
  const auto end = std::chrono::steady_clock::now() + wait;
  std::string got = std::move(pending_);
  pending_.clear();
  while (!closed_) {
    if (untilAnswer && answerLength(got) > 0) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    // A time-out or an interrupted poll goes round again, and the recomputed time left then ends
    // the loop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (untilAnswer) {
    if (const std::size_t n = answerLength(got); n > 0) {
      pending_ = got.substr(n);
      got.resize(n);
    }
  }
  return got;
}

std::string RawClient::receiveBytes(std::size_t n, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  std::string got = std::move(pending_);
  pending_.clear();
  while (!closed_ && got.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) {
      closed_ = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(r));
  }
  if (got.size() > n) {
    pending_ = got.substr(n);
    got.resize(n);
  }
  return got;
}

int statusOf(const std::string& answer) {
  // The status code starts at offset 9 in a line such as "HTTP/1.1 404 Not Found", and atoi stops
  // at the following space, giving 404.
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.c_str() + 9);
}
