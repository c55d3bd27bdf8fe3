// The web service under hostile load, in figures of one run:
//   - JSON bodies: parse time against member count, for the library's own
//     tree builder and for ours, and the answer time of an 80,000-member
//     body posted to "/setmbconfig/", while "/status/" is polled;
//   - "/status/" latency while four clients post 60 KiB bodies;
//   - start-up with a 64 MB configuration file of 3 million keys;
//   - processor time taken by 2,000 idle keep-alive connections, with the
//     default cap and with the cap raised to 2,000;
//   - how long a client trickling header bytes is kept;
//   - how long the operator waits for an answer while 1,000 clients trickle
//     their headers at the cap, from many addresses and from one.
// Emulation mode, on loopback; clients come from addresses of the loopback
// network, at most 32 from each, as the server holds one address to.
//
//   torvenix-bench-web-limits
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/file_io.h"
#include "base/log.h"
#include "config/config.h"
#include "web/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string membersBody(int members) {
  std::string body = "{";
  for (int i = 0; i < members; ++i) body += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  body += "\"baud_rate\":19200}";
  return body;
}

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peakResidentKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// Connects from 127.0.1.N, N = 1 + client / 32: each address with no more
// connections than the server holds for one.
int connectTo(int port, int client = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7f000100u + 1u + static_cast<std::uint32_t>(client / 32));
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one request and reads until its answer's headers are in, waiting at
// most `waitMs` for each part.
bool askStatus(int fd, int waitMs = 20000) {
  const std::string request = "GET /status/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  std::string got;
  char buf[65536];
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

void setUp(Config* c) {
  setDefaultConfig(c);
  layConfig(*c, *jsonParse(*dataSet.read("config.json")));
  c->Emulate = true;
}

void jsonFigures() {
  std::printf("JSON object parse time by member count\n");
  std::printf("%10s %18s %18s\n", "members", "library builder", "this builder");
  for (const int members : {10'000, 20'000, 80'000}) {
    const std::string body = membersBody(members);
    double library = -1;
    if (members <= 20'000) {  // 80,000 take the library's builder about 16 s
      const auto start = Clock::now();
      [[maybe_unused]] const Json tree = Json::parse(body);
      library = secondsSince(start);
    }
    const auto start = Clock::now();
    [[maybe_unused]] const Result<Json> tree = jsonParse(body);
    const double ours = secondsSince(start);
    if (library >= 0) {
      std::printf("%10d %16.3f s %16.4f s\n", members, library, ours);
    } else {
      std::printf("%10d %18s %16.4f s\n", members, "-", ours);
    }
  }

  Config c;
  setUp(&c);
  WebServer server(&c);
  if (Error err = server.bind("127.0.0.1:0")) return (void)std::fprintf(stderr, "%s\n", err.text().c_str());
  server.start();

  // Laid over the record as "/setmbconfig/" lays it, without the body limit.
  const std::string big = membersBody(80'000);
  auto start = Clock::now();
  setMbConfig(&c, &c.Mb, big);
  std::printf("80,000-member body parsed and laid over the record: %.3f s (target < 0.5 s)\n", secondsSince(start));

  // Posted, while /status/ is polled on another connection.
  std::atomic<bool> posting{true};
  std::atomic<int> answered{0};
  std::atomic<double> worst{0};
  std::thread poller([&] {
    httplib::Client client("127.0.0.1", server.port());
    while (posting) {
      const auto t = Clock::now();
      if (auto r = client.Get("/status/"); r && r->status == 200) ++answered;
      worst = std::max(worst.load(), secondsSince(t));
    }
  });
  httplib::Client client("127.0.0.1", server.port());
  start = Clock::now();
  auto r = client.Post("/setmbconfig/", big, "application/json");
  const double answer = secondsSince(start);
  std::printf("80,000-member body (%zu bytes) posted to /setmbconfig/: status %d in %.3f s (target < 0.5 s)\n",
              big.size(), r ? r->status : 0, answer);

  // Four clients posting bodies just under the limit, for two seconds.
  int members = 1000;
  while (membersBody(members + 100).size() < 60 * 1024) members += 100;
  const std::string underLimit = membersBody(members);
  std::vector<std::thread> posters;
  std::atomic<int> posted{0};
  answered = 0;
  worst = 0;
  const auto until = Clock::now() + 2s;
  for (int i = 0; i < 4; ++i) {
    posters.emplace_back([&] {
      httplib::Client poster("127.0.0.1", server.port());
      while (Clock::now() < until) {
        if (poster.Post("/setmbconfig/", underLimit, "application/json")) ++posted;
      }
    });
  }
  for (auto& t : posters) t.join();
  posting = false;
  poller.join();
  std::printf("/status/ while 4 clients post %zu-byte bodies (%d posted in 2 s): %d answers, slowest %.3f s\n",
              underLimit.size(), posted.load(), answered.load(), worst.load());
  server.stop();
}

void largeConfigFigure() {
  char dir[] = "/tmp/torvenix-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return;
  const std::string path = std::string(dir) + "/config.json";
  std::string text = "{\"type_opts\": {";
  for (int i = 0; i < 3'000'000; ++i) {
    char entry[48];
    std::snprintf(entry, sizeof entry, "%s\"k%07d\":\"v%07d\"", i == 0 ? "" : ",", i, i);
    text += entry;
  }
  text += "}}";
  writeFileAtomic(path, text, 0600);
  const std::size_t size = text.size();
  text = std::string();
  // Loaded as the program loads it: by its plain name, from the working
  // directory (a path would be no name of the built-in set, and be read for
  // both layers).
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr || ::chdir(dir) != 0) return;
  Config c;
  const auto start = Clock::now();
  const double cpu0 = cpuSeconds();
  const Error err = loadConfig(&c, "config.json");
  const double took = secondsSince(start);
  std::printf("configuration file of %.1f MB with 3,000,000 keys loaded in %.2f s (%.2f s of processor time)%s, "
              "peak memory %.0f MB\n",
              size / 1e6, took, cpuSeconds() - cpu0, err ? (", error: " + err.text()).c_str() : "",
              peakResidentKiB() / 1024.0);
  if (::chdir(cwd) != 0) std::fprintf(stderr, "cannot return to %s\n", cwd);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

void idleFigure(int cap) {
  Config c;
  setUp(&c);
  c.Web.MaxConnections = cap;
  WebServer server(&c);
  if (Error err = server.bind("127.0.0.1:0")) return (void)std::fprintf(stderr, "%s\n", err.text().c_str());
  server.start();
  std::vector<int> fds;
  int answered = 0;
  for (int i = 0; i < 2000; ++i) {
    const int fd = connectTo(server.port(), i);
    if (fd < 0) break;
    fds.push_back(fd);
    if (askStatus(fd)) ++answered;
  }
  std::this_thread::sleep_for(1s);  // let the connections that made room close
  const double cpu0 = cpuSeconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(5s);
  const double share = (cpuSeconds() - cpu0) / secondsSince(start);
  std::printf("%zu idle keep-alive connections (%d answered), cap %d: %.2f %% of a core (target < 5 %%)\n", fds.size(),
              answered, cap, 100 * share);
  for (const int fd : fds) ::close(fd);
  server.stop();
}

void trickleFigure() {
  Config c;
  setUp(&c);
  WebServer server(&c);
  if (Error err = server.bind("127.0.0.1:0")) return (void)std::fprintf(stderr, "%s\n", err.text().c_str());
  server.start();
  const int fd = connectTo(server.port());
  const std::string start = "GET /status/ HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
  const auto began = Clock::now();
  double kept = -1;
  while (secondsSince(began) < 120) {
    ::send(fd, "X", 1, MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0) {
      char buf[4096];
      if (::recv(fd, buf, sizeof buf, 0) <= 0 || (p.revents & (POLLHUP | POLLERR)) != 0) {
        kept = secondsSince(began);
        break;
      }
      // an answer (400) arrived; the close follows
    }
  }
  std::printf("client sending a header byte a second: let go after %.1f s (target < 15 s)\n", kept);
  ::close(fd);
  server.stop();
}

// 1,000 clients, 32 to an address or all from one, each sending the start of
// a request and then a header byte a second, and the operator from an
// address of its own, asking "/status/" once they are all waiting.
void capFigure(bool oneAddress) {
  Config c;
  setUp(&c);
  WebServer server(&c);
  if (Error err = server.bind("127.0.0.1:0")) return (void)std::fprintf(stderr, "%s\n", err.text().c_str());
  server.start();
  std::vector<int> fds;
  const std::string start = "GET /status/ HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 1000; ++i) {
    const int fd = connectTo(server.port(), oneAddress ? 0 : i);
    if (fd < 0) break;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    while (trickling) {
      for (const int fd : fds) ::send(fd, "X", 1, MSG_NOSIGNAL);
      for (int i = 0; i < 10 && trickling; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(1s);  // every one of them has begun
  const int operatorFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000002u);  // 127.0.0.2
  ::bind(operatorFd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto began = Clock::now();
  const bool answered = ::connect(operatorFd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && askStatus(operatorFd, 120000);
  const double waited = secondsSince(began);
  int dropped = 0;
  for (const int fd : fds) {
    char b;
    const ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    // An answer (400 at the header's deadline), the close or a reset.
    dropped += !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
  std::printf("operator at the cap (%d) behind %zu clients trickling their headers from %s: %s after %.1f s, "
              "%d of them let go by then (target: served within seconds)\n",
              kDefaultMaxConnections, fds.size(), oneAddress ? "one address" : "32 to an address",
              answered ? "served" : "not served", waited, dropped);
  trickling = false;
  trickler.join();
  ::close(operatorFd);
  for (const int fd : fds) ::close(fd);
  server.stop();
}

}  // namespace

int main() {
  const int quiet = ::open("/dev/null", O_WRONLY);
  logAttach(quiet, false);
  // 2,000 connections take twice as many descriptors in one process.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  jsonFigures();
  idleFigure(kDefaultMaxConnections);
  idleFigure(2000);
  trickleFigure();
  capFigure(false);
  capFigure(true);
  largeConfigFigure();
  return 0;
}
