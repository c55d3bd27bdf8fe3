/*
 * Acts as a Modbus RTU slave on a pseudo-terminal whose other end is named by device_. A thread
 * running serve() cuts the master side's bytes into 8-byte requests and drops those with a bad CRC
 * or another slave id. It replies no sooner than a real line at the set baud rate would carry the
 * request, the gap and the reply. The settings can add stalls, a second differing reply or a
 * repeated one.
 */
#include "support/rtu_slave.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Frame = std::vector<std::uint8_t>;

// CRC-16 of Modbus, bit by bit: kept apart from the master's table-driven one.
std::uint16_t crc(const std::uint8_t* p, std::size_t n) {
  std::uint16_t c = 0xFFFF;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int b = 0; b < 8; ++b) c = (c & 1) != 0 ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : static_cast<std::uint16_t>(c >> 1);
  }
  return c;
}

void seal(Frame& f) {
  const std::uint16_t c = crc(f.data(), f.size());
  f.push_back(static_cast<std::uint8_t>(c & 0xFF));
  f.push_back(static_cast<std::uint8_t>(c >> 8));
}

// Sleeping until 500 µs before t and spinning for the rest keeps a late wake-up from pushing the
// write past t.
void sleepUntil(Clock::time_point t) {
  // The last half millisecond on the clock: a sleeping thread wakes late.
  const auto early = t - std::chrono::microseconds(500);
  if (Clock::now() < early) std::this_thread::sleep_until(early);
  while (Clock::now() < t) {
  }
}

void writeAll(int fd, const Frame& f) {
  for (std::size_t done = 0; done < f.size();) {
    const ssize_t w = write(fd, f.data() + done, f.size() - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
    } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
      return;
    }
  }
}

void discardPending(int fd) {
  std::uint8_t buf[256];
  // A poll with a zero time-out reads until nothing is waiting, which drops whatever the master
  // sent while the slave stalled.
  for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0; p.revents = 0) {
    if (read(fd, buf, sizeof buf) <= 0) return;
  }
}

std::uint16_t word(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

RtuSlave::RtuSlave(Settings s) : s_(s) {
  termios raw{};
  cfmakeraw(&raw);
  cfsetspeed(&raw, B9600);
  // When the pair or its name cannot be had, device_ stays empty and no thread starts.
  if (openpty(&master_, &slave_, nullptr, &raw, nullptr) != 0) return;
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) return;
  device_ = name;
  thread_ = std::thread([this] { serve(); });
}

RtuSlave::~RtuSlave() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (int fd : {master_, slave_}) {
    if (fd >= 0) close(fd);
  }
}

void RtuSlave::serve() {
  prctl(PR_SET_TIMERSLACK, 1UL);
  // At 9600 baud, a character of 10 bits is 1,041,666 ns, and silence, 3.5 characters, is about
  // 3.65 ms.
  const auto character = std::chrono::nanoseconds(10'000'000'000LL / s_.Baud);  // 8N1
  const auto silence = character * 7 / 2;
  Frame in;
  while (!stop_) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0 || (p.revents & POLLIN) == 0) {
      in.clear();  // a frame's bytes come together; a pause ends what was there
      continue;
    }
    std::uint8_t buf[64];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) continue;
    in.insert(in.end(), buf, buf + n);
    // Both requests the master makes are 8 bytes long.
    while (in.size() >= 8) {
      const Frame req(in.begin(), in.begin() + 8);
      in.erase(in.begin(), in.begin() + 8);
      const auto arrived = Clock::now();
      // The CRC travels low byte first, the order in which seal() appends it.
      if ((req[6] | req[7] << 8) != crc(req.data(), 6)) {
        in.clear();  // out of step: start afresh with the next burst
        continue;
      }
      if (req[0] != s_.SlaveId) continue;
      const std::uint64_t number = ++heard_;
      const auto answer = [&](std::uint16_t (*value)(std::uint16_t)) {
        Frame reply;
        reply.reserve(256);
        reply.insert(reply.end(), req.begin(), req.begin() + 2);
        // Example: 01 03 00 09 00 02 reads registers 9 and 10 and gets 01 03 04, their four bytes
        // and a CRC. Function 6 is echoed. Any other function, or a count outside 1..125, gets the
        // exception reply with code 1.
        if (req[1] == 3 && word(&req[4]) >= 1 && word(&req[4]) <= 125) {
          const std::uint16_t first = word(&req[2]), count = word(&req[4]);
          reply.push_back(static_cast<std::uint8_t>(2 * count));
          for (std::uint16_t i = 0; i < count; ++i) {
            const std::uint16_t v = value(static_cast<std::uint16_t>(first + i));
            reply.push_back(static_cast<std::uint8_t>(v >> 8));
            reply.push_back(static_cast<std::uint8_t>(v & 0xFF));
          }
        } else if (req[1] == 6) {
          reply.insert(reply.end(), req.begin() + 2, req.begin() + 6);
        } else {
          reply = {req[0], static_cast<std::uint8_t>(req[1] | 0x80), 1};
        }
        seal(reply);
        return reply;
      };
      const Frame reply = answer(&valueOf);
      const auto onWire = character * static_cast<std::int64_t>(reply.size());
      // With BusyEvery 3, the 3rd, 6th and every later third accepted request waits until
      // BusyAfter past its arrival instead of the line time. Bytes sent meanwhile are thrown away,
      // and then the reply still goes out.
      const bool busy = s_.BusyEvery > 0 && number % static_cast<std::uint64_t>(s_.BusyEvery) == 0;
      if (busy) {
        sleepUntil(arrived + s_.BusyAfter);
        discardPending(master_);
        in.clear();
      } else {
        // Example at 9600 baud for a 2-register read: 8.33 ms of request, 3.65 ms of silence and 9
        // reply bytes taking 9.38 ms put the write about 21.4 ms after arrival.
        sleepUntil(arrived + character * 8 + silence + onWire);
      }
      writeAll(master_, reply);
      if (s_.TwinAfter) {
        sleepUntil(Clock::now() + *s_.TwinAfter + onWire);
        writeAll(master_, answer(&twinValueOf));
      }
      if (s_.DoubleEvery > 0 && number % static_cast<std::uint64_t>(s_.DoubleEvery) == 0) {
        sleepUntil(Clock::now() + s_.DoubleGap + onWire);
        writeAll(master_, reply);
      }
    }
  }
}
