// The Modbus RTU master on one serial line: a handler that owns the port and
// its settings, and a client bound to it that makes the two transactions the
// program needs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "link/link_stats.h"
#include "link/modbus_frame.h"
#include "link/reply_pace.h"
#include "link/serial_port.h"

struct HandlerSettings {
  SerialSettings Line;
  std::uint8_t SlaveId = 1;  // for the log line only: each request names its own slave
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
  // The transaction's number on its handler, for asking later whether the
  // reply it took proved to be another request's (ModbusHandler::overturned).
  std::uint64_t Seq = 0;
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

  // Sends the request and returns the verified reply frame, or the fault;
  // every try is counted in the statistics. Opens the port when the idle
  // time-out or a lost device has closed it.
  //
  // A reply counts only when it can be nobody else's: bytes right before
  // the request are thrown away, bytes right after the reply fail it, and a
  // reply whose timing is out of step with the drive's pace (see
  // reply_pace.h) is either waited out for a whole time-out or refused. A
  // read whose reply is in doubt (none in time, damaged, refused as stale)
  // is sent once more after the line has fallen quiet: a late answer to the
  // first try is then the same register's.
  Exchange transact(const modbus::Request& request);

  // True when the reply the transaction numbered `seq` took turned out,
  // from the replies after it, to have been another request's: its value
  // must be read again. Remembers the last 256 such transactions.
  bool overturned(std::uint64_t seq) const;

  // Waits until the drive owes nothing: the line quiet for as long as the
  // drive takes to answer a request. A reply that comes meanwhile overturns
  // the replies taken back to back before it. For the end of a run of reads
  // whose values must all be the drive's own.
  void settle();

  // Sends the request and gathers what comes back: waits at most `firstByte`
  // for the first byte, then reads until the line has been quiet for `gap`
  // (at most 256 bytes are kept). The line is made quiet first as for
  // transact; nothing is checked, and nothing counts in the statistics.
  RawExchange probe(const modbus::Request& request, std::chrono::nanoseconds firstByte, std::chrono::nanoseconds gap);

  // The figures since this handler was built (one handler per connect).
  LinkStats& stats() { return stats_; }

  // The same figures for each slave address asked since, by the requests
  // sent to it; the line's own events (stale bytes, reopenings) are the
  // line's alone. Never waits for a transaction.
  std::map<std::uint8_t, LinkStatsSnapshot> slaveStats();

 private:
  using Clock = std::chrono::steady_clock;
  struct Drained {
    bool Dropped = false;  // bytes came and were thrown away
    bool Quiet = false;    // the line fell quiet for the whole span asked
  };
  // A reply taken back to back with the ones before it, since the line was
  // last seen to owe nothing.
  struct Taken {
    std::uint64_t Seq = 0;
    modbus::Request Request{};
    std::vector<std::uint8_t> Reply;
    // The reply before it once more, for another request: where a copy would
    // have put the drive a reply behind.
    bool Repeat = false;
    // It came sooner than the drive has ever answered: if the drive owes a
    // reply, it comes within this span after it (see attempt). A quiet span
    // proves the reply the drive's own, and its turnaround is learnt then.
    std::chrono::nanoseconds Listen{0};
    std::chrono::nanoseconds Turnaround{0};
  };

  void idleLoop();
  // Opens the port when it is closed, counting a reopen; under mu_.
  Error ensureOpen();
  // One request on the line and its reply. `again` marks the second try of a
  // read: any reply to it is the same register's, so its timing is not
  // judged, and whatever follows it is waited out and dropped.
  Exchange attempt(const modbus::Request& request, bool again);
  // Reads until `reply` holds `want` bytes; each read waits at most the time-out.
  Error readInto(std::vector<std::uint8_t>* reply, std::size_t want);
  // Waits until the line has been quiet for `quiet`, throwing away what comes
  // meanwhile, for at most `bound` in all.
  Drained drain(std::chrono::nanoseconds quiet, std::chrono::nanoseconds bound,
                std::vector<std::uint8_t>* kept = nullptr);
  // A failed exchange: lets what is still coming die on the line, and puts a
  // lost device's port down so that the next transaction opens it anew.
  Exchange fail(LinkFault fault, Error err);
  // Closes a port whose device is gone; the next transaction reopens the path.
  void dropLostDevice();
  // The replies taken since the last repeat were another request's, and
  // without a repeat all of them: the line has shown that the drive was a
  // reply behind. With `onlyAfterRepeat`, only the last reply, and only when
  // it was a repeat. The line owes nothing after the failure that follows,
  // so they are forgotten.
  void overturnTaken(bool onlyAfterRepeat = false);
  // How long a drive at its usual pace takes to answer `request` with a reply
  // of `replyBytes`, and the silence after it.
  std::chrono::nanoseconds answerSpan(const modbus::Request& request, std::size_t replyBytes) const;

  const HandlerSettings settings_;
  const std::chrono::nanoseconds silence_;    // 3.5 characters, 1.75 ms above 19200 bit/s
  const std::chrono::nanoseconds character_;  // one character on the wire

  std::mutex mu_;  // around the port: open, close, transactions and the idle close
  std::condition_variable wake_;
  SerialPort port_;
  bool everOpened_ = false;
  Clock::time_point lastStart_;       // start of the last transaction
  Clock::time_point lineQuietSince_;  // last byte sent or received
  // Since this the line is unknown (the port opened): every slave counts
  // as heard.
  Clock::time_point openedAt_;
  // When each slave was asked and heard. A slave is heard by the bytes that
  // come after a request to it and before the next request goes out, its
  // reply or a late one: on a line of several slaves, another slave's reply
  // is no sign of life of a silent one.
  struct SlaveTimes {
    Clock::time_point LastStart;      // start of its last transaction
    Clock::time_point PreviousStart;  // start of the one before it
    Clock::time_point HeardAt;        // last byte heard from it
  };
  std::map<std::uint8_t, SlaveTimes> slaveTimes_;
  std::uint8_t addressed_ = 0;  // the slave of the last request sent; 0 before any
  // Bytes received now: the line is not quiet, and the slave last addressed
  // is heard.
  void heard();
  ReplyPace pace_;
  // The next reply is trusted only after a whole time-out of quiet behind
  // it: bytes came out of turn.
  bool waitOutNext_ = false;
  std::vector<Taken> taken_;  // the last few back to back since the line last owed nothing, oldest first
  std::uint64_t sequence_ = 0;
  bool stopping_ = false;
  std::thread idle_;
  LinkStats stats_;
  // Its own lock, not the transaction's: the figures are read while the
  // line is busy. The map only grows; each entry has its own lock.
  std::mutex slaveMu_;
  std::map<std::uint8_t, std::unique_ptr<LinkStats>> slaveStats_;
  void recordFor(const modbus::Request& request, const Exchange& e);

  mutable std::mutex overturnedMu_;  // never held with mu_ waiting on the line
  std::vector<std::uint64_t> overturned_;
};

// The transactions the program needs, each addressed to the slave it
// names: one client serves every drive on its line, and the line's rules
// (the quiet before a request, the pace of replies, the second try) stay
// the handler's, per line, whichever slave a request is for.
class ModbusClient {
 public:
  explicit ModbusClient(std::shared_ptr<ModbusHandler> handler) : handler_(std::move(handler)) {}

  // Function code 3, quantity 1: the two value bytes, high byte first. Every
  // transaction is counted in the handler's statistics. `seq`, when given,
  // receives the transaction's number (see ModbusHandler::overturned).
  Result<std::vector<std::uint8_t>> readHoldingRegister(std::uint8_t slave, std::uint16_t address,
                                                        std::uint64_t* seq = nullptr) {
    return readHoldingRegisters(slave, address, 1, seq);
  }

  // Function code 3 for `quantity` registers (1 to 125) from `address`: two
  // value bytes for each, high byte first.
  Result<std::vector<std::uint8_t>> readHoldingRegisters(std::uint8_t slave, std::uint16_t address,
                                                         std::uint16_t quantity, std::uint64_t* seq = nullptr);

  // The same for function 3 or 4 (modbus::kReadInputRegisters).
  Result<std::vector<std::uint8_t>> readRegisters(std::uint8_t function, std::uint8_t slave, std::uint16_t address,
                                                  std::uint16_t quantity, std::uint64_t* seq = nullptr);

  // Function code 6: the echoed value bytes; a well-formed echo of another
  // value sets OtherValue along with its error.
  modbus::WriteReply writeSingleRegister(std::uint8_t slave, std::uint16_t address, std::uint16_t value);

  const std::shared_ptr<ModbusHandler>& handler() const { return handler_; }

 private:
  std::shared_ptr<ModbusHandler> handler_;
};
