// A Linux serial port in raw mode, as a Modbus RTU line needs it.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

struct SerialSettings {
  std::string Device;
  std::int32_t BaudRate = 19200;  // 0 means 19200
  std::int32_t DataBits = 8;      // 5 to 8; 0 means 8
  std::string Parity = "N";       // "N", "E", "O"; empty means even
  std::int32_t StopBits = 1;      // 1 or 2; 0 means 1
};

// Checks the settings without touching a device: "serial: unsupported baud
// rate %v", "... character size %v", "... stop bits %v", "... parity %v".
Error checkSerialSettings(const SerialSettings& s);

// Bits one character takes on the line: start, data, parity and stop bits.
int bitsPerCharacter(const SerialSettings& s);

class SerialPort {
 public:
  SerialPort() = default;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  ~SerialPort();

  // Checks the settings, opens the device and puts it into raw mode. The
  // device's own settings are saved and put back by close().
  Error open(const SerialSettings& s);

  // Restores the saved settings and closes the device; closing a port that
  // is not open succeeds and does nothing. A device that is gone gets no
  // settings put back: there is nothing left to put them on.
  Error close();

  bool isOpen() const { return fd_ >= 0; }

  // True once a read, write or wait has found the device gone (unplugged
  // adapter, hung-up line): the descriptor will never work again, and only
  // opening the path anew can reach the device, or its successor.
  bool gone() const { return gone_; }

  // Writes every byte, then waits until they have left the port.
  Error writeAll(const std::uint8_t* data, std::size_t n);

  // Reads what is there, up to n bytes, waiting at most `timeout` for the
  // first of them: "serial: timeout" when nothing comes.
  Result<std::size_t> read(std::uint8_t* buf, std::size_t n, std::chrono::nanoseconds timeout);

  // Throws away everything received and not yet read.
  void discardInput();

 private:
  // The error for a failed call; notes a device that is gone.
  Error failure(int err);

  int fd_ = -1;
  bool saved_ = false;
  bool gone_ = false;
  termios savedSettings_{};
};
