// What the Modbus TCP gateway costs a client and the panel.
//
// Simulated drives on one line-speed pseudo-terminal at 19200 bit/s; the
// gateway in the process, asked over loopback TCP. Prints:
//   - a read of 2 registers of a drive through the gateway against the same
//     transaction made directly on the line, the median time per request of
//     each (target 1.05 or less);
//   - 8 TCP clients asking at once while the poller reads 4 drives as fast
//     as the line allows and the panel writes a parameter now and then: the
//     requests each client got answered (none may starve), and the panel's
//     write with its read-back, p99, against the same writes beside the
//     polls alone (target within 10 %).
//
//   torvenix-bench-gateway [path of torvenix-sim]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "config/config.h"
#include "drive/connection.h"
#include "drive/station.h"
#include "drive/write_path.h"
#include "gateway/gateway.h"
#include "support/broker.h"
#include "simulated_line.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBaud = 19200;
constexpr const char* kDrives = "1:M110,2:M110,3:H700,4:V520";
constexpr int kRounds = 6;       // direct and gateway reads alternate in rounds...
constexpr int kReadsARound = 50;  // ...of this many each
constexpr int kClients = 8;
constexpr int kWrites = 300;
constexpr std::uint16_t kWritten = 9;  // P009 of the M110 at 1: limits of its own, no read of another parameter

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

struct Box : SimulatedLine {
  std::unique_ptr<ModbusGateway> gateway;
  int port = 0;
};

bool start(Box& b, const std::string& simPath) {
  if (!startSimulatedLine(b, simPath, kDrives, kBaud)) return false;
  Config& c = b.c;
  b.port = freeLoopbackPort();
  GatewayConfig settings;
  settings.Listen = "127.0.0.1:" + std::to_string(b.port);
  settings.Allow = {"127.0.0.0/8"};
  b.gateway = std::make_unique<ModbusGateway>(c, settings);
  return !b.gateway->start();
}

// A Modbus TCP client of the plainest kind: one request, then its answer.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads 2 registers at `address` of drive `unit`; true on an answer
  // that is no exception.
  bool read(std::uint8_t unit, std::uint16_t address) {
    ++transaction_;
    const std::uint8_t req[12] = {static_cast<std::uint8_t>(transaction_ >> 8), static_cast<std::uint8_t>(transaction_), 0, 0, 0,
                                  6, unit, 3, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address), 0, 2};
    if (fd_ < 0 || ::send(fd_, req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req)) return false;
    std::uint8_t ans[13];
    std::size_t got = 0;
    while (got < 9) {  // header and function, then the rest of a read's answer
      const ssize_t n = ::recv(fd_, ans + got, (got < 9 ? 9 : sizeof ans) - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    if ((ans[7] & 0x80) != 0) return false;
    while (got < sizeof ans) {
      const ssize_t n = ::recv(fd_, ans + got, sizeof ans - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::uint16_t transaction_ = 0;
};

// The panel's write and its read-back, one every 40 to 80 ms so that they
// land at every point of the line's work; their latencies.
std::vector<double> panelWrites(Config& c) {
  const std::shared_ptr<Drive> d = *stationOf(c).find("1");
  std::vector<double> out;
  for (int i = 0; i < kWrites; ++i) {
    const Clock::time_point t0 = Clock::now();
    writeRegChecked(c, kWritten, static_cast<std::uint16_t>(100 + i % 2), WriteOrigin{"web", "", "127.0.0.1"}, nullptr,
                    nullptr, d.get());
    out.push_back(secondsOf(Clock::now() - t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + (i * 7) % 41));
  }
  return out;
}

std::uint64_t polls(Station& station) {
  std::uint64_t n = 0;
  for (const auto& d : station.drives()) n += d->lastPoll().Polls;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string simPath = argc > 1 ? argv[1] : TORVENIX_SIM;
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  logAttach(devNull, false);

  Box box;
  if (!start(box, simPath)) {
    std::fprintf(stderr, "the line of drives or the gateway did not start\n");
    return 1;
  }
  Config& c = box.c;

  // One client, one request at a time, against the same reads made by the
  // program itself.
  std::vector<double> direct, through;
  {
    Client client(box.port);
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kReadsARound; ++i) {
        const Clock::time_point t0 = Clock::now();
        if (!lineOf(c).readBlock(1, 7, 2, LinePriority::kInteractive)) {
          std::fprintf(stderr, "a direct read failed\n");
          return 1;
        }
        direct.push_back(secondsOf(Clock::now() - t0));
      }
      for (int i = 0; i < kReadsARound; ++i) {
        const Clock::time_point t0 = Clock::now();
        if (!client.read(1, 7)) {
          std::fprintf(stderr, "a read through the gateway failed\n");
          return 1;
        }
        through.push_back(secondsOf(Clock::now() - t0));
      }
    }
  }

  // The panel's writes beside the polls alone, then beside 8 clients too.
  Station& station = stationOf(c);
  station.startPoller();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::uint64_t p0 = polls(station);
  Clock::time_point t0 = Clock::now();
  const std::vector<double> alone = panelWrites(c);
  const double pollRateAlone = static_cast<double>(polls(station) - p0) / secondsOf(Clock::now() - t0);

  std::atomic<bool> stop{false};
  std::vector<std::uint64_t> served(kClients, 0);
  std::vector<bool> failed(kClients, false);
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&, k] {
      Client client(box.port);
      const auto unit = static_cast<std::uint8_t>(1 + k % 4);
      while (!stop) {
        if (!client.read(unit, static_cast<std::uint16_t>(k))) {
          failed[k] = true;
          return;
        }
        ++served[k];
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::vector<std::uint64_t> servedBefore = served;
  p0 = polls(station);
  t0 = Clock::now();
  const std::vector<double> beside = panelWrites(c);
  const double window = secondsOf(Clock::now() - t0);
  const double pollRateBeside = static_cast<double>(polls(station) - p0) / window;
  std::vector<std::uint64_t> inWindow(kClients);
  for (int k = 0; k < kClients; ++k) inWindow[k] = served[k] - servedBefore[k];
  stop = true;
  for (std::thread& t : clients) t.join();
  station.stopPoller();
  box.gateway->stop();

  const double directMedian = percentile(direct, 0.5), throughMedian = percentile(through, 0.5);
  const auto [least, most] = std::minmax_element(inWindow.begin(), inWindow.end());
  const double mean = static_cast<double>(std::accumulate(inWindow.begin(), inWindow.end(), std::uint64_t{0})) / kClients;
  const bool anyFailed = std::find(failed.begin(), failed.end(), true) != failed.end();
  const double p99Alone = percentile(alone, 0.99), p99Beside = percentile(beside, 0.99);

  std::printf("%d drives (%s) at %d bit/s, the gateway on loopback TCP\n", 4, kDrives, kBaud);
  std::printf("%-52s %10s %10s %8s %8s\n", "", "gateway", "direct", "ratio", "target");
  std::printf("%-52s %7.2f ms %7.2f ms %8.3f %8s\n", "read of 2 registers, median", throughMedian * 1e3, directMedian * 1e3, throughMedian / directMedian, "<=1.05");
  std::printf("%-52s %7.2f ms %7.2f ms %8.3f\n", "read of 2 registers, mean",
              std::accumulate(through.begin(), through.end(), 0.0) / static_cast<double>(through.size()) * 1e3,
              std::accumulate(direct.begin(), direct.end(), 0.0) / static_cast<double>(direct.size()) * 1e3,
              std::accumulate(through.begin(), through.end(), 0.0) / std::accumulate(direct.begin(), direct.end(), 0.0));
  std::printf("\n%d clients at once beside the poller of 4 drives, %.1f s:\n", kClients, window);
  std::printf("  requests answered per client: least %llu, most %llu, mean %.1f (least/mean %.2f)%s\n",
              static_cast<unsigned long long>(*least), static_cast<unsigned long long>(*most), mean,
              static_cast<double>(*least) / mean, anyFailed ? ", A CLIENT FAILED" : "");
  std::printf("  polls a second: %.1f beside the clients, %.1f without them\n", pollRateBeside, pollRateAlone);
  std::printf("%-52s %10s %10s %8s %8s\n", "", "clients", "polls only", "ratio", "target");
  std::printf("%-52s %7.1f ms %7.1f ms %8.3f %8s\n", "panel write + read-back, p99", p99Beside * 1e3, p99Alone * 1e3,
              p99Beside / p99Alone, "<=1.10");
  std::printf("%-52s %7.1f ms %7.1f ms %8.3f\n", "panel write + read-back, median", percentile(beside, 0.5) * 1e3,
              percentile(alone, 0.5) * 1e3, percentile(beside, 0.5) / percentile(alone, 0.5));
  return 0;
}
