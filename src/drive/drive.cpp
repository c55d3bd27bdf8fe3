/*
 * Reads one drive's state over a shared line and keeps a record of its polls. poll chains the
 * status, fault, warning and monitor reads so that the first failure skips the rest, then note
 * folds the outcome into poll_ under mu_, with a doubling back-off that lastPoll and backedOff
 * report to other threads. viewOf picks the table an operation works on: the record's own fields
 * for the current drive, or the drive's Table_ and LastRead_ for any other.
 */
#include "drive/drive.h"

#include <algorithm>

#include "catalogue/state_texts.h"

Drive::Drive(DriveEntry entry, std::shared_ptr<const DriveModel> model)
    : entry_(std::move(entry)), model_(std::move(model)) {}

Result<StateWord> Drive::readStatus(Line& line, LinePriority p) const {
  const DriveModel& m = *model_;
  Result<std::uint16_t> v = line.read(slaveId(), m.StatReg.Address, p);
  if (!v) return v.error();
  TextList texts = statusTexts(*v, m.IsByteStatusReg, m.StatReg, m.StatRegBytes);
  // Empty texts are dropped, so the list holds only texts that are meant to be shown.
  texts.erase(std::remove(texts.begin(), texts.end(), std::string()), texts.end());
  return StateWord{*v, std::move(texts)};
}

Result<StateWord> Drive::readFault(Line& line, LinePriority p) const {
  const DriveModel& m = *model_;
  Result<std::uint16_t> v = line.read(slaveId(), m.ErrReg.Address, p);
  if (!v) return v.error();
  StateWord w{*v, faultTexts(*v, m.ErrReg)};
  // As the panel shows it: the model's text for 0 is its "no fault".
  if (m.ErrReg.Bytes) {
    // Only a non-empty text for 0 is blanked. std::replace blanks it in place rather than erasing
    // it, so the list keeps its length.
    if (const auto it = m.ErrReg.Bytes->find(0); it != m.ErrReg.Bytes->end() && !it->second.empty()) {
      std::replace(w.Texts.begin(), w.Texts.end(), it->second, std::string());
    }
  }
  return w;
}

Result<StateWord> Drive::readWarning(Line& line, LinePriority p) const {
  const DriveModel& m = *model_;
  Result<std::uint16_t> v = line.read(slaveId(), m.WarnReg.Address, p);
  if (!v) return v.error();
  return StateWord{*v, warningTexts(*v, m.WarnReg)};
}

Result<std::vector<MonitorReg>> Drive::readMonitor(Line& line, const PollSettings& s, LinePriority p) const {
  // The model's list is copied and Value is filled in on the copy, so the shared const model is
  // never written.
  std::vector<MonitorReg> read = model_->MonRegs;
  if (s.BlockReads && read.size() > 1) {
    const auto [low, high] = std::minmax_element(read.begin(), read.end(), [](const MonitorReg& a, const MonitorReg& b) {
      return a.Address < b.Address;
    });
    const std::uint16_t first = low->Address;
    // The span counts every address from the lowest to the highest, gaps included. Registers at
    // 100, 103 and 110 give a span of 11, which is read as one block when BlockMax allows it. 125
    // caps the span whatever BlockMax says.
    const int span = high->Address - first + 1;
    if (span <= std::min(s.BlockMax, 125)) {
      // All of them in one transaction; whatever goes wrong, one by one below.
      Result<std::vector<std::uint16_t>> values = line.readBlock(slaveId(), first, static_cast<std::uint16_t>(span), p);
      // A failed block read falls through to the single reads below, which then report their own
      // first failure.
      if (values) {
        // Each value sits at its offset from first: with first at 100, address 103 takes element
        // 3.
        for (MonitorReg& m : read) m.Value = (*values)[m.Address - first];
        return read;
      }
    }
  }
  // This path is reached without block reads, with a single register, with a span too wide, or
  // after a failed block read. The first error returns at once.
  for (MonitorReg& m : read) {
    Result<std::uint16_t> v = line.read(slaveId(), m.Address, p);
    if (!v) return v.error();
    m.Value = *v;
  }
  return read;
}

DrivePoll Drive::poll(Line& line, const PollSettings& s, LinePriority p) {
  // Starting from the previous record means that a failed poll keeps the words and monitor values
  // of the last good one.
  DrivePoll out = lastPoll();
  Error err;
  Result<StateWord> status = readStatus(line, p);
  // Each read runs only if the one before it succeeded. Otherwise it carries that error forward,
  // so monitor ends up holding the first failure.
  Result<StateWord> fault = status ? readFault(line, p) : Result<StateWord>(status.error());
  // An empty success here lets a model without a warning register go straight on to the monitor
  // read.
  Result<StateWord> warning = StateWord{};
  if (fault && model_->IsWarnRegExists) warning = readWarning(line, p);
  if (!fault) warning = fault.error();
  Result<std::vector<MonitorReg>> monitor = warning ? readMonitor(line, s, p) : Result<std::vector<MonitorReg>>(warning.error());
  // The words and values are replaced only when every read succeeded.
  if (monitor) {
    out.Status = *status;
    out.Fault = *fault;
    out.Warning = model_->IsWarnRegExists ? std::optional<StateWord>(*warning) : std::nullopt;
    out.Monitor = std::move(*monitor);
  } else {
    err = monitor.error();
  }
  // The lock is taken only after all the transactions, so lastPoll and backedOff never wait on the
  // line.
  std::lock_guard<std::mutex> lock(mu_);
  note(out, err);
  poll_ = out;
  return out;
}

void Drive::note(DrivePoll& p, const Error& err) {
  const auto now = std::chrono::steady_clock::now();
  // Interval is measured only from the second poll on, because At holds nothing before the first.
  if (p.Polled) p.Interval = now - p.At;
  p.Polled = true;
  ++p.Polls;
  p.At = now;
  if (!err) {
    p.Answering = true;
    p.LastOk = std::chrono::system_clock::now();
    // A success resets the back-off, so the next miss starts again at kFirstBackOff.
    p.BackOff = std::chrono::milliseconds(0);
    p.NextTry = now;
    p.Error.clear();
    return;
  }
  p.Answering = false;
  p.Error = err.text();
  // The line itself refusing (not connected, taken by a scan) says nothing
  // of the drive: no back-off for that.
  if (err.is(ErrorKind::kNotConnected) || err.is(ErrorKind::kLineTaken)) return;
  // Consecutive misses give 1, 2, 4, 8 and 16 s, then 30 s, because 32 s is over kMostBackOff.
  p.BackOff = p.BackOff.count() == 0 ? kFirstBackOff : std::min(p.BackOff * 2, kMostBackOff);
  p.NextTry = now + p.BackOff;
}

DrivePoll Drive::lastPoll() const {
  std::lock_guard<std::mutex> lock(mu_);
  return poll_;
}

bool Drive::backedOff(std::chrono::steady_clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mu_);
  // A zero back-off never counts as backed off, whatever NextTry says.
  return poll_.BackOff.count() > 0 && now < poll_.NextTry;
}

DriveView viewOf(Config& c, Drive* d) {
  DriveView v;
  // The top-level slave ID always names the current drive.
  if (d == nullptr || d->slaveId() == c.Mb.SlaveID) {
    v.Table = &c.Params;
    v.LastRead = &c.LastRead_;
    v.Excluded = &c.ExclExportParams;
    v.Type = c.Type;
    v.SlaveId = c.Mb.SlaveID;
    v.Freq = c.FreqConf;
    v.CommandAddress = c.Operations.Address;
    // The name comes from a listed entry with the current slave ID; if several match, the last one
    // wins. Without Drives the name stays unset.
    if (c.Drives) {
      for (const DriveEntry& e : *c.Drives) {
        if (e.SlaveId == c.Mb.SlaveID) v.Name = e.Name;
      }
    }
    return v;
  }
  // The first view of a drive that is not current copies its model's table; later views keep
  // whatever was stored there.
  if (d->Table_.empty()) d->Table_ = d->model().Params;
  v.Table = &d->Table_;
  v.LastRead = &d->LastRead_;
  v.Excluded = &d->model().ExclExportParams;
  v.Type = d->type();
  v.SlaveId = d->slaveId();
  v.Name = d->name();
  v.Freq = d->model().FreqConf;
  v.CommandAddress = d->model().Ops.Address;
  return v;
}
