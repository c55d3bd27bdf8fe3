/*
 * Records what surrounded a drive's fault, using the polls handed to it. note queues each poll and
 * starts a worker thread on first use. run takes the queue in batches: look keeps, per drive, a
 * ring of samples covering BeforeS seconds and opens a pending record, seeded with that ring, when
 * the fault word turns to a new nonzero code. saveDue writes a record once a poll comes after its
 * AfterS seconds or its deadline passes, and a later return of the fault word to 0 marks the
 * record cleared. historyCsv turns a saved record into semicolon-separated text.
 */
#include "drive/fault_history.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/log.h"
#include "base/time_text.h"
#include "catalogue/csv_reader.h"
#include "drive/audit_trail.h"
#include "drive/drive_state.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds from `from` to `to`, to the millisecond.
double secondsBetween(Clock::time_point from, Clock::time_point to) {
  // Converting to milliseconds first gives exact thousandths: a sample 1250 ms before the fault
  // gets t = -1.25.
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count()) / 1000.0;
}

// An estimate of a sample's memory: the struct plus the capacity of its monitor vector.
std::size_t sampleBytes(const HistorySample& s) { return sizeof s + s.Monitor.capacity() * sizeof(std::uint16_t); }

Json sampleJson(const HistorySample& s, Clock::time_point faultAt, const std::vector<MonitorReg>& regs) {
  Json j = Json::object();
  j["t"] = secondsBetween(faultAt, s.At);
  j["status"] = s.Status;
  j["fault"] = s.Fault;
  j["warning"] = s.Warning ? Json(*s.Warning) : Json(nullptr);
  Json monitor = Json::object();
  // Values are paired with registers by position, and any extras on either side are dropped. Each
  // value is keyed by its address and scaled by the register's Decimal.
  for (std::size_t i = 0; i < s.Monitor.size() && i < regs.size(); ++i) {
    const MonitorValue v{regs[i].Address, "", "", "", regs[i].Decimal, s.Monitor[i]};
    monitor[std::to_string(regs[i].Address)] = v.value();
  }
  j["monitor"] = std::move(monitor);
  return j;
}

Json lastWriteJson(const std::optional<AuditRecord>& r) {
  if (!r) return nullptr;
  return Json{{"time", r->Time}, {"user", r->User}, {"source", r->Source}, {"address", r->Address},
              {"value", r->Written}};
}

std::string joinTexts(const TextList& texts) {
  std::vector<std::string> shown;
  for (const std::string& t : texts) {
    // Empty texts are left out so the separator never stands alone.
    if (!t.empty()) shown.push_back(t);
  }
  return joinStrings(shown, "; ");
}

}  // namespace

FaultHistory::FaultHistory(HistoryConf conf, std::shared_ptr<HistoryStore> store, std::shared_ptr<AuditTrail> audit)
    : conf_(conf), store_(std::move(store)), audit_(std::move(audit)) {}

FaultHistory::~FaultHistory() { close(); }

void FaultHistory::note(std::shared_ptr<const Drive> d, DrivePoll poll) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Polls handed in after close has begun are dropped.
    if (closed_ || stopping_) return;
    queue_.push_back(Handed{std::move(d), std::move(poll)});
    ++handed_;
    // The worker starts with the first poll that is handed in.
    if (!task_.joinable()) task_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

void FaultHistory::onSaved(FaultSavedListener listener) {
  std::lock_guard<std::mutex> lock(mu_);
  listener_ = std::move(listener);
}

std::map<std::string, std::uint64_t> FaultHistory::faultCounts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

std::size_t FaultHistory::ringBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ringBytes_;
}

void FaultHistory::flush() {
  std::unique_lock<std::mutex> lock(mu_);
  // Waits only for the polls handed in before this call. It also returns when no worker runs,
  // whether none was ever started or close has taken it.
  const std::uint64_t upTo = handed_;
  done_.wait(lock, [&] { return looked_ >= upTo || !task_.joinable(); });
}

void FaultHistory::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    // With stopping_ set, note queues nothing more. The worker then takes one last batch and saves
    // every pending record.
    stopping_ = true;
  }
  wake_.notify_all();
  std::thread task;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Once the thread is swapped out, a second call finds task_ empty and joins nothing.
    task.swap(task_);
  }
  if (task.joinable()) task.join();
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  done_.notify_all();
}

void FaultHistory::run() {
  for (;;) {
    std::deque<Handed> batch;
    bool stopping;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // A record is due by the clock too: a drive that stops answering
      // after its fault sends no more polls to end the wait.
      std::optional<Clock::time_point> due;
      // The wait ends by the earliest pending deadline even if no poll arrives.
      for (const auto& [slave, p] : pending_) due = due ? std::min(*due, p.Due) : p.Due;
      const auto ready = [&] { return !queue_.empty() || stopping_; };
      if (due) {
        wake_.wait_until(lock, *due, ready);
      } else {
        wake_.wait(lock, ready);
      }
      batch.swap(queue_);
      stopping = stopping_;
    }
    // The batch is processed without mu_, so note is never blocked by store writes.
    for (Handed& h : batch) look(h);
    saveDue(Clock::now(), stopping);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // looked_ is advanced only after saveDue, so flush returns once the records that these polls
      // made due are saved.
      looked_ += batch.size();
      ringBytes_ = bytes_;
    }
    done_.notify_all();
    if (stopping) return;
  }
}

void FaultHistory::look(Handed& h) {
  const DrivePoll& poll = h.Poll;
  // Failed polls, or polls without status or fault, leave the ring and the fault tracking
  // untouched.
  if (!poll.Answering || !poll.Status || !poll.Fault) return;
  HistorySample s;
  s.At = poll.At;
  // Time is the wall time of the poll's last good read, or now when there is none.
  s.Time = poll.LastOk.value_or(std::chrono::system_clock::now());
  s.Status = poll.Status->Value;
  s.Fault = poll.Fault->Value;
  if (poll.Warning) s.Warning = poll.Warning->Value;
  s.Monitor.reserve(poll.Monitor.size());
  for (const MonitorReg& m : poll.Monitor) s.Monitor.push_back(m.Value);

  const std::int64_t slave = h.From->slaveId();
  Watch& w = watches_[slave];
  w.Ring.push_back(s);
  bytes_ += sampleBytes(s);
  // With BeforeS at 10, samples more than 10 s older than this one leave the ring.
  const Clock::time_point keepFrom = s.At - std::chrono::seconds(conf_.BeforeS);
  while (!w.Ring.empty() && w.Ring.front().At < keepFrom) {
    bytes_ -= sampleBytes(w.Ring.front());
    w.Ring.pop_front();
  }

  // The sample goes to every record of the drive still collecting.
  for (auto& [owner, p] : pending_) {
    // A record takes only samples after its fault and up to its deadline; the earlier ones came
    // with the ring copy.
    if (owner == slave && s.At <= p.Due && s.At > p.FaultAt) p.Samples.push_back(s);
  }

  // The first sample of a drive counts the fault before it as 0, so a drive already in fault when
  // first seen opens a record.
  const std::uint16_t before = w.Seen ? w.LastFault : 0;
  w.Seen = true;
  w.LastFault = s.Fault;
  // A change from a fault to 0 stamps both the records still collecting and the saved records that
  // await clearing.
  if (s.Fault == 0 && before != 0) {
    const std::string cleared = rfc3339Local(s.Time);
    for (auto& [owner, p] : pending_) {
      if (owner == slave && !p.Entry.Cleared) p.Entry.Cleared = cleared;
    }
    for (std::int64_t id : w.OpenIds) {
      if (Error err = store_->setCleared(id, cleared)) logPrint("история аварий:", err);
    }
    w.OpenIds.clear();
    return;
  }
  // A change from one nonzero code to another opens a new record; the same code repeated opens
  // none.
  if (s.Fault == 0 || s.Fault == before) return;

  // A fault appears.
  {
    std::lock_guard<std::mutex> lock(mu_);
    // counts_ is taken under mu_ because faultCounts reads it from other threads.
    ++counts_[h.From->name()];
  }
  Pending p;
  p.Entry.Kind = kFaultKind;
  p.Entry.Time = rfc3339Local(s.Time);
  p.Entry.Drive = h.From->name();
  p.Entry.SlaveId = slave;
  p.Entry.Model = h.From->type();
  p.Entry.FaultCode = s.Fault;
  p.Entry.Fault = joinTexts(poll.Fault->Texts);
  p.FaultAt = s.At;
  p.Due = s.At + std::chrono::seconds(conf_.AfterS);
  p.MonitorRegs = poll.Monitor;
  // The ring, which holds this sample as well, becomes the part of the record before the fault.
  p.Samples.assign(w.Ring.begin(), w.Ring.end());

  std::optional<AuditRecord> last;
  if (audit_) {
    // A failed audit lookup is only logged, and last_write stays null.
    Result<std::optional<AuditRecord>> r = audit_->newestOf(slave);
    if (r) {
      last = *r;
    } else {
      logPrint("история аварий:", r.error());
    }
  }
  Json names = Json::object();
  for (const MonitorReg& m : poll.Monitor) {
    const NameAndUnit nu = splitCaption(m.Name);
    names[std::to_string(m.Address)] = Json{{"name", nu.Name}, {"unit", nu.Unit}};
  }
  p.Head = Json::object();
  p.Head["status"] = poll.Status->Texts;
  p.Head["last_write"] = lastWriteJson(last);
  p.Head["before_s"] = conf_.BeforeS;
  p.Head["after_s"] = conf_.AfterS;
  p.Head["monitor_names"] = std::move(names);
  pending_.emplace_back(slave, std::move(p));
}

void FaultHistory::saveDue(Clock::time_point now, bool all) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    // Due by the drive's own polls (one came after the after-seconds) or by
    // the clock.
    const Watch& w = watches_[it->first];
    // A poll after the deadline means that no more samples can join this record.
    const bool polledPast = !w.Ring.empty() && w.Ring.back().At > it->second.Due;
    if (all || polledPast || now >= it->second.Due) {
      save(it->second, it->first);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

void FaultHistory::save(Pending& p, std::optional<std::int64_t> slave) {
  Json body = p.Head;
  body["cleared"] = p.Entry.Cleared ? Json(*p.Entry.Cleared) : Json(nullptr);
  Json samples = Json::array();
  for (const HistorySample& s : p.Samples) samples.push_back(sampleJson(s, p.FaultAt, p.MonitorRegs));
  body["samples"] = std::move(samples);
  // When the store refuses, the record is only logged, and the listener is not called.
  Result<std::int64_t> id = store_->save(p.Entry, body);
  if (!id) {
    logPrint("история аварий: запись не сохранена:", id.error());
    return;
  }
  p.Entry.Id = *id;
  if (slave && !p.Entry.Cleared) {
    Watch& w = watches_[*slave];
    // Cleared later, when the drive's fault word is back at 0.
    if (w.LastFault != 0) w.OpenIds.push_back(*id);
  }
  Json record = historyRecordJson(p.Entry, p.Head);
  FaultSavedListener listener;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The listener is copied under mu_ and called without it, so it may itself call onSaved or
    // faultCounts.
    listener = listener_;
  }
  if (listener) listener(p.Entry, record);
}

Json historyRecordJson(const HistoryEntry& e, const Json& body) {
  // Records of any other kind are returned as their body.
  if (e.Kind != kFaultKind) return body;
  Json j = historyEntryJson(e);
  if (body.is_object()) {
    for (const auto& [key, value] : body.items()) {
      // The entry's own fields win over body keys of the same name.
      if (!j.contains(key)) j[key] = value;
    }
  }
  return j;
}

namespace {

// A number as a spreadsheet of this locale reads it: a decimal comma.
std::string csvNumber(const Json& v) {
  if (!v.is_number()) return "";
  std::string text;
  if (v.is_number_float()) {
    char buf[32];
    // %.6g keeps six significant digits: 23.456789 becomes 23.4568, written 23,4568.
    std::snprintf(buf, sizeof buf, "%.6g", v.get<double>());
    text = buf;
  } else {
    text = jsonEncode(v);
  }
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

}  // namespace

std::string historyCsv(const Json& record) {
  const Json empty = Json::object();
  const Json& samples = record.contains("samples") && record["samples"].is_array() ? record["samples"] : Json::array();
  // The value columns: a fault's monitored addresses, a trace's "values"
  // keys, in the order they first come.
  const bool trace = std::any_of(samples.begin(), samples.end(),
                                 [](const Json& s) { return s.is_object() && s.contains("values"); });
  const char* member = trace ? "values" : "monitor";
  std::vector<std::string> columns;
  for (const Json& s : samples) {
    if (!s.is_object() || !s.contains(member) || !s[member].is_object()) continue;
    // The columns are the union of the keys in order of first appearance; a sample that lacks a
    // key gets an empty cell.
    for (const auto& [key, value] : s[member].items()) {
      if (std::find(columns.begin(), columns.end(), key) == columns.end()) columns.push_back(key);
    }
  }
  const Json& names = record.contains("monitor_names") && record["monitor_names"].is_object()
                          ? record["monitor_names"]
                          : empty;
  std::vector<std::string> header = {"t"};
  if (!trace) header.insert(header.end(), {"status", "fault", "warning"});
  for (const std::string& address : columns) {
    std::string caption = address;
    if (names.contains(address) && names[address].is_object()) {
      const Json& n = names[address];
      caption = n.value("name", address);
      // A unit is added after a comma, as in "name, unit".
      if (const std::string unit = n.value("unit", ""); !unit.empty()) caption += ", " + unit;
    }
    header.push_back(caption);
  }
  std::string out = "\xEF\xBB\xBF";
  const auto line = [&out](const std::vector<std::string>& cells) {
    // Each cell is passed through csvField with ';' as the separator, and each line ends in CRLF.
    for (std::size_t i = 0; i < cells.size(); ++i) out += (i ? ";" : "") + csvField(cells[i], ';');
    out += "\r\n";
  };
  line(header);
  for (const Json& s : samples) {
    if (!s.is_object()) continue;
    // A t that is missing or not a number leaves the cell empty.
    std::vector<std::string> cells = {csvNumber(s.value("t", Json()))};
    if (!trace) {
      for (const char* word : {"status", "fault", "warning"}) cells.push_back(csvNumber(s.value(word, Json())));
    }
    const Json& values = s.contains(member) && s[member].is_object() ? s[member] : empty;
    for (const std::string& address : columns) cells.push_back(csvNumber(values.value(address, Json())));
    line(cells);
  }
  return out;
}

std::string historyCsvName(const HistoryEntry& e) {
  // "2026-12-16T03:12:45.250+03:00" -> "2026-12-16-03-12-45"
  std::string moment = e.Time.substr(0, 19);
  std::replace(moment.begin(), moment.end(), 'T', '-');
  std::replace(moment.begin(), moment.end(), ':', '-');
  return e.Kind + "-" + std::to_string(e.Id) + "-" + moment + ".csv";
}
