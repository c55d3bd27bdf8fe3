#include "web/connections.h"

#include <netdb.h>
#include <poll.h>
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
#include <system_error>
#include <thread>

#include "base/log.h"

using Clock = std::chrono::steady_clock;

// ---- the gate ----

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

ConnectionGate::ConnectionGate(int maxConnections)
    : max_(std::max(maxConnections, 1)),
      stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      roomFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)) {}

ConnectionGate::~ConnectionGate() {
  ::close(stopFd_);
  ::close(roomFd_);
}

void ConnectionGate::enter() {
  std::unique_lock<std::mutex> lock(mu_);
  if (inside_ >= max_ && !stopped_) {
    const std::uint64_t one = 1;
    const bool asked = ::write(roomFd_, &one, sizeof one) == sizeof one;
    changed_.wait(lock, [this] { return inside_ < max_ || stopped_; });
    // Room may come from a connection that ended on its own, the request
    // still standing: withdraw it, or it would close a connection that
    // nobody waits for. (Nothing to withdraw when an idle one took it.)
    if (asked) {
      std::uint64_t standing = 0;
      [[maybe_unused]] const ssize_t withdrawn = ::read(roomFd_, &standing, sizeof standing);
    }
  }
  ++inside_;
}

void ConnectionGate::leave() {
  std::lock_guard<std::mutex> lock(mu_);
  --inside_;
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
  changed_.wait(lock, [this] { return inside_ == 0; });
}

bool ConnectionGate::takeRoomRequest() const {
  std::uint64_t taken = 0;
  return ::read(roomFd_, &taken, sizeof taken) == sizeof taken;
}

namespace {

// Every connection on a thread of its own: a table read that takes many
// seconds must not hold back the status polls of other tabs. The gate keeps
// the count of them bounded: the engine's accepting thread waits in enqueue
// while the gate is full, and new connections wait in the listen queue.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::shared_ptr<ConnectionGate> gate) : gate_(std::move(gate)) {}

  void enqueue(std::function<void()> fn) override {
    gate_->enter();
    const auto gate = gate_;
    try {
      std::thread([fn, gate] {
        fn();
        gate->leave();
      }).detach();
    } catch (const std::system_error& e) {
      // Out of threads: serve this connection on the accepting thread
      // rather than end the process.
      logPrint("веб-сервер: нет потока для соединения:", e.what());
      fn();
      gate->leave();
    }
  }
  void shutdown() override { gate_->waitUntilEmpty(); }

 private:
  std::shared_ptr<ConnectionGate> gate_;
};

// A request line and headers beyond any a browser sends.
constexpr std::size_t kHeadersMax = 64 * 1024;

// One connection's socket as the engine reads and writes it, with the
// deadlines of the file comment. Reads are buffered: the engine reads the
// request line and headers one byte at a time.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int fd, const ConnectionLimits& limits, const ConnectionGate& gate)
      : fd_(fd), limits_(limits), gate_(gate) {}

  // Sleeps until the next request begins; true when its first bytes are
  // there (or the client closed, which the engine then finds). False when
  // the connection is to end: idle too long, the server stops, or room is
  // wanted for a connection that waits.
  bool awaitRequest(std::size_t undeclaredBodyMax) {
    phase_ = Phase::kHeaders;
    headerEndMatched_ = 0;
    undeclaredBodyMax_ = undeclaredBodyMax;
    requestBytes_ = 0;
    skipAfterAnswer_ = 0;
    if (begin_ == end_) {
      const Clock::time_point idleEnd = Clock::now() + limits_.KeepAlive;
      while (true) {
        std::array<pollfd, 3> fds{{{fd_, POLLIN, 0}, {gate_.stopFd(), POLLIN, 0}, {gate_.roomFd(), POLLIN, 0}}};
        const int ready = ::poll(fds.data(), fds.size(), millisecondsUntil(idleEnd));
        if (ready < 0 && errno != EINTR) return false;
        if (ready == 0 && Clock::now() >= idleEnd) return false;
        if (fds[1].revents != 0) return false;
        if (fds[0].revents != 0) break;
        if (fds[2].revents != 0 && gate_.takeRoomRequest()) return false;
      }
    }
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

  bool is_readable() const override { return begin_ < end_ || wait(POLLIN, deadline_); }

  bool is_writable() const override { return wait(POLLOUT, Clock::now() + limits_.WriteTimeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      ssize_t n = -1;
      if (wait(POLLIN, deadline_)) {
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
  const ConnectionGate& gate_;
  std::array<char, 16384> buffer_;
  std::size_t begin_ = 0, end_ = 0;  // the unread part of buffer_
  Phase phase_ = Phase::kHeaders;
  int headerEndMatched_ = 0;  // characters of "\r\n\r\n" seen last
  Clock::time_point deadline_;
  std::size_t requestBytes_ = 0;  // of the headers, then of the body
  std::size_t undeclaredBodyMax_ = 0;
  std::size_t skipAfterAnswer_ = 0;
  bool failed_ = false;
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
    : limits_(limits), gate_(std::make_shared<ConnectionGate>(limits.MaxConnections)) {
  new_task_queue = [gate = gate_] { return new ThreadPerConnection(gate); };
  // The engine sets these as socket options of every connection; reads and
  // writes here wait for the socket themselves.
  set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.BodyDeadline).count());
  set_write_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.WriteTimeout).count());
  set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.KeepAlive).count());
}

void LimitedServer::lengthenListenQueue() {
  const int fd = svr_sock_;
  if (fd != INVALID_SOCKET) ::listen(fd, SOMAXCONN);
}

void LimitedServer::shutDown() {
  gate_->stop();
  stop();
}

bool LimitedServer::process_and_close_socket(socket_t sock) {
  ConnectionStream stream(sock, limits_, *gate_);
  currentStream = &stream;
  bool ok = true;
  for (std::size_t left = keep_alive_max_count_; left > 0 && stream.awaitRequest(payload_max_length_); --left) {
    bool closedByClient = false;
    ok = process_request(stream, left == 1, closedByClient, nullptr);
    // A body answered unread is read even when the connection ends: closed
    // with bytes unread, the socket would be reset, and the client could
    // lose the answer before it has finished sending.
    if (ok && stream.bodyLeftUnread() && !stream.skipUnreadBody()) break;
    if (!ok || closedByClient || stream.failed()) break;
  }
  currentStream = nullptr;
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}
