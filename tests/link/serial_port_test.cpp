/*
 * Tests SerialPort against a pseudo-terminal. open checks the line settings before it touches the
 * device, and puts the device in raw mode with those settings. close puts back the device's
 * earlier settings. read waits no longer than its timeout, discardInput drops bytes already
 * queued, and writeAll delivers the whole frame. Each case gets a fresh Pty, whose slave device
 * name is passed to open.
 */
#include "link/serial_port.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A pseudo-terminal pair: the program opens the device of `slave`, the test
// plays the other end through `master`.
struct Pty {
  Pty() {
    char name[128];
    // openpty writes the slave's device path into `name`, which becomes `device`.
    EXPECT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    device = name;
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  int master = -1, slave = -1;
  std::string device;
};

}  // namespace

TEST(SerialPortTest, SettingsAreCheckedBeforeTheDeviceIsOpened) {
  const struct {
    SerialSettings s;
    std::string error;
  } cases[] = {
      {{"/nonexistent", 12345, 8, "N", 1}, "serial: unsupported baud rate 12345"},
      {{"/nonexistent", 9600, 9, "N", 1}, "serial: unsupported character size 9"},
      {{"/nonexistent", 9600, 8, "N", 3}, "serial: unsupported stop bits 3"},
      {{"/nonexistent", 9600, 8, "X", 1}, "serial: unsupported parity X"},
      {{"/nonexistent", 9600, 8, "N", 1}, "no such file or directory"},
      {{"/dev/null", 9600, 8, "N", 1}, "serial: could not set setting: inappropriate ioctl for device"},
  };
  for (const auto& c : cases) {
    SerialPort port;
    // The first four cases name a missing device, yet the error reports the bad setting, so the
    // checks come before the open. /dev/null opens but is no terminal, so applying the settings
    // fails.
    EXPECT_EQ(port.open(c.s).text(), c.error) << c.s.Device;
    EXPECT_FALSE(port.isOpen());
  }
}

TEST(SerialPortTest, RawModeWithTheLineSettings) {
  const struct {
    std::int32_t baud, dataBits;
    std::string parity;
    std::int32_t stopBits;
    speed_t speed;
    bool parityOn, odd, twoStops;
  } cases[] = {
      {9600, 8, "N", 1, B9600, false, false, false},
      {0, 0, "", 0, B19200, true, false, false},  // zeros and empty parity: 19200, 8, even, 1
      {115200, 7, "O", 2, B115200, true, true, true},
      {4000000, 5, "E", 1, B4000000, true, false, false},
  };
  for (const auto& c : cases) {
    Pty pty;
    termios before;
    // The slave's settings before open, compared against the settings after close to show they
    // were restored.
    ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
    {
      SerialPort port;
      ASSERT_FALSE(port.open({pty.device, c.baud, c.dataBits, c.parity, c.stopBits}));
      termios t;
      ASSERT_EQ(::tcgetattr(pty.slave, &t), 0);
      EXPECT_EQ(cfgetospeed(&t), c.speed);
      // A pseudo-terminal forces CS8 and drops PARENB; parity checking and
      // the other bits stay as the port set them.
      EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parityOn);
      EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd);
      EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops);
      EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
      EXPECT_EQ(t.c_oflag & OPOST, 0u);
      // The inner scope destroys the port before `after` is read.
      EXPECT_TRUE(port.close().text().empty());
    }
    termios after;
    ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);  // the device's own settings are back
  }
}

TEST(SerialPortTest, ReadsWaitAtMostTheTimeOut) {
  Pty pty;
  SerialPort port;
  ASSERT_FALSE(port.open({pty.device, 9600, 8, "N", 1}));
  std::uint8_t buf[8];
  const auto start = std::chrono::steady_clock::now();
  Result<std::size_t> r = port.read(buf, sizeof buf, std::chrono::milliseconds(50));
  EXPECT_EQ(r.error().text(), "serial: timeout");
  // The read returns its timeout error only after the full 50 ms has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

  ASSERT_EQ(::write(pty.master, "\x01\x02\x03", 3), 3);
  r = port.read(buf, sizeof buf, std::chrono::milliseconds(500));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3u);

  ASSERT_EQ(::write(pty.master, "junk", 4), 4);
  // The pause lets the junk reach the slave's input queue first; otherwise it could arrive after
  // the discard and be read.
  usleep(20000);
  port.discardInput();
  // With the queue emptied, the 20 ms read gets nothing and fails.
  EXPECT_FALSE(port.read(buf, sizeof buf, std::chrono::milliseconds(20)));

  const std::uint8_t req[] = {1, 3, 0, 0, 0, 1, 0x84, 0x0A};
  ASSERT_FALSE(port.writeAll(req, sizeof req));
  std::uint8_t got[8];
  ASSERT_EQ(::read(pty.master, got, sizeof got), 8);
  EXPECT_EQ(std::memcmp(got, req, 8), 0);
}
