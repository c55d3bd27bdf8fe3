#include "gateway/gateway.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "gateway/mbap.h"
#include "gateway/requests.h"

namespace {

const std::string kLogPrefix = "шлюз Modbus TCP: ";

// Bytes taken from a socket at a time: sixteen frames of the largest size.
constexpr std::size_t kReadChunk = 16 * mbap::kMaxFrame;

// Keeps the log from growing without bound when many addresses knock.
constexpr std::size_t kMostLogged = 4096;

// A time limit as the log says it: "60 с", "400 мс".
std::string spanText(std::chrono::milliseconds ms) {
  return ms.count() % 1000 == 0 ? std::to_string(ms.count() / 1000) + " с" : std::to_string(ms.count()) + " мс";
}

std::string faultText(mbap::Fault f, const mbap::Parse& p) {
  switch (f) {
    case mbap::Fault::kProtocol:
      return "кадр с идентификатором протокола " + std::to_string(p.Protocol) + " вместо 0";
    case mbap::Fault::kLength:
      return "кадр с длиной " + std::to_string(p.Length) + " вне пределов 2–254";
    case mbap::Fault::kCount:
      return "кадр функции " + std::to_string(p.Function) + " с длиной " + std::to_string(p.Length) +
             ", не согласной с её полями";
    case mbap::Fault::kNone:
      break;
  }
  return "";
}

std::string faultKind(mbap::Fault f) {
  switch (f) {
    case mbap::Fault::kProtocol: return "protocol";
    case mbap::Fault::kLength: return "length";
    case mbap::Fault::kCount: return "count";
    case mbap::Fault::kNone: break;
  }
  return "";
}

// Sends the whole answer, waiting at most `limit` for a client that does
// not read; false when it cannot be sent.
bool sendAll(int fd, const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0 || (p.revents & (POLLERR | POLLHUP)) != 0) return false;
  }
  return true;
}

}  // namespace

struct ModbusGateway::Client {
  int Fd = -1;
  Peer Who;
  std::chrono::system_clock::time_point Since;
  std::thread Task;
  // The socket task's alone: bytes received that are no whole frame yet,
  // and since when they wait for the rest.
  std::vector<std::uint8_t> In;
  Clock::time_point PartialSince;
  // Under the gateway's lock.
  std::deque<Request> Queue;
  bool Busy = false;     // a request of it is on its way to the line
  bool Carrying = false;  // the carrier has its request on the line
  std::optional<Carried> Answer;  // the carrier's answer, for its task to send
  bool Closing = false;  // let go: its task ends
  bool Done = false;     // its task has ended
  Clock::time_point Quiet;  // since when it has sent nothing and been answered everything
  std::uint64_t Requests = 0, Exceptions = 0;
  std::condition_variable Wake;
};

ModbusGateway::ModbusGateway(Config& c, GatewayConfig settings, Limits limits)
    : c_(c), settings_(std::move(settings)), limits_(limits) {}

ModbusGateway::~ModbusGateway() { stop(); }

Error ModbusGateway::start() {
  const auto fail = [this](Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    error_ = err.text();
    return err;
  };
  Result<ListenAddress> where = parseListen(settings_.Listen);
  if (!where) return fail(where.error());
  for (const std::string& text : settings_.Allow) {
    Result<Network> n = parseNetwork(text);
    if (!n) return fail(n.error());
    allow_.push_back(*n);
  }
  if (settings_.MaxClients >= 1) maxClients_ = static_cast<std::size_t>(settings_.MaxClients);
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail(Error("pipe: " + errnoText(errno)));

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(where->Port);
  if (int rc = ::getaddrinfo(where->Host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return fail(Error("listen tcp " + settings_.Listen + ": lookup " + where->Host + ": " + gai_strerror(rc)));
  }
  // Every address of the name ("localhost" is 127.0.0.1 and ::1); one is enough.
  int firstError = 0;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      if (firstError == 0) firstError = errno;
      continue;
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
      if (firstError == 0) firstError = errno;
      ::close(fd);
      continue;
    }
    listeners_.push_back(fd);
  }
  ::freeaddrinfo(found);
  if (listeners_.empty()) return fail(Error("listen tcp " + settings_.Listen + ": bind: " + errnoText(firstError)));
  carrier_ = std::thread([this] { carry(); });
  loop_ = std::thread([this] { run(); });
  return Error();
}

void ModbusGateway::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake();
  // The socket task ends after every client task, and those wait for the
  // requests the carrier has on the line: only then may the carrier go.
  if (loop_.joinable()) loop_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    carrierStopping_ = true;
  }
  lineWake_.notify_all();
  if (carrier_.joinable()) carrier_.join();
  for (int fd : listeners_) ::close(fd);
  listeners_.clear();
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

GatewayStatus ModbusGateway::status() const {
  GatewayStatus s;
  s.Enabled = true;
  s.Listen = settings_.Listen;
  s.Writes = settings_.Writes;
  std::lock_guard<std::mutex> lock(mu_);
  s.Error = error_;
  for (const std::shared_ptr<Client>& c : clients_) {
    if (c->Closing) continue;
    s.Clients.push_back(GatewayClientStatus{c->Who.HostPort, c->Since, c->Requests, c->Exceptions});
  }
  s.Requests = requests_;
  s.Exceptions = exceptions_;
  return s;
}

void ModbusGateway::wake() {
  if (wake_[1] < 0) return;
  const char b = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], &b, 1);  // a full pipe wakes the task all the same
}

void ModbusGateway::logOnce(const std::string& host, const std::string& kind, const std::string& line) {
  if (logged_.size() >= kMostLogged) logged_.clear();
  if (logged_.emplace(host, kind).second) logPrint(kLogPrefix + line);
}

void ModbusGateway::run() {
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<Client>> polled;
  while (true) {
    fds.clear();
    polled.clear();
    fds.push_back(pollfd{wake_[0], POLLIN, 0});
    for (int fd : listeners_) fds.push_back(pollfd{fd, POLLIN, 0});
    std::vector<std::shared_ptr<Client>> ended;
    std::vector<std::shared_ptr<Client>> current;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) break;
      const auto done = std::partition(clients_.begin(), clients_.end(),
                                       [](const std::shared_ptr<Client>& c) { return !c->Done; });
      ended.assign(done, clients_.end());
      clients_.erase(done, clients_.end());
      current = clients_;
    }
    for (const std::shared_ptr<Client>& c : ended) {
      c->Task.join();
      ::close(c->Fd);
    }

    // Deadlines: a client silent too long, or one that began a frame and
    // never ended it, is let go; the wait lasts until the nearest.
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::seconds(1);
    for (const std::shared_ptr<Client>& c : current) {
      bool closing, waiting, room, idle;
      Clock::time_point quiet;
      {
        std::lock_guard<std::mutex> lock(mu_);
        closing = c->Closing;
        room = c->Queue.size() < kMostInFlight;
        idle = c->Queue.empty() && !c->Busy;
        quiet = c->Quiet;
      }
      if (closing) continue;
      if (room && !c->In.empty()) {
        takeFrames(c);  // bytes held back while the client had no room
        std::lock_guard<std::mutex> lock(mu_);
        if (c->Closing) continue;
        room = c->Queue.size() < kMostInFlight;
        idle = c->Queue.empty() && !c->Busy;
      }
      waiting = room && !c->In.empty();
      if (waiting && now - c->PartialSince >= limits_.Partial) {
        logOnce(c->Who.Host, "partial",
                "клиент " + c->Who.Host + " не дослал кадр за " + spanText(limits_.Partial) + ", соединение закрыто");
        letGo(c);
        continue;
      }
      if (idle && c->In.empty() && now - quiet >= limits_.Idle) {
        logOnce(c->Who.Host, "idle",
                "клиент " + c->Who.Host + " молчит " + spanText(limits_.Idle) + ", соединение закрыто");
        letGo(c);
        continue;
      }
      if (waiting) next = std::min(next, c->PartialSince + limits_.Partial);
      if (idle && c->In.empty()) next = std::min(next, quiet + limits_.Idle);
      if (room) {
        fds.push_back(pollfd{c->Fd, POLLIN, 0});
        polled.push_back(c);
      }
    }

    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(wait, 0)));
    if (ready < 0 && errno != EINTR) {
      logPrint(kLogPrefix + std::string("poll: ") + errnoText(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (ready <= 0) continue;
    if (fds[0].revents != 0) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    for (std::size_t i = 0; i < listeners_.size(); ++i) {
      if (fds[1 + i].revents != 0) accept(listeners_[i]);
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (fds[1 + listeners_.size() + i].revents != 0) receive(polled[i]);
    }
  }

  // Stopping: every client let go, and each task waited for (a request on
  // the line ends within the line's time-outs).
  std::vector<std::shared_ptr<Client>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    all.swap(clients_);
  }
  for (const std::shared_ptr<Client>& c : all) letGo(c);
  for (const std::shared_ptr<Client>& c : all) {
    c->Task.join();
    ::close(c->Fd);
  }
}

void ModbusGateway::accept(int listener) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // Out of descriptors, the connection stays queued and the listener
    // readable: a pause keeps the task from spinning on it meanwhile.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return;
  }
  auto client = std::make_shared<Client>();
  client->Fd = fd;
  client->Who = peerOf(addr);
  // Nothing is read from a connection the allow list does not let in.
  if (!allowed(allow_, client->Who)) {
    logOnce(client->Who.Host, "allow",
            "соединение с адреса " + client->Who.Host + " закрыто: адрес не входит в разрешённые сети (allow)");
    ::close(fd);
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  const auto connected = std::count_if(clients_.begin(), clients_.end(),
                                       [](const std::shared_ptr<Client>& c) { return !c->Closing; });
  if (static_cast<std::size_t>(connected) >= maxClients_) {
    logOnce(client->Who.Host, "max",
            "соединение с адреса " + client->Who.Host + " закрыто: достигнут предел клиентов (max_clients = " +
                std::to_string(maxClients_) + ")");
    ::close(fd);
    return;
  }
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);  // an answer is one small frame: send it now
  client->Since = std::chrono::system_clock::now();
  client->Quiet = Clock::now();
  try {
    client->Task = std::thread([this, client] { serve(client); });
  } catch (const std::system_error& e) {
    logPrint(kLogPrefix + std::string("нет потока для клиента: ") + e.what());
    ::close(fd);
    return;
  }
  clients_.push_back(client);
}

void ModbusGateway::receive(const std::shared_ptr<Client>& c) {
  std::uint8_t buf[kReadChunk];
  const ssize_t n = ::recv(c->Fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    letGo(c);  // the client closed, or its connection broke
    return;
  }
  if (c->In.empty()) c->PartialSince = Clock::now();
  c->In.insert(c->In.end(), buf, buf + n);
  {
    std::lock_guard<std::mutex> lock(mu_);
    c->Quiet = Clock::now();
  }
  takeFrames(c);
}

void ModbusGateway::takeFrames(const std::shared_ptr<Client>& c) {
  std::size_t used = 0;
  bool queued = false;
  while (used < c->In.size()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (c->Queue.size() >= kMostInFlight) break;
    }
    const std::span<const std::uint8_t> rest(c->In.data() + used, c->In.size() - used);
    const mbap::Parse p = mbap::parseFrame(rest);
    if (p.What == mbap::Parse::Status::kBad) {
      // The stream is out of step: no later byte can be trusted to begin a
      // frame, and guessing would answer requests the client never sent.
      logOnce(c->Who.Host, faultKind(p.Bad),
              "клиент " + c->Who.Host + " прислал " + faultText(p.Bad, p) + ", соединение закрыто");
      letGo(c);
      return;
    }
    if (p.What == mbap::Parse::Status::kIncomplete) break;
    const std::span<const std::uint8_t> pdu = mbap::pduOf(rest, p);
    {
      std::lock_guard<std::mutex> lock(mu_);
      c->Queue.push_back(Request{p.Transaction, p.Unit, std::vector<std::uint8_t>(pdu.begin(), pdu.end())});
    }
    queued = true;
    used += p.Size;
    // The rest, if any, is a frame begun now.
    c->PartialSince = Clock::now();
  }
  c->In.erase(c->In.begin(), c->In.begin() + static_cast<std::ptrdiff_t>(used));
  if (queued) c->Wake.notify_one();
}

void ModbusGateway::letGo(const std::shared_ptr<Client>& c) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (c->Closing) return;
    c->Closing = true;
  }
  c->Wake.notify_one();
  // Ends a send the task may be waiting in; the descriptor stays open until
  // the task has ended.
  ::shutdown(c->Fd, SHUT_RDWR);
}

void ModbusGateway::serve(const std::shared_ptr<Client>& c) {
  while (true) {
    std::uint16_t transaction;
    std::uint8_t unit;
    bool wasFull;
    Carried answer;
    {
      std::unique_lock<std::mutex> lock(mu_);
      c->Wake.wait(lock, [&c] { return c->Closing || !c->Queue.empty(); });
      if (c->Closing) break;
      wasFull = c->Queue.size() >= kMostInFlight;
      transaction = c->Queue.front().Transaction;
      unit = c->Queue.front().Unit;
      line_.emplace_back(c, std::move(c->Queue.front()));
      c->Queue.pop_front();
      c->Busy = true;
    }
    lineWake_.notify_one();
    if (wasFull) wake();  // room again: the socket task reads the client once more
    {
      // Let go before the carrier took it (the gateway stopping): the
      // request is not carried. A request on the line is waited for.
      std::unique_lock<std::mutex> lock(mu_);
      c->Wake.wait(lock, [&c] { return c->Answer.has_value() || (c->Closing && !c->Carrying); });
      if (!c->Answer) break;
      answer = std::move(*c->Answer);
      c->Answer.reset();
      // Counted before it is sent: whoever has the answer finds it in the
      // status.
      ++c->Requests;
      ++requests_;
      if (answer.Exception != 0) {
        ++c->Exceptions;
        ++exceptions_[answer.Exception];
      }
    }
    const bool sent = sendAll(c->Fd, mbap::answerFrame(transaction, unit, answer.Pdu), limits_.Partial);
    {
      std::lock_guard<std::mutex> lock(mu_);
      c->Busy = false;
      c->Quiet = Clock::now();
    }
    if (!sent) {
      letGo(c);
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    c->Done = true;
  }
  wake();
}

void ModbusGateway::carry() {
  CarryRules rules;
  rules.Writes = settings_.Writes;
  while (true) {
    std::shared_ptr<Client> c;
    Request r;
    {
      std::unique_lock<std::mutex> lock(mu_);
      lineWake_.wait(lock, [this] { return carrierStopping_ || !line_.empty(); });
      if (line_.empty()) break;
      c = std::move(line_.front().first);
      r = std::move(line_.front().second);
      line_.pop_front();
      if (c->Closing) continue;
      c->Carrying = true;
    }
    rules.Origin = WriteOrigin{"gateway", "", c->Who.Host, LinePriority::kInteractive};
    Carried answer = carryRequest(c_, r.Unit, r.Pdu, rules);
    {
      std::lock_guard<std::mutex> lock(mu_);
      c->Carrying = false;
      c->Answer = std::move(answer);
    }
    c->Wake.notify_all();
  }
}

void startGateway(Config& c) {
  GatewayConfig settings;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    settings = c.Gateway;
  }
  if (settings.Listen.empty()) return;
  auto gateway = std::make_shared<ModbusGateway>(c, settings);
  if (Error err = gateway->start()) {
    logPrint(kLogPrefix + err.text());
  } else {
    logPrint(kLogPrefix + "приём запросов на " + settings.Listen + ", клиенты из сетей " +
             joinStrings(settings.Allow, ", ") +
             (settings.Writes ? ", запись в приводы разрешена" : ", запись в приводы запрещена"));
    Result<ListenAddress> where = parseListen(settings.Listen);
    if (where && !isLoopback(where->Host)) {
      logPrint("ВНИМАНИЕ: шлюз Modbus TCP доступен не только с этого компьютера, а в Modbus TCP нет проверки "
               "подлинности: держите его в закрытой сети");
    }
  }
  std::lock_guard<std::mutex> lock(c.Mu);
  c.Gateway_ = gateway;
}

void stopGateway(Config& c) {
  std::shared_ptr<ModbusGateway> gateway;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    gateway.swap(c.Gateway_);
  }
  if (!gateway) return;
  gateway->stop();
  logPrint(kLogPrefix + "остановлен");
}
