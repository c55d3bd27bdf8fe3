#include "link/modbus_master.h"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

nanoseconds characterTime(const SerialSettings& s) {
  const std::int64_t baud = s.BaudRate == 0 ? 19200 : s.BaudRate;
  return nanoseconds(bitsPerCharacter(s) * 1'000'000'000LL / baud);
}

// The silence that ends an RTU frame: 3.5 characters, fixed at 1.75 ms above
// 19200 bit/s where the character time gets too short to time reliably.
nanoseconds silenceTime(const SerialSettings& s) {
  if (s.BaudRate > 19200) return std::chrono::microseconds(1750);
  return characterTime(s) * 7 / 2;
}

// How long a line must stay quiet before a reply that came too late is
// taken to be gone: 20 ms, or 10 characters on slow lines.
nanoseconds graceTime(const SerialSettings& s) {
  return std::max<nanoseconds>(std::chrono::milliseconds(20), characterTime(s) * 10);
}

std::string durationText(nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0 && ms > 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace

ModbusHandler::ModbusHandler(HandlerSettings s)
    : settings_(std::move(s)),
      silence_(silenceTime(settings_.Line)),
      grace_(graceTime(settings_.Line)),
      lastStart_(Clock::now()),
      lineQuietSince_(Clock::now() - silence_) {
  idle_ = std::thread([this] { idleLoop(); });
}

ModbusHandler::~ModbusHandler() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  idle_.join();
  port_.close();
}

std::string ModbusHandler::describe() const {
  const SerialSettings& l = settings_.Line;
  return "{Address: " + l.Device + ", BaudRate: " + std::to_string(l.BaudRate) +
         ", DataBits: " + std::to_string(l.DataBits) + ", StopBits: " + std::to_string(l.StopBits) +
         ", Parity: " + l.Parity + ", Timeout: " + durationText(settings_.Timeout) +
         ", RS485: {Enabled: false}, IdleTimeout: " + durationText(settings_.IdleTimeout) +
         ", SlaveId: " + std::to_string(settings_.SlaveId) + "}";
}

Error ModbusHandler::open() {
  std::lock_guard<std::mutex> lock(mu_);
  if (port_.isOpen()) return Error();
  lastStart_ = Clock::now();
  Error err = port_.open(settings_.Line);
  wake_.notify_all();  // the idle watch starts with the open port
  return err;
}

Error ModbusHandler::close() {
  std::lock_guard<std::mutex> lock(mu_);
  return port_.close();
}

bool ModbusHandler::isOpen() {
  std::lock_guard<std::mutex> lock(mu_);
  return port_.isOpen();
}

void ModbusHandler::idleLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (!port_.isOpen()) {
      wake_.wait(lock);
      continue;
    }
    const Clock::time_point due = lastStart_ + settings_.IdleTimeout;
    if (Clock::now() >= due) {
      port_.close();  // the next transaction opens it again
      continue;
    }
    wake_.wait_until(lock, due);
  }
}

void ModbusHandler::sleepForSilence() {
  // The default timer slack (50 µs) and a relative sleep would each stretch
  // every transaction; a 1 ns slack and an absolute deadline keep the silence
  // what the line needs. The slack is per thread, so each one sets it once.
  thread_local const bool sharp = ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
  (void)sharp;
  const Clock::time_point until = lineQuietSince_ + silence_;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
  const timespec deadline{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

Error ModbusHandler::readInto(std::vector<std::uint8_t>* reply, std::size_t want) {
  while (reply->size() < want) {
    std::uint8_t buf[16];
    const std::size_t n = std::min(want - reply->size(), sizeof buf);
    Result<std::size_t> got = port_.read(buf, n, settings_.Timeout);
    if (!got) return got.error();
    reply->insert(reply->end(), buf, buf + *got);
    lineQuietSince_ = Clock::now();
  }
  return Error();
}

void ModbusHandler::discardLateBytes() {
  // Bounded, so that a line that never stops talking cannot hold the bus.
  const Clock::time_point limit = Clock::now() + grace_ * 5;
  std::uint8_t buf[64];
  while (Clock::now() < limit) {
    Result<std::size_t> got = port_.read(buf, sizeof buf, grace_);
    if (!got) break;  // quiet for the whole grace period
    lineQuietSince_ = Clock::now();
  }
}

Result<std::vector<std::uint8_t>> ModbusHandler::transact(const modbus::Request& request) {
  std::unique_lock<std::mutex> lock(mu_);
  lastStart_ = Clock::now();
  if (!port_.isOpen()) {
    if (Error err = port_.open(settings_.Line)) return err;
    wake_.notify_all();  // the idle watch starts over with the open port
  }

  // RTU frames carry no transaction number: whatever is still unread belongs
  // to an earlier exchange and must not be taken for this reply.
  port_.discardInput();
  sleepForSilence();
  if (Error err = port_.writeAll(request.data(), request.size())) return err;
  lineQuietSince_ = Clock::now();  // the request has left the port; the time-out counts from here

  std::vector<std::uint8_t> reply;
  reply.reserve(modbus::kWriteReplySize);
  Error err = readInto(&reply, 2);
  if (!err) err = readInto(&reply, modbus::replyLength(request, reply[1]));
  if (!err) err = modbus::verifyReply(request, reply);
  if (err) {
    discardLateBytes();
    return err;
  }
  return reply;
}

Result<std::vector<std::uint8_t>> ModbusClient::readHoldingRegister(std::uint16_t address) {
  const modbus::Request request = modbus::readRequest(handler_->settings().SlaveId, address);
  Result<std::vector<std::uint8_t>> reply = handler_->transact(request);
  if (!reply) return reply.error();
  return modbus::decodeReadReply(request, *reply);
}

modbus::WriteReply ModbusClient::writeSingleRegister(std::uint16_t address, std::uint16_t value) {
  const modbus::Request request = modbus::writeRequest(handler_->settings().SlaveId, address, value);
  Result<std::vector<std::uint8_t>> reply = handler_->transact(request);
  if (!reply) return modbus::WriteReply{{}, reply.error(), false};
  return modbus::decodeWriteReply(request, *reply);
}
