// The Modbus RTU master on one serial line: a handler that owns the port and
// its settings, and a client bound to it that makes the two transactions the
// program needs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "link/modbus_frame.h"
#include "link/serial_port.h"

struct HandlerSettings {
  SerialSettings Line;
  std::uint8_t SlaveId = 1;
  std::chrono::nanoseconds Timeout = std::chrono::milliseconds(100);  // for each read from the line
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(60);
};

class ModbusHandler {
 public:
  explicit ModbusHandler(HandlerSettings s);
  ModbusHandler(const ModbusHandler&) = delete;
  ModbusHandler& operator=(const ModbusHandler&) = delete;
  ~ModbusHandler();

  const HandlerSettings& settings() const { return settings_; }

  // Every setting on one line, for the log.
  std::string describe() const;

  Error open();
  Error close();
  bool isOpen();

  // Sends the request and returns the verified reply frame. Opens the port
  // when the idle time-out has closed it. Faults of the line and of the frame
  // come back as the serial and Modbus error texts.
  Result<std::vector<std::uint8_t>> transact(const modbus::Request& request);

 private:
  void idleLoop();
  void sleepForSilence();
  // Reads until `reply` holds `want` bytes; each read waits at most the time-out.
  Error readInto(std::vector<std::uint8_t>* reply, std::size_t want);
  // After a time-out or a bad frame: lets a late reply arrive and die here.
  void discardLateBytes();

  const HandlerSettings settings_;
  const std::chrono::nanoseconds silence_;  // 3.5 characters, 1.75 ms above 19200 bit/s
  const std::chrono::nanoseconds grace_;

  std::mutex mu_;  // around the port: open, close, transactions and the idle close
  std::condition_variable wake_;
  SerialPort port_;
  std::chrono::steady_clock::time_point lastStart_;  // start of the last transaction
  std::chrono::steady_clock::time_point lineQuietSince_;  // last byte sent or received
  bool stopping_ = false;
  std::thread idle_;
};

class ModbusClient {
 public:
  explicit ModbusClient(std::shared_ptr<ModbusHandler> handler) : handler_(std::move(handler)) {}

  // Function code 3, quantity 1: the two value bytes, high byte first.
  Result<std::vector<std::uint8_t>> readHoldingRegister(std::uint16_t address);

  // Function code 6: the echoed value bytes; a well-formed echo of another
  // value sets OtherValue along with its error.
  modbus::WriteReply writeSingleRegister(std::uint16_t address, std::uint16_t value);

  const std::shared_ptr<ModbusHandler>& handler() const { return handler_; }

 private:
  std::shared_ptr<ModbusHandler> handler_;
};
