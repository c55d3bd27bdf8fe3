#include "link/modbus_master.h"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cassert>
#include <cerrno>

#include "base/text.h"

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

// After a drive has shown a reply out of place (late, doubled, or bytes on a
// line that should be quiet), this many transactions wait out the whole
// response time-out after their reply before trusting it: a stale frame is
// then followed by the real one in time to be seen, whatever the drive's pace.
constexpr int kCarefulTransactions = 50;

// However a line chatters, a drain gives the bus back after this many
// response time-outs.
constexpr int kDrainBoundTimeouts = 5;

std::string durationText(nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0 && ms > 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// The default timer slack (50 us) would stretch every wait for silence; the
// slack is per thread, so each one sets it once.
void sharpenTimers() {
  thread_local const bool sharp = ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
  (void)sharp;
}

}  // namespace

ModbusHandler::ModbusHandler(HandlerSettings s)
    : settings_(std::move(s)),
      silence_(silenceTime(settings_.Line)),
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
  if (!err) {
    everOpened_ = true;
    lineQuietSince_ = Clock::now();  // nothing is known of the line yet: listen first
  }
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

ModbusHandler::Drained ModbusHandler::drain(nanoseconds quiet, nanoseconds bound, std::vector<std::uint8_t>* kept) {
  sharpenTimers();
  Drained d;
  const Clock::time_point limit = Clock::now() + bound;
  std::uint8_t buf[64];
  while (true) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point quietAt = lineQuietSince_ + quiet;
    if (now >= quietAt) {
      d.Quiet = true;
      return d;
    }
    if (now >= limit) return d;
    Result<std::size_t> got = port_.read(buf, sizeof buf, std::min(quietAt, limit) - now);
    if (!got) {
      if (port_.gone()) return d;
      continue;  // quiet so far: the loop sees whether long enough
    }
    d.Dropped = true;
    lineQuietSince_ = Clock::now();
    if (kept != nullptr && kept->size() < 256) kept->insert(kept->end(), buf, buf + std::min<std::size_t>(*got, 256 - kept->size()));
  }
}

void ModbusHandler::dropLostDevice() {
  if (port_.gone()) port_.close();
}

Exchange ModbusHandler::fail(LinkFault fault, Error err, bool careful) {
  dropLostDevice();
  if (port_.isOpen()) {
    // A reply may still be on its way, or the rest of a bad frame: the line
    // is trusted again once it has been quiet for the response time-out from
    // now, or for twice that where replies have come late before.
    lineQuietSince_ = Clock::now();
    const nanoseconds quiet = settings_.Timeout * (careful ? 2 : 1);
    const Drained d = drain(quiet, settings_.Timeout * kDrainBoundTimeouts);
    if (d.Dropped && fault != LinkFault::kStale) {  // a stale reply was counted when it was seen
      stats_.recordStaleDropped();
      carefulLeft_ = kCarefulTransactions;
    }
    dropLostDevice();
  }
  // The next exchange checks that no late reply to this one lands in it.
  carefulLeft_ = std::max(carefulLeft_, 1);
  Exchange e;
  e.Err = std::move(err);
  e.Fault = fault;
  return e;
}

Error ModbusHandler::ensureOpen() {
  if (port_.isOpen()) return Error();
  if (Error err = port_.open(settings_.Line)) return err;
  if (everOpened_) stats_.recordReopen();
  everOpened_ = true;
  lineQuietSince_ = Clock::now();  // nothing is known of the line yet: listen first
  wake_.notify_all();              // the idle watch starts over with the open port
  return Error();
}

RawExchange ModbusHandler::probe(const modbus::Request& request, nanoseconds firstByte, nanoseconds gap) {
  constexpr std::size_t kMostKept = 256;
  std::unique_lock<std::mutex> lock(mu_);
  lastStart_ = Clock::now();
  RawExchange r;
  if (Error err = ensureOpen()) {
    r.Err = std::move(err);
    return r;
  }
  const Drained before = drain(silence_, settings_.Timeout * kDrainBoundTimeouts, &r.Late);
  if (!before.Quiet) {
    r.Err = port_.gone() ? Error(errnoText(EIO)) : Error(kLineBusyText);
    dropLostDevice();
    return r;
  }
  port_.discardInput();
  const Clock::time_point sent = Clock::now();
  if (Error err = port_.writeAll(request.data(), request.size())) {
    r.Err = std::move(err);
    dropLostDevice();
    return r;
  }
  lineQuietSince_ = Clock::now();
  nanoseconds wait = firstByte;
  // A line that never falls quiet ends the gathering all the same.
  const Clock::time_point limit = sent + firstByte + gap * 20;
  while (Clock::now() < limit) {
    std::uint8_t buf[64];
    Result<std::size_t> got = port_.read(buf, sizeof buf, wait);
    if (!got) {
      if (port_.gone()) {
        r.Err = got.error();
        dropLostDevice();
      }
      break;  // quiet: what came is all
    }
    lineQuietSince_ = Clock::now();
    r.Rtt = lineQuietSince_ - sent;
    const std::size_t keep = std::min(*got, kMostKept - std::min(kMostKept, r.Bytes.size()));
    r.Bytes.insert(r.Bytes.end(), buf, buf + keep);
    wait = gap;
  }
  // Whatever this request stirred up is over, or is the next one's to drain.
  carefulLeft_ = std::max(carefulLeft_, 1);
  return r;
}

Exchange ModbusHandler::transact(const modbus::Request& request) {
  std::unique_lock<std::mutex> lock(mu_);
  lastStart_ = Clock::now();
  if (Error err = ensureOpen()) {
    Exchange e;
    e.Err = std::move(err);
    e.Fault = LinkFault::kIo;
    return e;
  }
  const bool careful = carefulLeft_ > 0;

  // RTU frames carry no transaction number, so a reply is known as ours only
  // by the silence around it. Before sending, the line must have been quiet
  // for 3.5 characters as observed: what arrives meanwhile belongs to an
  // earlier exchange and is thrown away.
  const Drained before = drain(silence_, settings_.Timeout * kDrainBoundTimeouts);
  if (before.Dropped) {
    stats_.recordStaleDropped();
    carefulLeft_ = kCarefulTransactions;
  }
  if (!before.Quiet) {
    if (port_.gone()) return fail(LinkFault::kIo, Error(errnoText(EIO)), careful);
    // The line chatters on: the request is not sent, and the bus is given back.
    carefulLeft_ = kCarefulTransactions;
    Exchange e;
    e.Err = Error(kLineBusyText);
    e.Fault = LinkFault::kStale;
    return e;
  }

  port_.discardInput();
  const Clock::time_point sent = Clock::now();
  if (Error err = port_.writeAll(request.data(), request.size())) return fail(LinkFault::kIo, err, careful);
  lineQuietSince_ = Clock::now();  // the request has left the port; the time-out counts from here

  std::vector<std::uint8_t> reply;
  reply.reserve(modbus::kWriteReplySize);
  Error err = readInto(&reply, 2);
  if (!err) err = readInto(&reply, modbus::replyLength(request, reply[1]));
  if (err) return fail(port_.gone() ? LinkFault::kIo : LinkFault::kTimeout, err, careful);
  if (Error bad = modbus::verifyReply(request, reply)) {
    LinkFault fault = LinkFault::kFrame;
    if (reply[0] != request[0]) {
      fault = LinkFault::kSlave;
    } else if (bad.text().rfind("modbus: response crc", 0) == 0) {
      fault = LinkFault::kCrc;
    }
    return fail(fault, bad, careful);
  }
  const nanoseconds rtt = lineQuietSince_ - sent;

  // A frame ends with 3.5 characters of silence: bytes within that time mean
  // the reply was not alone, a late one with ours behind it or one sent twice.
  // Back to back this costs nothing: the silence after a reply is the one the
  // next request must wait for anyway. Where replies have come out of place
  // before, the wait is the whole time-out, long enough for any drive to
  // answer behind a stale frame.
  const Drained after = drain(careful ? settings_.Timeout : silence_, careful ? settings_.Timeout : silence_);
  if (!after.Quiet || after.Dropped) {
    if (port_.gone()) return fail(LinkFault::kIo, Error(errnoText(EIO)), careful);
    stats_.recordStaleDropped();
    carefulLeft_ = kCarefulTransactions;
    Exchange e = fail(LinkFault::kStale, Error(kStaleReplyText), true);
    e.Rtt = rtt;
    return e;
  }
  if (carefulLeft_ > 0) --carefulLeft_;
  Exchange e;
  e.Reply = std::move(reply);
  e.Rtt = rtt;
  return e;
}

namespace {

// The fault behind a reply that passed the frame checks and still failed.
LinkFault decodeFault(const std::vector<std::uint8_t>& reply) {
  return (reply[1] & modbus::kExceptionFlag) != 0 ? LinkFault::kException : LinkFault::kFrame;
}

}  // namespace

Result<std::vector<std::uint8_t>> ModbusClient::readHoldingRegisters(std::uint16_t address, std::uint16_t quantity) {
  assert(quantity >= 1 && quantity <= modbus::kMaxReadQuantity);
  const modbus::Request request = modbus::readRequest(handler_->settings().SlaveId, address, quantity);
  Exchange ex = handler_->transact(request);
  if (ex.Err) {
    handler_->stats().recordFailure(ex.Fault, ex.Err);
    return ex.Err;
  }
  Result<std::vector<std::uint8_t>> value = modbus::decodeReadReply(request, ex.Reply);
  if (!value) {
    handler_->stats().recordFailure(decodeFault(ex.Reply), value.error(), ex.Rtt);
  } else {
    handler_->stats().recordOk(ex.Rtt);
  }
  return value;
}

modbus::WriteReply ModbusClient::writeSingleRegister(std::uint16_t address, std::uint16_t value) {
  const modbus::Request request = modbus::writeRequest(handler_->settings().SlaveId, address, value);
  Exchange ex = handler_->transact(request);
  if (ex.Err) {
    handler_->stats().recordFailure(ex.Fault, ex.Err);
    return modbus::WriteReply{{}, ex.Err, false};
  }
  modbus::WriteReply r = modbus::decodeWriteReply(request, ex.Reply);
  // An echo of another value is the drive's answer, not a fault of the line.
  if (r.Err && !r.OtherValue) {
    handler_->stats().recordFailure(decodeFault(ex.Reply), r.Err, ex.Rtt);
  } else {
    handler_->stats().recordOk(ex.Rtt);
  }
  return r;
}
