// The serial line: its port and the Modbus master on it, the lock that
// lets one transaction at a time onto it, and what the line knows of its
// own state (taken by a scan, its port failed, why it did not open).
// Every drive on the line reaches it through here; the line names the slave
// of each request and keeps the master's rules (the quiet before a request,
// the pace of replies, the second try) per line, whichever drive a request
// is for.
//
// The line's lock is the only lock ever held across a transaction, and it
// is held for one transaction at a time, never between two. Waiters are
// served by priority (LinePriority), then in the order they came; a waiter
// passed over too often goes next (base/priority_lock.h). The record's lock
// Mu is never taken while the line's lock is held, except by connect and
// disconnect and the shutdown, which take Mu first.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/priority_lock.h"
#include "link/link_stats.h"

struct Config;
class ModbusHandler;
class ModbusClient;

// Who waits for the line, most urgent first: a write reaches the drive
// after at most the transaction on the line.
enum class LinePriority {
  kWrite,        // writes and commands, their read-backs and the limits they are checked against
  kInteractive,  // single reads and state reads that a person waits for
  kTable,        // the reads of a whole table
  kPoll,         // background reads: the poller, the metrics, the broker's state
};

// The link as a person needs to see it: its figures, and what is wrong with
// its port.
struct LinkState {
  LinkStatsSnapshot Stats;  // the line's figures since the connect
  std::map<std::uint8_t, LinkStatsSnapshot> Slaves;  // the same for each slave address asked
  // While connected: the port failed the last transaction (the device is
  // gone, or its port refuses), and this is the port's error; empty while
  // the port works and before the first transaction.
  std::string PortFault;
  // Why the last connect, or the one at start, could not open the port;
  // empty once one has opened it.
  std::string OpenError;
};

class Line;

// The record's line, made with the first call. Takes neither Mu nor the
// line's lock.
Line& lineOf(Config& c);

class Line {
 public:
  // The line of the record's "mb" settings; nothing is opened before
  // connect(). REQUIRES: the record outlives the line.
  explicit Line(Config& c);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // The line held for one transaction, or one wait on the line, at a
  // priority; let go when it goes.
  class Turn {
   public:
    Turn(Line& line, LinePriority p) : line_(line) { line_.lock_.lock(static_cast<int>(p)); }
    ~Turn() { line_.lock_.unlock(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    Line& line_;
  };

  // One transaction each, on a turn of its own at priority `p`. In
  // emulation they answer by themselves. Errors: the text of the operation
  // that holds the line (kLineTaken), "не установлено соединение с портом"
  // and "нет соединения" (kNotConnected), and the master's own. `ticket`,
  // when given, receives what overturned() needs (0 for a read that used no
  // line). REQUIRES: Mu not held.
  Result<std::uint16_t> read(std::uint8_t slave, std::uint16_t address, LinePriority p,
                             std::uint64_t* ticket = nullptr);
  // `count` registers from `address` (1 to 125).
  Result<std::vector<std::uint16_t>> readBlock(std::uint8_t slave, std::uint16_t address, std::uint16_t count,
                                               LinePriority p, std::uint64_t* ticket = nullptr);
  // The same with function code 4 (input registers), for whoever asks the
  // drive for those by name (a Modbus TCP client through the gateway).
  Result<std::vector<std::uint16_t>> readInputs(std::uint8_t slave, std::uint16_t address, std::uint16_t count,
                                                LinePriority p);
  // Function code 6: the two value bytes the drive reports as stored (an
  // echo of another value is the drive's answer, not a fault).
  Result<std::vector<std::uint8_t>> write(std::uint8_t slave, std::uint16_t reg, std::uint16_t value,
                                          LinePriority p = LinePriority::kWrite);

  // A write at priority `p` and then, when it went through, a read of
  // `readBack` (its own transaction, on its own turn): the line is handed
  // from the one to the other so that no less urgent waiter comes between
  // them (PriorityLock::handOver). No read without a write that went
  // through.
  struct WriteRead {
    Result<std::vector<std::uint8_t>> Written = std::vector<std::uint8_t>{};
    std::optional<Result<std::uint16_t>> Back;
  };
  WriteRead writeThenRead(std::uint8_t slave, std::uint16_t reg, std::uint16_t value, std::uint16_t readBack,
                          LinePriority p = LinePriority::kWrite);

  // True when the reply a read took (its ticket) was shown by the replies
  // after it to be another request's. Never waits for the line.
  bool overturned(std::uint64_t ticket);

  // Waits on a turn until the drives owe no reply (ModbusHandler::settle).
  void settle(LinePriority p);

  // Builds a handler from the record's serial settings, opens its port and
  // puts it in place; in emulation only marks the link open. Takes Mu, then
  // the line's lock.
  Error connect();
  // Closes the port opened by this run; in emulation only marks the link
  // closed. Takes Mu, then the line's lock.
  Error disconnect();

  // The line's figures since the last connect (all zero before the first
  // one, and in emulation). Takes Mu to find the link, never the line's lock.
  LinkStatsSnapshot stats();
  // Takes Mu, never the line's lock.
  LinkState state();

  // The handler of the last connect, when there is one. REQUIRES: Mu or a
  // turn of the line held.
  std::shared_ptr<ModbusHandler> handler() const;

  // Takes the line for an operation of its own (a bus scan, which changes
  // its settings): until release(), every transaction fails at once with
  // `why`, and the connected link's port is closed so that no two
  // descriptors share the line (it opens again with its next transaction).
  // False when another operation holds it. Takes the line's lock.
  bool take(const std::string& why);
  void release();
  // What holds the line for itself; empty when nothing does. Takes the
  // line's lock.
  std::string takenBy();

 private:
  // Under the turn held: why no transaction may go on the line now.
  Error refusal() const;
  // The transactions themselves, under the turn held.
  Result<std::uint16_t> readHeld(std::uint8_t slave, std::uint16_t address, std::uint64_t* ticket);
  Result<std::vector<std::uint16_t>> readRegisters(std::uint8_t function, std::uint8_t slave, std::uint16_t address,
                                                   std::uint16_t count, LinePriority p, std::uint64_t* ticket);
  Result<std::vector<std::uint8_t>> writeHeld(std::uint8_t slave, std::uint16_t reg, std::uint16_t value);
  // Notes the outcome of a transaction for state(): a failure of the port
  // (ErrorKind::kIo) marks it failed, anything else marks it working.
  void noteTransaction(const Error& err) { portFailed_ = err.is(ErrorKind::kIo); }
  std::uint16_t emulatedValue();

  Config& c_;
  PriorityLock lock_;
  // Written under Mu and the line's lock, read under either.
  std::shared_ptr<ModbusHandler> handler_;
  std::shared_ptr<ModbusClient> client_;
  std::string taken_;  // under the line's lock
  // The port failed the last transaction; set with each transaction under
  // the line's lock, read without it.
  std::atomic<bool> portFailed_{false};
  std::string openError_;  // under Mu: why the last connect could not open the port
  std::mt19937 emulation_{std::random_device{}()};  // under the line's lock
};
