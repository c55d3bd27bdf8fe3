#include "web/connections.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/log.h"

using Clock = std::chrono::steady_clock;

// ---- the gate ----

// The connections being served, what each is doing, and the signal that
// reaches every one of them when the server stops.
class ConnectionGate {
 public:
  explicit ConnectionGate(const ConnectionLimits& limits);
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // Takes a place for the connection on `fd` from `address`. While none is
  // free, lets one go (see the file comment) and waits for its place.
  // False, with no place taken, when the address holds its share already or
  // once stop() was called.
  bool enter(int fd, const std::string& address);
  // Gives the place up. REQUIRES: before `fd` is closed, so that a
  // connection let go is never another one on the same descriptor.
  void leave(int fd);
  // Wakes every connection that waits, for good.
  void stop();
  // Waits until every connection has left.
  void waitUntilEmpty();

  // What a connection is doing, as it goes from request to request: its
  // next request's header has begun (or it is new) at `since`; it waits for
  // the next request; a request is under way.
  void headerSince(int fd, Clock::time_point since) { mark(fd, Phase::kHeader, since); }
  void idle(int fd) { mark(fd, Phase::kIdle, Clock::now()); }
  void busy(int fd) { mark(fd, Phase::kBusy, Clock::now()); }

  // Readable once stop() was called.
  int stopFd() const { return stopFd_; }

 private:
  enum class Phase { kHeader, kIdle, kBusy };
  struct Entry {
    std::string Address;
    Phase Now = Phase::kHeader;
    Clock::time_point Since;
    bool LetGo = false;
  };

  void mark(int fd, Phase phase, Clock::time_point since);
  // The connection to let go for a waiting one, or none; `retry` is set to
  // when a header comes of age for it. REQUIRES: mu_ held.
  int pickToLetGo(Clock::time_point now, Clock::time_point* retry) const;

  std::mutex mu_;
  std::condition_variable changed_;
  const ConnectionLimits limits_;
  std::unordered_map<int, Entry> inside_;
  std::unordered_map<std::string, int> perAddress_;
  int lettingGo_ = 0;  // connections let go that have not left yet
  bool stopped_ = false;
  Clock::time_point refusalLogged_;
  int stopFd_;
};

ConnectionGate::ConnectionGate(const ConnectionLimits& limits)
    : limits_(limits), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ConnectionGate::~ConnectionGate() { ::close(stopFd_); }

bool ConnectionGate::enter(int fd, const std::string& address) {
  const int max = std::max(limits_.MaxConnections, 1);
  std::unique_lock<std::mutex> lock(mu_);
  if (const auto it = perAddress_.find(address);
      it != perAddress_.end() && it->second >= std::max(limits_.MaxPerAddress, 1)) {
    // A flood from one address would fill the log: a line a minute at most.
    if (Clock::now() - refusalLogged_ >= std::chrono::minutes(1)) {
      refusalLogged_ = Clock::now();
      logPrint("веб-сервер: с адреса " + address + " открыто предельное число соединений (" +
               std::to_string(it->second) + "), новые закрываются");
    }
    return false;
  }
  while (!stopped_ && static_cast<int>(inside_.size()) >= max) {
    const Clock::time_point now = Clock::now();
    Clock::time_point retry = Clock::time_point::max();
    // Places that connections let go will free are spoken for already.
    const int victim = static_cast<int>(inside_.size()) - lettingGo_ >= max ? pickToLetGo(now, &retry) : -1;
    if (victim < 0) {
      if (retry == Clock::time_point::max()) {
        changed_.wait(lock);
      } else {
        changed_.wait_until(lock, retry);
      }
      continue;
    }
    inside_[victim].LetGo = true;
    ++lettingGo_;
    // Its thread, waiting for bytes, finds the connection at its end; the
    // descriptor stays its own until it leaves.
    ::shutdown(victim, SHUT_RDWR);
  }
  if (stopped_) return false;
  inside_[fd] = Entry{address, Phase::kHeader, Clock::now(), false};
  ++perAddress_[address];
  return true;
}

int ConnectionGate::pickToLetGo(Clock::time_point now, Clock::time_point* retry) const {
  int slowest = -1, idlest = -1;
  Clock::time_point slowSince = Clock::time_point::max(), idleSince = Clock::time_point::max();
  for (const auto& [fd, e] : inside_) {
    if (e.LetGo) continue;
    if (e.Now == Phase::kHeader) {
      if (e.Since + limits_.SlowHeaderGrace <= now) {
        if (e.Since < slowSince) slowest = fd, slowSince = e.Since;
      } else {
        *retry = std::min(*retry, e.Since + limits_.SlowHeaderGrace);
      }
    } else if (e.Now == Phase::kIdle && e.Since < idleSince) {
      idlest = fd, idleSince = e.Since;
    }
  }
  return slowest >= 0 ? slowest : idlest;
}

void ConnectionGate::mark(int fd, Phase phase, Clock::time_point since) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = inside_.find(fd);
  if (it == inside_.end()) return;
  it->second.Now = phase;
  it->second.Since = since;
  // An idle connection may make room for one that waits.
  if (phase == Phase::kIdle) changed_.notify_all();
}

void ConnectionGate::leave(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = inside_.find(fd);
  if (it == inside_.end()) return;
  if (it->second.LetGo) --lettingGo_;
  if (const auto n = perAddress_.find(it->second.Address); n != perAddress_.end() && --n->second <= 0) {
    perAddress_.erase(n);
  }
  inside_.erase(it);
  changed_.notify_all();
}

void ConnectionGate::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  const std::uint64_t one = 1;
  // An eventfd refuses a write only at its counter's limit, set already.
  [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof one);
  changed_.notify_all();
}

void ConnectionGate::waitUntilEmpty() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return inside_.empty(); });
}

namespace {

// A request line and headers beyond any a browser sends.
constexpr std::size_t kHeadersMax = 64 * 1024;

// One connection's socket as the engine reads and writes it, with the
// deadlines of the file comment. Reads are buffered: the engine reads the
// request line and headers one byte at a time.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int fd, const ConnectionLimits& limits, ConnectionGate& gate)
      : fd_(fd), limits_(limits), gate_(gate) {}
  ~ConnectionStream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  // Begins TLS on the connection: the handshake, within the header's
  // deadline. False when it fails or does not end in time.
  bool startTls(SSL_CTX* context) {
    ssl_ = SSL_new(context);
    if (ssl_ == nullptr) return false;
    // OpenSSL writes with write(), not send(MSG_NOSIGNAL): a client gone
    // before the answer would raise SIGPIPE, which ends the process unless
    // something else happens to ignore it. Blocked on this thread, it leaves
    // the write failing with EPIPE instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // Partial writes: a write resumes with the rest, the engine's buffer
    // being free to move between tries.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Non-blocking, so that a handshake or record cut short waits in poll(),
    // where the deadlines and the server's stop reach it.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    SSL_set_fd(ssl_, fd_);
    const Clock::time_point deadline = Clock::now() + limits_.HeaderDeadline;
    while (true) {
      const int rc = SSL_accept(ssl_);
      if (rc == 1) return true;
      if (!awaitTls(rc, deadline)) return false;
    }
  }

  // Ends TLS with its close notice, without waiting for the client's.
  void endTls() {
    if (ssl_ != nullptr && !failed_) SSL_shutdown(ssl_);
  }

  // Sleeps until the next request begins; true when its first bytes are
  // there (or the client closed, or the gate let the connection go, which
  // the engine then finds). False when the connection is to end: idle too
  // long, or the server stops.
  bool awaitRequest(std::size_t undeclaredBodyMax) {
    phase_ = Phase::kHeaders;
    headerEndMatched_ = 0;
    undeclaredBodyMax_ = undeclaredBodyMax;
    requestBytes_ = 0;
    skipAfterAnswer_ = 0;
    // A new connection's header is counted from its start (the gate's
    // default): one that sends nothing holds its place no longer than one
    // that trickles.
    const bool first = !servedOne_;
    servedOne_ = true;
    if (begin_ == end_ && !tlsPending()) {
      if (!first) gate_.idle(fd_);
      const Clock::time_point idleEnd = Clock::now() + limits_.KeepAlive;
      while (true) {
        std::array<pollfd, 2> fds{{{fd_, POLLIN, 0}, {gate_.stopFd(), POLLIN, 0}}};
        const int ready = ::poll(fds.data(), fds.size(), millisecondsUntil(idleEnd));
        if (ready < 0 && errno != EINTR) return false;
        if (ready == 0 && Clock::now() >= idleEnd) return false;
        if (fds[1].revents != 0) return false;
        if (fds[0].revents != 0) break;
      }
    }
    if (!first) gate_.headerSince(fd_, Clock::now());
    deadline_ = Clock::now() + limits_.HeaderDeadline;
    return true;
  }

  // Reads and drops the body that the answer left unread; false when it
  // does not come in time.
  bool skipUnreadBody() {
    std::array<char, 16384> scrap;
    while (skipAfterAnswer_ > 0) {
      const ssize_t n = read(scrap.data(), std::min(scrap.size(), skipAfterAnswer_));
      if (n <= 0) return false;
      skipAfterAnswer_ -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void limitUndeclaredBody(std::size_t max) { undeclaredBodyMax_ = max; }
  void skipBodyAfterAnswer(std::size_t length) { skipAfterAnswer_ = length; }
  bool bodyLeftUnread() const { return skipAfterAnswer_ > 0; }
  bool failed() const { return failed_; }

  bool is_readable() const override { return begin_ < end_ || tlsPending() || wait(POLLIN, deadline_); }

  bool is_writable() const override { return wait(POLLOUT, Clock::now() + limits_.WriteTimeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      ssize_t n = -1;
      if (ssl_ != nullptr) {
        n = tlsRead();
      } else if (wait(POLLIN, deadline_)) {
        do {
          n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
        } while (n < 0 && errno == EINTR);
      }
      if (n <= 0) return fail(n);
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    std::size_t n = std::min(size, end_ - begin_);
    if (phase_ == Phase::kHeaders) {
      // The engine bounds each header line but not their number.
      if (requestBytes_ >= kHeadersMax) return fail(-1);
      n = std::min(n, kHeadersMax - requestBytes_);
    } else if (skipAfterAnswer_ == 0) {
      // Bodies of declared length are bounded by the engine; the others here.
      if (requestBytes_ >= undeclaredBodyMax_) return fail(-1);
      n = std::min(n, undeclaredBodyMax_ - requestBytes_);
    }
    requestBytes_ += n;
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    if (phase_ == Phase::kHeaders) watchForHeaderEnd(ptr, n);
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (ssl_ != nullptr) return tlsWrite(ptr, size);
    if (!wait(POLLOUT, Clock::now() + limits_.WriteTimeout)) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  enum class Phase { kHeaders, kBody };

  static int millisecondsUntil(Clock::time_point t) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
  }

  // Waits until the socket is ready for `events`; false at the deadline and
  // once the server stops. A closed or failed socket counts as ready: the
  // next read or write tells.
  bool wait(short events, Clock::time_point deadline) const {
    while (true) {
      std::array<pollfd, 2> fds{{{fd_, events, 0}, {gate_.stopFd(), POLLIN, 0}}};
      const int ready = ::poll(fds.data(), fds.size(), millisecondsUntil(deadline));
      if (ready < 0 && errno != EINTR) return false;
      if (fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;
      if (ready == 0 && Clock::now() >= deadline) return false;
    }
  }

  bool tlsPending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

  // After an operation of TLS returned `rc`: waits for what it wants, the
  // socket readable or writable. False when it failed for good or the
  // deadline passed.
  bool awaitTls(int rc, Clock::time_point deadline) const {
    switch (SSL_get_error(ssl_, rc)) {
      case SSL_ERROR_WANT_READ:
        return wait(POLLIN, deadline);
      case SSL_ERROR_WANT_WRITE:
        return wait(POLLOUT, deadline);
      default:
        return false;
    }
  }

  // Fills the buffer with what TLS has: bytes, 0 at the client's close, -1
  // on failure or at the deadline.
  ssize_t tlsRead() {
    ERR_clear_error();
    while (true) {
      const int n = SSL_read(ssl_, buffer_.data(), static_cast<int>(buffer_.size()));
      if (n > 0) return n;
      if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) return 0;
      if (!awaitTls(n, deadline_)) return -1;
    }
  }

  ssize_t tlsWrite(const char* ptr, size_t size) {
    if (size == 0) return 0;
    ERR_clear_error();
    const Clock::time_point deadline = Clock::now() + limits_.WriteTimeout;
    const int chunk = static_cast<int>(std::min<size_t>(size, INT_MAX));
    while (true) {
      const int n = SSL_write(ssl_, ptr, chunk);
      if (n > 0) return n;
      if (!awaitTls(n, deadline)) return -1;
    }
  }

  // A read that ends the request: late, too long, or the client gone. The
  // engine answers what it can; the connection ends after that.
  ssize_t fail(ssize_t result) {
    failed_ = true;
    return result;
  }

  // The headers end with an empty line; from there on the body's deadline
  // holds.
  void watchForHeaderEnd(const char* p, std::size_t n) {
    static constexpr char kEnd[] = "\r\n\r\n";
    for (std::size_t i = 0; i < n && phase_ == Phase::kHeaders; ++i) {
      if (p[i] == kEnd[headerEndMatched_]) {
        ++headerEndMatched_;
      } else {
        headerEndMatched_ = p[i] == '\r' ? 1 : 0;
      }
      if (headerEndMatched_ == 4) {
        phase_ = Phase::kBody;
        gate_.busy(fd_);
        requestBytes_ = 0;
        deadline_ = Clock::now() + limits_.BodyDeadline;
      }
    }
  }

  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (get(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      return;
    }
    ip = host;
    port = std::atoi(serv);
  }

  const int fd_;
  const ConnectionLimits& limits_;
  ConnectionGate& gate_;
  std::array<char, 16384> buffer_;
  std::size_t begin_ = 0, end_ = 0;  // the unread part of buffer_
  Phase phase_ = Phase::kHeaders;
  int headerEndMatched_ = 0;  // characters of "\r\n\r\n" seen last
  Clock::time_point deadline_;
  std::size_t requestBytes_ = 0;  // of the headers, then of the body
  std::size_t undeclaredBodyMax_ = 0;
  std::size_t skipAfterAnswer_ = 0;
  bool failed_ = false;
  bool servedOne_ = false;  // a request has begun on the connection
  SSL* ssl_ = nullptr;      // TLS on the connection, or none
};

// The connection whose request the current thread serves.
thread_local ConnectionStream* currentStream = nullptr;

}  // namespace

void limitUndeclaredBody(std::size_t max) {
  if (currentStream != nullptr) currentStream->limitUndeclaredBody(max);
}

void skipBodyAfterAnswer(std::size_t length) {
  if (currentStream != nullptr) currentStream->skipBodyAfterAnswer(length);
}

LimitedServer::LimitedServer(const ConnectionLimits& limits)
    : limits_(limits), gate_(std::make_shared<ConnectionGate>(limits)) {
  // Told to the client in the answer's Keep-Alive header.
  set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.KeepAlive).count());
}

LimitedServer::~LimitedServer() {
  if (const int fd = svr_sock_.exchange(INVALID_SOCKET); fd != INVALID_SOCKET) ::close(fd);
}

void LimitedServer::lengthenListenQueue() {
  const int fd = svr_sock_;
  if (fd != INVALID_SOCKET) ::listen(fd, SOMAXCONN);
}

namespace {

// The remote address of a connection, numeric.
std::string remoteAddress(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  char host[NI_MAXHOST];
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return "";
  }
  return host;
}

}  // namespace

bool LimitedServer::serve() {
  const int listening = svr_sock_;
  if (listening == INVALID_SOCKET) return false;
  bool ok = true;
  while (true) {
    std::array<pollfd, 2> fds{{{listening, POLLIN, 0}, {gate_->stopFd(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (fds[1].revents != 0) break;
    const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: the connections that end free some.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN && errno != EPROTO) {
        ok = false;
        break;
      }
      continue;
    }
    // Every connection on a thread of its own: a table read that takes many
    // seconds must not hold back the status polls of other tabs. The gate
    // keeps the count of them bounded; while it is full, new connections
    // wait in the listen queue.
    if (!gate_->enter(fd, remoteAddress(fd))) {
      ::close(fd);
      continue;
    }
    try {
      std::thread([this, fd] { serveConnection(fd); }).detach();
    } catch (const std::system_error& e) {
      // Out of threads: serve this connection on the accepting thread
      // rather than end the process.
      logPrint("веб-сервер: нет потока для соединения:", e.what());
      serveConnection(fd);
    }
  }
  if (const int fd = svr_sock_.exchange(INVALID_SOCKET); fd != INVALID_SOCKET) ::close(fd);
  gate_->waitUntilEmpty();
  return ok;
}

void LimitedServer::shutDown() { gate_->stop(); }

void LimitedServer::serveConnection(int fd) {
  ConnectionStream stream(fd, limits_, *gate_);
  currentStream = &stream;
  const bool ready = tls_ == nullptr || stream.startTls(tls_.get());
  for (std::size_t left = ready ? keep_alive_max_count_ : 0; left > 0 && stream.awaitRequest(payload_max_length_);
       --left) {
    bool closedByClient = false;
    const bool ok = process_request(stream, left == 1, closedByClient, nullptr);
    // A body answered unread is read even when the connection ends: closed
    // with bytes unread, the socket would be reset, and the client could
    // lose the answer before it has finished sending.
    if (ok && stream.bodyLeftUnread() && !stream.skipUnreadBody()) break;
    if (!ok || closedByClient || stream.failed()) break;
  }
  currentStream = nullptr;
  if (ready) stream.endTls();
  ::shutdown(fd, SHUT_RDWR);
  gate_->leave(fd);
  ::close(fd);
}
