#include "drive/line.h"

#include <mutex>
#include <thread>

#include "base/log.h"
#include "config/config.h"
#include "drive/emulation.h"
#include "link/modbus_master.h"

Line& lineOf(Config& c) {
  // Its own lock, not Mu: the line is asked for with Mu held and without.
  static std::mutex made;
  std::lock_guard<std::mutex> lock(made);
  if (!c.Line_) c.Line_ = std::make_shared<Line>(c);
  return *c.Line_;
}

Line::Line(Config& c) : c_(c) {}

Line::~Line() = default;

Error Line::refusal() const {
  if (!taken_.empty()) return Error(ErrorKind::kLineTaken, taken_);
  if (!client_) return Error(ErrorKind::kNotConnected, "не установлено соединение с портом");
  if (!c_.Connected) return Error(ErrorKind::kNotConnected, "нет соединения");
  return Error();
}

std::uint16_t Line::emulatedValue() {
  return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 254)(emulation_));
}

Result<std::uint16_t> Line::read(std::uint8_t slave, std::uint16_t address, LinePriority p, std::uint64_t* ticket) {
  if (ticket != nullptr) *ticket = 0;
  Turn turn(*this, p);
  return readHeld(slave, address, ticket);
}

Result<std::uint16_t> Line::readHeld(std::uint8_t slave, std::uint16_t address, std::uint64_t* ticket) {
  if (c_.Emulate) {
    std::this_thread::sleep_for(kEmulatedTransaction);
    return emulatedValue();
  }
  if (Error err = refusal()) return err;
  Result<std::vector<std::uint8_t>> r = client_->readHoldingRegister(slave, address, ticket);
  noteTransaction(r.error());
  if (!r) return r.error();
  return static_cast<std::uint16_t>((*r)[0] * 256 + (*r)[1]);
}

Result<std::vector<std::uint16_t>> Line::readBlock(std::uint8_t slave, std::uint16_t address, std::uint16_t count,
                                                   LinePriority p, std::uint64_t* ticket) {
  return readRegisters(modbus::kReadHoldingRegisters, slave, address, count, p, ticket);
}

Result<std::vector<std::uint16_t>> Line::readInputs(std::uint8_t slave, std::uint16_t address, std::uint16_t count,
                                                    LinePriority p) {
  return readRegisters(modbus::kReadInputRegisters, slave, address, count, p, nullptr);
}

Result<std::vector<std::uint16_t>> Line::readRegisters(std::uint8_t function, std::uint8_t slave,
                                                       std::uint16_t address, std::uint16_t count, LinePriority p,
                                                       std::uint64_t* ticket) {
  if (ticket != nullptr) *ticket = 0;
  Turn turn(*this, p);
  if (c_.Emulate) {
    std::this_thread::sleep_for(kEmulatedTransaction);
    std::vector<std::uint16_t> out(count);
    for (std::uint16_t& v : out) v = emulatedValue();
    return out;
  }
  if (Error err = refusal()) return err;
  Result<std::vector<std::uint8_t>> r = client_->readRegisters(function, slave, address, count, ticket);
  noteTransaction(r.error());
  if (!r) return r.error();
  std::vector<std::uint16_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint16_t>((*r)[2 * i] * 256 + (*r)[2 * i + 1]);
  return out;
}

Result<std::vector<std::uint8_t>> Line::write(std::uint8_t slave, std::uint16_t reg, std::uint16_t value,
                                              LinePriority p) {
  Turn turn(*this, p);
  return writeHeld(slave, reg, value);
}

Line::WriteRead Line::writeThenRead(std::uint8_t slave, std::uint16_t reg, std::uint16_t value,
                                    std::uint16_t readBack, LinePriority p) {
  Turn turn(*this, p);
  WriteRead out;
  out.Written = writeHeld(slave, reg, value);
  if (!out.Written) return out;
  lock_.handOver(static_cast<int>(p));
  out.Back = readHeld(slave, readBack, nullptr);
  return out;
}

Result<std::vector<std::uint8_t>> Line::writeHeld(std::uint8_t slave, std::uint16_t reg, std::uint16_t value) {
  if (c_.Emulate) {
    std::this_thread::sleep_for(kEmulatedTransaction);
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)};
  }
  if (!taken_.empty()) return Error(ErrorKind::kLineTaken, taken_);
  if (!c_.Connected || !client_) return Error(ErrorKind::kNotConnected, "not connected");
  modbus::WriteReply r = client_->writeSingleRegister(slave, reg, value);
  noteTransaction(r.Err);
  // The inverter may store another value than asked (a limit of its own):
  // what it reports is the answer, not a fault.
  if (r.Err && !r.OtherValue) return r.Err;
  return r.Value;
}

bool Line::overturned(std::uint64_t ticket) {
  if (ticket == 0) return false;
  std::shared_ptr<ModbusHandler> h;
  {
    std::lock_guard<std::mutex> recordLock(c_.Mu);
    h = handler_;
  }
  return h && h->overturned(ticket);
}

void Line::settle(LinePriority p) {
  Turn turn(*this, p);
  if (c_.Emulate || !client_ || !c_.Connected || !taken_.empty()) return;
  client_->handler()->settle();
}

Error Line::connect() {
  std::lock_guard<std::mutex> recordLock(c_.Mu);
  Turn turn(*this, LinePriority::kWrite);
  if (c_.Emulate) {
    c_.Connected = true;
    openError_.clear();
    return Error();
  }
  if (!taken_.empty()) return Error(ErrorKind::kLineTaken, taken_);
  HandlerSettings s;
  s.Line = SerialSettings{c_.Mb.Port, c_.Mb.BaudRate, c_.Mb.DataBits, c_.Mb.Parity, c_.Mb.StopBits};
  s.SlaveId = c_.Mb.SlaveID;
  s.Timeout = std::chrono::nanoseconds(c_.Mb.Timeout);
  s.IdleTimeout = c_.Mb.IdleTimeout;
  auto handler = std::make_shared<ModbusHandler>(s);

  logPrint("параметры соединения");
  logPrint(handler->describe());
  logPrint("соединение с портом", c_.Mb.Port);
  // The earlier port is closed first: two handles on one line would each take
  // the other's replies, and its closing would put back terminal settings
  // over the new ones. Should the new port fail to open, the earlier handler
  // stays in use and opens its port again with its next transaction.
  if (handler_) handler_->close();
  if (Error err = handler->open()) {
    openError_ = err.text();
    return err;
  }

  handler_ = handler;
  client_ = std::make_shared<ModbusClient>(handler);
  c_.Connected = true;
  openError_.clear();
  portFailed_ = false;  // a new port: nothing has failed on it yet
  return Error();
}

Error Line::disconnect() {
  std::lock_guard<std::mutex> recordLock(c_.Mu);
  Turn turn(*this, LinePriority::kWrite);
  if (!c_.Connected) return Error();
  if (c_.Emulate) {
    c_.Connected = false;
    return Error();
  }
  if (!handler_) {
    // "connected" came from the configuration file: no link of this run to close.
    c_.Connected = false;
    return Error();
  }
  logPrint("отключение от порта", c_.Mb.Port);
  if (Error err = handler_->close()) {
    logPrint("ошибка при отключении от порта.", err);
    return err;
  }
  c_.Connected = false;
  return Error();
}

std::shared_ptr<ModbusHandler> Line::handler() const { return handler_; }

LinkStatsSnapshot Line::stats() {
  std::shared_ptr<ModbusHandler> h;
  {
    std::lock_guard<std::mutex> recordLock(c_.Mu);
    if (c_.Emulate) return LinkStatsSnapshot();
    h = handler_;
  }
  return h ? h->stats().snapshot() : LinkStatsSnapshot();
}

LinkState Line::state() {
  LinkState s;
  std::shared_ptr<ModbusHandler> h;
  bool connected;
  {
    std::lock_guard<std::mutex> recordLock(c_.Mu);
    s.OpenError = openError_;
    if (c_.Emulate) return s;
    h = handler_;
    connected = c_.Connected;
  }
  if (!h) return s;
  s.Stats = h->stats().snapshot();
  s.Slaves = h->slaveStats();
  // The mark is set just after the figures are: a transaction that got
  // through since shows as answering, and the stale mark is not believed.
  if (connected && portFailed_ && s.Stats.Answering == false) s.PortFault = s.Stats.LastError;
  return s;
}

bool Line::take(const std::string& why) {
  Turn turn(*this, LinePriority::kWrite);
  if (!taken_.empty()) return false;
  taken_ = why;
  // Two descriptors on one line would each take the other's replies; the
  // link opens its port again with its next transaction.
  if (handler_) handler_->close();
  return true;
}

void Line::release() {
  Turn turn(*this, LinePriority::kWrite);
  taken_.clear();
}

std::string Line::takenBy() {
  Turn turn(*this, LinePriority::kInteractive);
  return taken_;
}
