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
      character_(characterTime(settings_.Line)),
      lastStart_(Clock::now()),
      lineQuietSince_(Clock::now() - silence_),
      openedAt_(lastStart_) {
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
    // Nothing is known of the line yet: listen first, and count every drive
    // as heard, so that the first read that fails is tried again.
    lineQuietSince_ = openedAt_ = Clock::now();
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

void ModbusHandler::heard() {
  lineQuietSince_ = Clock::now();
  if (addressed_ != 0) slaveTimes_[addressed_].HeardAt = lineQuietSince_;
}

Error ModbusHandler::readInto(std::vector<std::uint8_t>* reply, std::size_t want) {
  while (reply->size() < want) {
    std::uint8_t buf[16];
    const std::size_t n = std::min(want - reply->size(), sizeof buf);
    Result<std::size_t> got = port_.read(buf, n, settings_.Timeout);
    if (!got) return got.error();
    reply->insert(reply->end(), buf, buf + *got);
    heard();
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
    heard();
    if (kept != nullptr && kept->size() < 256) kept->insert(kept->end(), buf, buf + std::min<std::size_t>(*got, 256 - kept->size()));
  }
}

void ModbusHandler::dropLostDevice() {
  if (port_.gone()) port_.close();
}

Exchange ModbusHandler::fail(LinkFault fault, Error err) {
  dropLostDevice();
  // A failure right after a repeat of a reply may be the real reply to it,
  // damaged or cut short; the quiet wait below then leaves nothing owed.
  overturnTaken(true);
  if (port_.isOpen()) {
    // A reply may still be on its way, or the rest of a bad frame: the line
    // is trusted again once it has been quiet for the response time-out from
    // now.
    lineQuietSince_ = Clock::now();
    const Drained d = drain(settings_.Timeout, settings_.Timeout * kDrainBoundTimeouts);
    if (d.Dropped && fault != LinkFault::kStale) stats_.recordStaleDropped();  // a stale reply was counted when seen
    dropLostDevice();
  }
  Exchange e;
  e.Err = std::move(err);
  e.Fault = fault;
  return e;
}

void ModbusHandler::overturnTaken(bool onlyAfterRepeat) {
  constexpr std::size_t kRemembered = 256;
  auto first = taken_.end();
  if (onlyAfterRepeat) {
    // Only the reply just taken can have its real one in what failed.
    if (!taken_.empty() && taken_.back().Repeat) first = taken_.end() - 1;
  } else {
    first = taken_.begin();
    for (auto it = taken_.begin(); it != taken_.end(); ++it) {
      if (it->Repeat) first = it;
    }
  }
  std::lock_guard<std::mutex> lock(overturnedMu_);
  for (auto it = first; it != taken_.end(); ++it) {
    if (overturned_.size() == kRemembered) overturned_.erase(overturned_.begin());
    overturned_.push_back(it->Seq);
  }
  taken_.clear();
}

nanoseconds ModbusHandler::answerSpan(const modbus::Request& request, std::size_t replyBytes) const {
  const nanoseconds onWire = character_ * static_cast<std::int64_t>(request.size() + replyBytes);
  const nanoseconds once = onWire + std::max(nanoseconds(0), pace_.known() ? pace_.median() : silence_) + silence_;
  // Twice over, against a drive or a machine that is slow for a moment;
  // never beyond the time-out, which any answer keeps to.
  return std::min<nanoseconds>(once * 2, settings_.Timeout);
}

void ModbusHandler::settle() {
  std::unique_lock<std::mutex> lock(mu_);
  if (taken_.empty() || !port_.isOpen()) return;
  const Taken& last = taken_.back();
  const Drained d = drain(answerSpan(last.Request, last.Reply.size()), settings_.Timeout * kDrainBoundTimeouts);
  if (d.Dropped) {
    stats_.recordStaleDropped();
    overturnTaken();
  }
  taken_.clear();
  dropLostDevice();
}

bool ModbusHandler::overturned(std::uint64_t seq) const {
  std::lock_guard<std::mutex> lock(overturnedMu_);
  return std::find(overturned_.begin(), overturned_.end(), seq) != overturned_.end();
}

Error ModbusHandler::ensureOpen() {
  if (port_.isOpen()) return Error();
  if (Error err = port_.open(settings_.Line)) return err;
  if (everOpened_) stats_.recordReopen();
  everOpened_ = true;
  lineQuietSince_ = openedAt_ = Clock::now();  // nothing is known of the line yet: listen first
  wake_.notify_all();                         // the idle watch starts over with the open port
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
  addressed_ = request[0];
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
    heard();
    r.Rtt = lineQuietSince_ - sent;
    const std::size_t keep = std::min(*got, kMostKept - std::min(kMostKept, r.Bytes.size()));
    r.Bytes.insert(r.Bytes.end(), buf, buf + keep);
    wait = gap;
  }
  // Whatever this request stirred up is over, or the next reply waits it out.
  waitOutNext_ = true;
  taken_.clear();
  return r;
}

namespace {

// The fault behind a complete frame that is no good answer to the request,
// or kNone with no error for one that is: a value, or an echo (an echo of
// another value is the drive's answer, not a fault of the line). An
// exception is an answer too, but a refusal.
struct Verdict {
  Error Err;
  LinkFault Fault = LinkFault::kFrame;
};

Verdict judgeFrame(const modbus::Request& request, const std::vector<std::uint8_t>& reply) {
  Verdict v;
  if (Error bad = modbus::verifyReply(request, reply)) {
    v.Err = bad;
    if (reply.size() >= modbus::kMinReplySize && reply[0] != request[0]) {
      v.Fault = LinkFault::kSlave;
    } else if (reply.size() >= modbus::kMinReplySize) {
      v.Fault = LinkFault::kCrc;  // length and address were right: only the checksum is left
    }
    return v;
  }
  if ((reply[1] & modbus::kExceptionFlag) != 0 && reply[1] == (request[1] | modbus::kExceptionFlag)) {
    v.Err = modbus::isRead(request) ? modbus::decodeReadReply(request, reply).error()
                                    : modbus::decodeWriteReply(request, reply).Err;
    v.Fault = LinkFault::kException;
    return v;
  }
  if (modbus::isRead(request)) {
    Result<std::vector<std::uint8_t>> r = modbus::decodeReadReply(request, reply);
    if (!r) v.Err = r.error();
  } else {
    modbus::WriteReply w = modbus::decodeWriteReply(request, reply);
    if (w.Err && !w.OtherValue) v.Err = w.Err;
  }
  return v;
}

// The faults after which a read is tried once more: the drive may have
// answered, or may still; a refusal, a port that failed and a line that
// never fell quiet are final.
bool worthAnotherTry(const modbus::Request& request, LinkFault fault) {
  if (!modbus::isRead(request)) return false;  // a write is the caller's to repeat
  return fault == LinkFault::kTimeout || fault == LinkFault::kCrc || fault == LinkFault::kSlave ||
         fault == LinkFault::kStale || fault == LinkFault::kFrame;
}

// The error's kind, from the fault behind it, for callers that must tell
// failures apart.
ErrorKind kindOf(LinkFault fault) {
  switch (fault) {
    case LinkFault::kTimeout: return ErrorKind::kTimeout;
    case LinkFault::kCrc:
    case LinkFault::kSlave:
    case LinkFault::kStale:
    case LinkFault::kFrame: return ErrorKind::kBadReply;
    case LinkFault::kException: return ErrorKind::kException;
    case LinkFault::kIo: return ErrorKind::kIo;
  }
  return ErrorKind::kOther;
}

// Gives the exchange's error its kind.
Exchange& kinded(Exchange& e) {
  if (e.Err) e.Err = Error(kindOf(e.Fault), e.Err.text(), e.Err.exceptionCode());
  return e;
}

void record(LinkStats& stats, const Exchange& e) {
  if (!e.Err) {
    stats.recordOk(e.Rtt);
  } else if (e.Fault == LinkFault::kException || e.Fault == LinkFault::kFrame) {
    stats.recordFailure(e.Fault, e.Err, e.Rtt);  // the drive's own frame: its round trip counts
  } else {
    stats.recordFailure(e.Fault, e.Err);
  }
}

}  // namespace

void ModbusHandler::recordFor(const modbus::Request& request, const Exchange& e) {
  record(stats_, e);
  LinkStats* slave;
  {
    std::lock_guard<std::mutex> lock(slaveMu_);
    std::unique_ptr<LinkStats>& s = slaveStats_[request[0]];
    if (!s) s = std::make_unique<LinkStats>();
    slave = s.get();
  }
  record(*slave, e);
}

std::map<std::uint8_t, LinkStatsSnapshot> ModbusHandler::slaveStats() {
  std::map<std::uint8_t, LinkStatsSnapshot> out;
  std::lock_guard<std::mutex> lock(slaveMu_);
  for (const auto& [id, stats] : slaveStats_) out[id] = stats->snapshot();
  return out;
}

Exchange ModbusHandler::transact(const modbus::Request& request) {
  std::unique_lock<std::mutex> lock(mu_);
  lastStart_ = Clock::now();
  SlaveTimes& slave = slaveTimes_[request[0]];
  slave.PreviousStart = slave.LastStart;
  slave.LastStart = lastStart_;
  const std::uint64_t seq = ++sequence_;
  if (Error err = ensureOpen()) {
    Exchange e;
    e.Err = std::move(err);
    e.Fault = LinkFault::kIo;
    e.Seq = seq;
    recordFor(request, e);
    return kinded(e);
  }
  Exchange e = attempt(request, false);
  e.Seq = seq;
  recordFor(request, e);
  if (!e.Err || !worthAnotherTry(request, e.Fault)) return kinded(e);
  // A drive that has sent nothing since before its last transaction is not
  // answering at all: no late reply can be on its way, and trying again
  // would only double the wait for a dead line. Asked for the first time,
  // or since the port opened, it has not had its chance yet.
  if (e.Fault == LinkFault::kTimeout && std::max(slave.HeardAt, openedAt_) < slave.PreviousStart) return kinded(e);
  Exchange again = attempt(request, true);
  again.Seq = seq;
  recordFor(request, again);
  return kinded(again);
}

Exchange ModbusHandler::attempt(const modbus::Request& request, bool again) {
  // RTU frames carry no transaction number, so a reply is known as ours only
  // by the silence around it. Before sending, the line must have been quiet
  // for 3.5 characters as observed: what arrives meanwhile belongs to an
  // earlier exchange and is thrown away. After a reply that came sooner than
  // the drive has ever answered, the wait is as long as the drive takes to
  // answer: a drive that is a reply behind sends the reply it owes within it.
  const nanoseconds listen = taken_.empty() ? nanoseconds(0) : taken_.back().Listen;
  const Drained before = drain(std::max(silence_, listen), settings_.Timeout * kDrainBoundTimeouts);
  if (before.Dropped) {
    stats_.recordStaleDropped();
    // Bytes after a reply and before the next request: the drive was a
    // reply behind, or sent one twice.
    overturnTaken();
    waitOutNext_ = true;  // a drive that answers out of turn may do it again
  } else if (before.Quiet && listen > nanoseconds(0)) {
    // Quiet for a whole answer after an early reply: nothing was owed, the
    // drive has simply become quicker.
    pace_.add(taken_.back().Turnaround);
    taken_.back().Listen = nanoseconds(0);
  }
  if (!before.Quiet) {
    if (port_.gone()) return fail(LinkFault::kIo, Error(errnoText(EIO)));
    // The line chatters on: the request is not sent, and the bus is given back.
    taken_.clear();
    waitOutNext_ = true;
    Exchange e;
    e.Err = Error(kLineBusyText);
    e.Fault = LinkFault::kStale;
    return e;
  }

  port_.discardInput();
  const Clock::time_point sent = Clock::now();
  const nanoseconds gapBefore = sent - lineQuietSince_;
  addressed_ = request[0];  // what is heard from now on is this slave's
  if (Error err = port_.writeAll(request.data(), request.size())) return fail(LinkFault::kIo, err);
  lineQuietSince_ = Clock::now();  // the request has left the port; the time-out counts from here

  std::vector<std::uint8_t> reply;
  reply.reserve(modbus::kWriteReplySize);
  Error err = readInto(&reply, 2);
  if (!err) err = readInto(&reply, modbus::replyLength(request, reply[1]));
  if (err) return fail(port_.gone() ? LinkFault::kIo : LinkFault::kTimeout, err);
  const nanoseconds rtt = lineQuietSince_ - sent;
  const Verdict verdict = judgeFrame(request, reply);
  if (verdict.Err && verdict.Fault != LinkFault::kException) {
    Exchange e = fail(verdict.Fault, verdict.Err);
    e.Rtt = rtt;
    return e;
  }

  // When the reply came, against the drive's pace. The bytes' own time on
  // the wire is taken off, so that the pace is the drive's whatever the
  // reply's length. Two replies make a pace; the first ones are learnt as
  // they come.
  const nanoseconds turnaround = rtt - character_ * static_cast<std::int64_t>(request.size() + reply.size());
  const bool judged = !again && pace_.size() >= 2;
  const ReplyTiming timing = judged ? pace_.judge(turnaround, gapBefore, silence_) : ReplyTiming::kInStep;
  // The last reply once more, for another request: a copy, unless the two
  // registers hold the same value.
  const bool repeat = !taken_.empty() && taken_.back().Reply == reply && taken_.back().Request != request;
  // A reply before the drive could have heard the request answers an earlier
  // one, and a repeat sooner than the drive has ever answered is likely a
  // copy: if so, the real reply is on its way, and the drive is a reply
  // behind.
  const bool shifted = timing == ReplyTiming::kTooSoon || (repeat && timing == ReplyTiming::kEarly);

  // A frame ends with 3.5 characters of silence: bytes within that time mean
  // the reply was not alone, a late one with ours behind it or one sent twice.
  // Back to back this costs nothing: the silence after one reply is the one
  // the next request must wait for anyway. Where the reply may be a stale
  // frame with the real one behind it, the wait is as long as the drive takes
  // to answer: a reply that looks shifted, one well behind the drive's pace,
  // or a repeat a little behind it or while the pace is unknown. Quiet so
  // long, the reply is the drive's own, however it looked. After bytes came
  // out of turn, and for a second try, the wait is the whole time-out, which
  // also shows that nothing at all is owed.
  const bool lateRepeat = repeat && (!judged || turnaround > pace_.median() + silence_ / 2);
  const bool waitOut = again || waitOutNext_;
  const bool doubted = shifted || timing == ReplyTiming::kLate || lateRepeat;
  const nanoseconds window = waitOut ? settings_.Timeout : doubted ? answerSpan(request, reply.size()) : silence_;
  if (again) {
    // Whatever follows the second try's reply answers the same register.
    const Drained after = drain(window, settings_.Timeout * kDrainBoundTimeouts);
    if (after.Dropped) stats_.recordStaleDropped();
    if (port_.gone()) return fail(LinkFault::kIo, Error(errnoText(EIO)));
  } else {
    const Drained after = drain(window, window);
    if (!after.Quiet || after.Dropped) {
      if (port_.gone()) return fail(LinkFault::kIo, Error(errnoText(EIO)));
      // The replies taken since the drive fell behind were not their own.
      if (shifted) overturnTaken();
      stats_.recordStaleDropped();
      Exchange e = fail(LinkFault::kStale, Error(kStaleReplyText));
      e.Rtt = rtt;
      return e;
    }
    // Only what is surely the drive's own pace is learnt: a reply early for
    // no reason seen would teach it a pace that hides a shifted one.
    if (!verdict.Err && (doubted || timing != ReplyTiming::kEarly)) pace_.add(turnaround);
  }
  waitOutNext_ = false;
  Exchange e;
  e.Rtt = rtt;
  if (waitOut) taken_.clear();  // a whole time-out of quiet: nothing is owed
  if (verdict.Err) {
    // A refusal: the drive answered this request, and nothing else is owed.
    e.Err = verdict.Err;
    e.Fault = LinkFault::kException;
    return e;
  }
  if (!waitOut) {
    // A drive that falls a reply behind shows it within a reply or two (each
    // shifted reply comes early): the last few are all that may be owed.
    constexpr std::size_t kMostTaken = 8;
    if (taken_.size() == kMostTaken) taken_.erase(taken_.begin());
    taken_.push_back(Taken{sequence_, request, reply, repeat, {}, turnaround});
    if (timing == ReplyTiming::kEarly) taken_.back().Listen = answerSpan(request, reply.size());
  }
  e.Reply = std::move(reply);
  return e;
}

Result<std::vector<std::uint8_t>> ModbusClient::readHoldingRegisters(std::uint8_t slave, std::uint16_t address,
                                                                     std::uint16_t quantity, std::uint64_t* seq) {
  return readRegisters(modbus::kReadHoldingRegisters, slave, address, quantity, seq);
}

Result<std::vector<std::uint8_t>> ModbusClient::readRegisters(std::uint8_t function, std::uint8_t slave,
                                                              std::uint16_t address, std::uint16_t quantity,
                                                              std::uint64_t* seq) {
  assert(quantity >= 1 && quantity <= modbus::kMaxReadQuantity);
  const modbus::Request request = modbus::readRequest(slave, address, quantity, function);
  Exchange ex = handler_->transact(request);
  if (seq != nullptr) *seq = ex.Seq;
  if (ex.Err) return ex.Err;
  return modbus::decodeReadReply(request, ex.Reply);
}

modbus::WriteReply ModbusClient::writeSingleRegister(std::uint8_t slave, std::uint16_t address, std::uint16_t value) {
  const modbus::Request request = modbus::writeRequest(slave, address, value);
  Exchange ex = handler_->transact(request);
  if (ex.Err) return modbus::WriteReply{{}, ex.Err, false};
  return modbus::decodeWriteReply(request, ex.Reply);
}
