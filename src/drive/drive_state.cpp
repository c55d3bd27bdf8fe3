/*
 * Builds one snapshot of the current drive's state for reporting. readDriveState copies the model
 * and link flags under Mu, reads the status, fault, warning and monitor values with Mu released,
 * stopping at the first failure, and takes Mu again to match monitor addresses with table rows.
 * driveState first tries the poller's last good reading. Failing that, it falls back to a
 * per-record DriveStateCache, whose get lets one caller read while the others wait on readDone_
 * and take the same result.
 */
#include "drive/drive_state.h"

#include <cmath>
#include <memory>

#include "config/config.h"
#include "drive/station.h"
#include "drive/table.h"

// Decimal 1 turns raw 235 into 23.5; a negative Decimal multiplies instead.
double MonitorValue::value() const { return Raw / std::pow(10.0, Decimal); }

DriveState readDriveState(Config& c) {
  const auto start = std::chrono::steady_clock::now();
  DriveState s;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    s.Model = c.Type;
    s.Connected = c.Connected;
    s.Emulate = c.Emulate;
    s.HasWarnings = c.IsWarnRegExists;
    if (!c.IsByteStatusReg) s.StatusBits = c.StatReg.Bits;
  }
  // A drive that does not answer costs one time-out, not one per register.
  const auto read = [&s](Result<StateWord> word, std::optional<StateWord>* into) {
    // Returning false stops the && chain below, so no read follows a failure, and only the first
    // error is kept.
    if (!word) {
      s.Error = word.error().text();
      return false;
    }
    *into = std::move(*word);
    return true;
  };
  // Without a link nothing is read and Error stays empty. When the model has no warning register,
  // the || skips that read.
  if (s.Connected && read(readStatusWord(c), &s.Status) && read(readShownFaultWord(c), &s.Fault) &&
      (!s.HasWarnings || read(readWarningsWord(c), &s.Warning))) {
    Result<std::vector<MonitorReg>> monitor = readMonitorValues(c);
    if (!monitor) {
      s.Error = monitor.error().text();
    } else {
      std::lock_guard<std::mutex> lock(c.Mu);
      for (const MonitorReg& m : *monitor) {
        NameAndUnit caption = splitCaption(m.Name);
        // Code stays empty when no table row lies at the address.
        Result<Param> row = getParamByAddress(c, m.Address);
        s.Monitor.push_back(MonitorValue{m.Address, row ? row->Code : "", std::move(caption.Name),
                                         std::move(caption.Unit), m.Decimal, m.Value});
      }
    }
  }
  s.At = std::chrono::system_clock::now();
  // Took spans the whole reading, including any waits for locks.
  s.Took = std::chrono::steady_clock::now() - start;
  return s;
}

namespace {

struct LinkKey {
  std::string Model;
  bool Connected, Emulate;
};

LinkKey linkKey(Config& c) {
  std::lock_guard<std::mutex> lock(c.Mu);
  return {c.Type, c.Connected, c.Emulate};
}

}  // namespace

DriveState DriveStateCache::get(Config& c, std::chrono::milliseconds maxAge) {
  const LinkKey key = linkKey(c);
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    // A connect, a disconnect or a model switch makes the last reading
    // another drive's state: it is never handed out after one.
    if (last_ && std::chrono::steady_clock::now() - lastAt_ <= maxAge && last_->Model == key.Model &&
        last_->Connected == key.Connected && last_->Emulate == key.Emulate) {
      return *last_;
    }
    // If nobody is reading, this caller reads. Otherwise it waits and checks again, so a reading
    // finished meanwhile serves it if that reading is young enough and has the same key.
    if (!reading_) break;
    readDone_.wait(lock);
  }
  // Setting reading_ before unlocking keeps other callers waiting instead of starting a second
  // reading. No lock is held during the transactions.
  reading_ = true;
  lock.unlock();
  DriveState fresh = readDriveState(c);
  lock.lock();
  last_ = fresh;
  // Age counts from the end of the reading, not from its start.
  lastAt_ = std::chrono::steady_clock::now();
  reading_ = false;
  readDone_.notify_all();
  return fresh;
}

namespace {

// The poller's last good reading of the current drive, when it runs and
// the reading is younger than its period: those who report the state then
// cost the line nothing of their own.
std::optional<DriveState> polledState(Config& c) {
  Station& station = stationOf(c);
  if (!station.polling()) return std::nullopt;
  const std::shared_ptr<Drive> d = station.current();
  if (!d) return std::nullopt;
  const DrivePoll p = d->lastPoll();
  if (!p.Answering || !station.fresh(p)) return std::nullopt;
  DriveState s;
  std::lock_guard<std::mutex> lock(c.Mu);
  // If the model changed, the link closed or emulation is on since the poll, the record no longer
  // matches the poll, and the caller falls back to reading.
  if (c.Type != d->type() || !c.Connected || c.Emulate) return std::nullopt;
  s.Model = c.Type;
  s.Connected = true;
  s.HasWarnings = c.IsWarnRegExists;
  if (!c.IsByteStatusReg) s.StatusBits = c.StatReg.Bits;
  s.Status = p.Status;
  s.Fault = p.Fault;
  s.Warning = p.Warning;
  for (const MonitorReg& m : p.Monitor) {
    NameAndUnit caption = splitCaption(m.Name);
    Result<Param> row = getParamByAddress(c, m.Address);
    s.Monitor.push_back(MonitorValue{m.Address, row ? row->Code : "", std::move(caption.Name),
                                     std::move(caption.Unit), m.Decimal, m.Value});
  }
  // The poll's steady-clock age is turned into wall time: a poll that ended 300 ms ago gets a time
  // of now minus 300 ms.
  s.At = std::chrono::system_clock::now() -
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::steady_clock::now() - p.At);
  return s;
}

}  // namespace

DriveState driveState(Config& c, std::chrono::milliseconds maxAge) {
  if (std::optional<DriveState> polled = polledState(c)) return *polled;
  std::shared_ptr<DriveStateCache> cache;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    // The cache is made on the first call. Its shared_ptr is copied out so that get runs without
    // holding Mu.
    if (!c.StateCache_) c.StateCache_ = std::make_shared<DriveStateCache>();
    cache = c.StateCache_;
  }
  return cache->get(c, maxAge);
}
