#include "link/serial_port.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "base/text.h"

namespace {

struct Rate {
  std::int32_t BitsPerSecond;
  speed_t Code;
};

constexpr Rate kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

bool speedCode(std::int32_t baud, speed_t* code) {
  if (baud == 0) baud = 19200;
  for (const Rate& r : kRates) {
    if (r.BitsPerSecond == baud) {
      *code = r.Code;
      return true;
    }
  }
  return false;
}

// Errors after which the descriptor is dead: the adapter was pulled out, or
// the line hung up. Anything else (a full buffer, a signal) may pass.
bool deviceGone(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

}  // namespace

Error checkSerialSettings(const SerialSettings& s) {
  speed_t code;
  if (!speedCode(s.BaudRate, &code)) return Error("serial: unsupported baud rate " + std::to_string(s.BaudRate));
  if (s.DataBits != 0 && (s.DataBits < 5 || s.DataBits > 8)) {
    return Error("serial: unsupported character size " + std::to_string(s.DataBits));
  }
  if (s.StopBits < 0 || s.StopBits > 2) return Error("serial: unsupported stop bits " + std::to_string(s.StopBits));
  if (s.Parity != "N" && s.Parity != "E" && s.Parity != "O" && !s.Parity.empty()) {
    return Error("serial: unsupported parity " + s.Parity);
  }
  return Error();
}

int bitsPerCharacter(const SerialSettings& s) {
  const int data = s.DataBits == 0 ? 8 : s.DataBits;
  const int stop = s.StopBits == 2 ? 2 : 1;
  const int parity = s.Parity == "N" ? 0 : 1;
  return 1 + data + parity + stop;
}

SerialPort::~SerialPort() { close(); }

Error SerialPort::open(const SerialSettings& s) {
  if (Error err = checkSerialSettings(s)) return err;
  close();
  const int fd = ::open(s.Device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error(errnoText(errno));

  saved_ = ::tcgetattr(fd, &savedSettings_) == 0;
  if (!saved_) logPrint("serial: could not get setting: " + errnoText(errno));

  // Raw mode built from nothing: receiver on, modem lines ignored, no echo,
  // no line editing, no translation of any character.
  termios t{};
  speed_t code = B19200;
  speedCode(s.BaudRate, &code);
  t.c_cflag = CREAD | CLOCAL;
  switch (s.DataBits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    default: t.c_cflag |= CS8; break;
  }
  if (s.StopBits == 2) t.c_cflag |= CSTOPB;
  if (s.Parity != "N") {
    t.c_cflag |= PARENB;
    if (s.Parity == "O") t.c_cflag |= PARODD;
    t.c_iflag |= INPCK;
  }
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, code);
  cfsetospeed(&t, code);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    const int err = errno;
    ::close(fd);
    saved_ = false;
    return Error("serial: could not set setting: " + errnoText(err));
  }

  // USB adapters hold received bytes back for their latency timer (16 ms on
  // the common chips) unless asked not to; a device that refuses keeps its way.
  serial_struct ss{};
  if (::ioctl(fd, TIOCGSERIAL, &ss) == 0) {
    ss.flags |= ASYNC_LOW_LATENCY;
    ::ioctl(fd, TIOCSSERIAL, &ss);
  }
  fd_ = fd;
  return Error();
}

Error SerialPort::failure(int err) {
  if (deviceGone(err)) gone_ = true;
  return Error(errnoText(err));
}

Error SerialPort::close() {
  if (fd_ < 0) return Error();
  if (saved_ && !gone_ && ::tcsetattr(fd_, TCSANOW, &savedSettings_) != 0) {
    logPrint("serial: could not restore setting: " + errnoText(errno));
  }
  const int fd = fd_;
  fd_ = -1;
  saved_ = false;
  const bool wasGone = gone_;
  gone_ = false;
  // Closing a descriptor whose device has vanished may report the loss once
  // more; the descriptor is released all the same.
  if (::close(fd) != 0 && errno != EINTR && !wasGone) return Error(errnoText(errno));
  return Error();
}

Error SerialPort::writeAll(const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return failure(errno);
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  while (::tcdrain(fd_) != 0) {
    if (errno != EINTR) return failure(errno);
  }
  return Error();
}

Result<std::size_t> SerialPort::read(std::uint8_t* buf, std::size_t n, std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  while (true) {
    const ssize_t r = ::read(fd_, buf, n);
    if (r > 0) return static_cast<std::size_t>(r);
    // End of file on a terminal is a hang-up: the device behind it is gone.
    if (r == 0) return failure(EIO);
    if (errno != EAGAIN && errno != EINTR) return failure(errno);
    // Nothing there yet: wait for it, resuming an interrupted wait with the time left.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error("serial: timeout");
    pollfd p{fd_, POLLIN, 0};
    const timespec ts{static_cast<time_t>(left.count() / 1000000), static_cast<long>(left.count() % 1000000) * 1000};
    const int ready = ::ppoll(&p, 1, &ts, nullptr);
    if (ready < 0 && errno != EINTR) return Error("serial: could not select: " + errnoText(errno));
    if (ready == 0 && Clock::now() >= deadline) return Error("serial: timeout");
    // A hang-up with nothing left to read would wake this wait at once, for
    // ever: the device is gone.
    if (ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (p.revents & POLLIN) == 0) {
      return failure(EIO);
    }
  }
}

void SerialPort::discardInput() {
  if (fd_ < 0) return;
  ::tcflush(fd_, TCIFLUSH);
  std::uint8_t buf[256];
  while (::read(fd_, buf, sizeof buf) > 0) {
  }
}
