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
#include "link/link_stats.h"
#include "link/modbus_frame.h"
#include "link/serial_port.h"

struct HandlerSettings {
  SerialSettings Line;
  std::uint8_t SlaveId = 1;
  std::chrono::nanoseconds Timeout = std::chrono::milliseconds(100);  // for each read from the line
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(60);
};

// One exchange on the line: the reply frame, checked for length, slave
// address and CRC, or the error and the kind of fault behind it.
struct Exchange {
  std::vector<std::uint8_t> Reply;
  Error Err;
  LinkFault Fault = LinkFault::kIo;  // meaningful when Err is set
  std::chrono::nanoseconds Rtt{0};   // start of sending to the last reply byte
};

// What came back to one request, unchecked: the raw material for telling a
// line's faults apart (an echo of the request, another slave, noise).
struct RawExchange {
  std::vector<std::uint8_t> Bytes;  // everything received until the line fell quiet
  Error Err;                        // the port failed; a silent line is no error
  std::chrono::nanoseconds Rtt{0};  // start of sending to the last byte received
  // Bytes the wait for a quiet line threw away before sending: the tail of an
  // earlier exchange, such as a reply that came after its time-out.
  std::vector<std::uint8_t> Late;
};

// The error of a reply that was not alone on the line: a late reply to an
// earlier request, or a reply the drive sent twice.
inline constexpr const char* kStaleReplyText = "modbus: stale or doubled response";
// The error of a request that could not be sent because the line never fell
// quiet.
inline constexpr const char* kLineBusyText = "modbus: line not quiet before request";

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

  // Sends the request and returns the verified reply frame, or the fault.
  // Opens the port when the idle time-out or a lost device has closed it.
  // A reply counts only when it is alone on the line: bytes right before the
  // request are thrown away, bytes right after the reply fail it.
  Exchange transact(const modbus::Request& request);

  // Sends the request and gathers what comes back: waits at most `firstByte`
  // for the first byte, then reads until the line has been quiet for `gap`
  // (at most 256 bytes are kept). The line is made quiet first as for
  // transact; nothing is checked, and nothing counts in the statistics.
  RawExchange probe(const modbus::Request& request, std::chrono::nanoseconds firstByte, std::chrono::nanoseconds gap);

  // The figures since this handler was built (one handler per connect).
  LinkStats& stats() { return stats_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Drained {
    bool Dropped = false;  // bytes came and were thrown away
    bool Quiet = false;    // the line fell quiet for the whole span asked
  };

  void idleLoop();
  // Opens the port when it is closed, counting a reopen; under mu_.
  Error ensureOpen();
  // Reads until `reply` holds `want` bytes; each read waits at most the time-out.
  Error readInto(std::vector<std::uint8_t>* reply, std::size_t want);
  // Waits until the line has been quiet for `quiet`, throwing away what comes
  // meanwhile, for at most `bound` in all.
  Drained drain(std::chrono::nanoseconds quiet, std::chrono::nanoseconds bound,
                std::vector<std::uint8_t>* kept = nullptr);
  // A failed exchange: lets what is still coming die on the line, and puts a
  // lost device's port down so that the next transaction opens it anew.
  Exchange fail(LinkFault fault, Error err, bool careful);
  // Closes a port whose device is gone; the next transaction reopens the path.
  void dropLostDevice();

  const HandlerSettings settings_;
  const std::chrono::nanoseconds silence_;  // 3.5 characters, 1.75 ms above 19200 bit/s

  std::mutex mu_;  // around the port: open, close, transactions and the idle close
  std::condition_variable wake_;
  SerialPort port_;
  bool everOpened_ = false;
  Clock::time_point lastStart_;       // start of the last transaction
  Clock::time_point lineQuietSince_;  // last byte sent or received
  // Transactions still to run with the long checks, after the line showed
  // replies out of place (see transact).
  int carefulLeft_ = 0;
  bool stopping_ = false;
  std::thread idle_;
  LinkStats stats_;
};

class ModbusClient {
 public:
  explicit ModbusClient(std::shared_ptr<ModbusHandler> handler) : handler_(std::move(handler)) {}

  // Function code 3, quantity 1: the two value bytes, high byte first. Every
  // transaction is counted in the handler's statistics.
  Result<std::vector<std::uint8_t>> readHoldingRegister(std::uint16_t address) {
    return readHoldingRegisters(address, 1);
  }

  // Function code 3 for `quantity` registers (1 to 125) from `address`: two
  // value bytes for each, high byte first.
  Result<std::vector<std::uint8_t>> readHoldingRegisters(std::uint16_t address, std::uint16_t quantity);

  // Function code 6: the echoed value bytes; a well-formed echo of another
  // value sets OtherValue along with its error.
  modbus::WriteReply writeSingleRegister(std::uint16_t address, std::uint16_t value);

  const std::shared_ptr<ModbusHandler>& handler() const { return handler_; }

 private:
  std::shared_ptr<ModbusHandler> handler_;
};
