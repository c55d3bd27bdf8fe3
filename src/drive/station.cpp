#include "drive/station.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "base/log.h"
#include "base/text.h"
#include "drive/fault_history.h"

namespace {

// The drives of the record: its list, or the one drive of the top level.
std::vector<DriveEntry> entriesOf(const Config& c) {
  if (c.Drives && !c.Drives->empty()) return *c.Drives;
  return {DriveEntry{c.Type, c.Mb.SlaveID, c.Type}};
}

bool sameEntries(const std::vector<DriveEntry>& a, const std::vector<DriveEntry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const DriveEntry& x, const DriveEntry& y) {
    return x.Name == y.Name && x.SlaveId == y.SlaveId && x.Type == y.Type;
  });
}

}  // namespace

Station& stationOf(Config& c) {
  // Its own lock, not Mu: the station is asked for with Mu held and without.
  static std::mutex made;
  std::lock_guard<std::mutex> lock(made);
  if (!c.Station_) c.Station_ = std::make_shared<Station>(c);
  return *c.Station_;
}

std::vector<std::shared_ptr<Drive>> Station::drives() {
  std::vector<DriveEntry> entries;
  {
    std::lock_guard<std::mutex> lock(c_.Mu);
    entries = entriesOf(c_);
  }
  std::vector<std::shared_ptr<Drive>> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (sameEntries(entries, builtFrom_)) return drives_;
    old = drives_;
  }
  // Each model read once; a drive that stays keeps what it knows.
  std::map<std::string, std::shared_ptr<const DriveModel>> models;
  std::vector<std::shared_ptr<Drive>> made;
  for (const DriveEntry& e : entries) {
    const auto kept = std::find_if(old.begin(), old.end(), [&](const std::shared_ptr<Drive>& d) {
      return d->name() == e.Name && d->slaveId() == e.SlaveId && d->type() == e.Type;
    });
    if (kept != old.end()) {
      made.push_back(*kept);
      continue;
    }
    auto& model = models[e.Type];
    if (!model) {
      Result<DriveModel> m = loadModel(c_, e.Type);
      if (!m) {
        // Checked at start and by setList: a catalogue changed under the
        // program leaves the drive with an empty model.
        logPrint("привод", e.Name + ":", m.error());
        model = std::make_shared<DriveModel>();
      } else {
        model = std::make_shared<DriveModel>(std::move(*m));
      }
    }
    made.push_back(std::make_shared<Drive>(e, model));
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Another task (the poller) may have built the same list meanwhile: its
  // drives stand, so that no two objects answer for one drive and no poll
  // lands in one nobody asks.
  if (sameEntries(entries, builtFrom_)) return drives_;
  drives_ = made;
  builtFrom_ = entries;
  return drives_;
}

Result<std::shared_ptr<Drive>> Station::find(const std::string& nameOrId) {
  const std::vector<std::shared_ptr<Drive>> all = drives();
  const std::string wanted = toLowerUtf8(nameOrId);
  for (const auto& d : all) {
    if (toLowerUtf8(d->name()) == wanted) return d;
  }
  int id = 0;
  const auto [end, ec] = std::from_chars(nameOrId.data(), nameOrId.data() + nameOrId.size(), id);
  if (ec == std::errc() && end == nameOrId.data() + nameOrId.size()) {
    for (const auto& d : all) {
      if (d->slaveId() == id) return d;
    }
  }
  return Error("нет такого привода на линии: " + nameOrId);
}

std::shared_ptr<Drive> Station::current() {
  const std::vector<std::shared_ptr<Drive>> all = drives();
  std::uint8_t slave;
  {
    std::lock_guard<std::mutex> lock(c_.Mu);
    slave = c_.Mb.SlaveID;
  }
  for (const auto& d : all) {
    if (d->slaveId() == slave) return d;
  }
  return all.empty() ? nullptr : all.front();
}

Error Station::makeCurrent(const std::string& nameOrId) {
  Result<std::shared_ptr<Drive>> next = find(nameOrId);
  if (!next) return next.error();
  const std::shared_ptr<Drive> was = current();
  Drive& d = **next;
  std::lock_guard<std::mutex> lock(c_.Mu);
  if (was.get() == &d && c_.Type == d.type()) return Error();
  if (was) {
    was->Table_ = c_.Params;
    was->LastRead_ = c_.LastRead_;
  }
  DriveModel m = d.model();
  // Values of its last read come back with it; they are not re-read.
  if (!d.Table_.empty()) m.Params = d.Table_;
  putModel(c_, std::move(m));
  c_.LastRead_ = d.LastRead_;
  c_.Mb.SlaveID = d.slaveId();
  logPrint("текущий привод:", d.name());
  return Error();
}

Error Station::setList(std::vector<DriveEntry> list) {
  std::optional<TextMap> types;
  {
    std::lock_guard<std::mutex> lock(c_.Mu);
    types = c_.TypeOpts;
  }
  if (list.empty()) return Error("ошибка в списке приводов: список пуст");
  if (Error err = checkDrives(list, types)) return err;
  std::string keep;
  {
    std::lock_guard<std::mutex> lock(c_.Mu);
    for (const DriveEntry& e : list) {
      if (e.SlaveId == c_.Mb.SlaveID && e.Type == c_.Type) keep = e.Name;
    }
    c_.Drives = list;
  }
  if (Error err = makeCurrent(keep.empty() ? list.front().Name : keep)) return err;
  startPoller();
  return Error();
}

bool Station::fresh(const DrivePoll& p) {
  if (!p.Polled) return false;
  const auto age = std::chrono::steady_clock::now() - p.At;
  // Without the poller the polls are the readers' own, and their spacing
  // says nothing of the line.
  if (!running_) return age <= period();
  return age <= std::max<std::chrono::steady_clock::duration>(period(), 2 * p.Interval);
}

PollSettings Station::settings() {
  std::lock_guard<std::mutex> lock(c_.Mu);
  return PollSettings{c_.Mb.BlockReads, c_.Mb.BlockMax};
}

std::shared_ptr<FaultHistory> Station::faultHistory() {
  std::lock_guard<std::mutex> lock(c_.Mu);
  return c_.Faults;
}

std::chrono::milliseconds Station::period() {
  std::lock_guard<std::mutex> lock(c_.Mu);
  return std::chrono::milliseconds(std::max(0, c_.Mb.PollMs.value_or(kDefaultPollMs)));
}

void Station::pollRound(LinePriority p) {
  const PollSettings s = settings();
  for (const auto& d : drives()) d->poll(lineOf(c_), s, p);
}

void Station::startPoller() {
  {
    std::lock_guard<std::mutex> lock(c_.Mu);
    if (!c_.Drives || c_.Drives->empty()) return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (poller_.joinable()) return;
  stop_ = false;
  poller_ = std::thread([this] { run(); });
  running_ = true;
}

void Station::stopPoller() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!poller_.joinable()) return;
    stop_ = true;
  }
  wake_.notify_all();
  poller_.join();
  running_ = false;
}

void Station::run() {
  using clock = std::chrono::steady_clock;
  for (;;) {
    const std::chrono::milliseconds every = period();
    const PollSettings s = settings();
    const std::shared_ptr<FaultHistory> faults = faultHistory();
    clock::time_point next = clock::now() + std::max<std::chrono::milliseconds>(every, std::chrono::milliseconds(1));
    for (const auto& d : drives()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return;
      }
      const clock::time_point now = clock::now();
      const DrivePoll last = d->lastPoll();
      clock::time_point due = last.Polled ? std::max(last.At + every, last.NextTry) : now;
      if (due <= now) {
        DrivePoll after = d->poll(lineOf(c_), s, LinePriority::kPoll);
        due = std::max(after.At + every, after.NextTry);
        // Only this poller's polls feed the history: its pace is the line's.
        if (faults) faults->note(d, std::move(after));
      }
      next = std::min(next, due);
    }
    std::unique_lock<std::mutex> lock(mu_);
    if (wake_.wait_until(lock, next, [&] { return stop_; })) return;
  }
}
