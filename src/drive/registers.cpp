#include "drive/registers.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "base/time_text.h"
#include "catalogue/value_rules.h"
#include "drive/block_read.h"
#include "drive/line.h"
#include "drive/connection.h"
#include "drive/drive.h"
#include "drive/snapshots.h"
#include "drive/station.h"
#include "drive/table.h"

namespace {

std::uint8_t slaveOf(Config& c) {
  std::lock_guard<std::mutex> lock(c.Mu);
  return c.Mb.SlaveID;
}

}  // namespace

Result<std::uint16_t> readReg(Config& c, std::uint16_t address, std::uint64_t* ticket, LinePriority p) {
  return lineOf(c).read(slaveOf(c), address, p, ticket);
}

Result<std::vector<std::uint16_t>> readRegs(Config& c, std::uint16_t address, std::uint16_t count,
                                            std::uint64_t* ticket, LinePriority p) {
  return lineOf(c).readBlock(slaveOf(c), address, count, p, ticket);
}

bool readOverturned(Config& c, std::uint64_t ticket) { return lineOf(c).overturned(ticket); }

Result<std::uint16_t> readRegIntoTable(Config& c, std::uint16_t address, Drive* drive) {
  std::uint8_t slave;
  std::string type;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    const DriveView view = viewOf(c, drive);
    slave = view.SlaveId;
    type = view.Type;
  }
  Result<std::uint16_t> v = lineOf(c).read(slave, address, LinePriority::kInteractive);
  if (!v) return v;
  std::lock_guard<std::mutex> lock(c.Mu);
  // The drive's table wherever it is now; another model put in meanwhile
  // has another table.
  const DriveView view = viewOf(c, drive);
  if (view.SlaveId != slave || view.Type != type) return v;
  for (Param& p : *view.Table) {
    if (p.Address == address) {
      p.Value = *v;
      p.Known_ = true;
      break;
    }
  }
  return v;
}

namespace {

// Waits until the drive owes no reply, so that the last rows' replies too are
// shown their own or not. On a turn of the line, like every transaction.
void settleLink(Config& c) { lineOf(c).settle(LinePriority::kTable); }

// One table read under way: the rows' outcomes, the consecutive-error limit,
// and the reasons to stop early. `drive` is the drive read (null: whichever
// is current, and a switch of the current drive ends the read); a named
// drive's table is followed wherever it is kept while the read runs.
class TableReader {
 public:
  TableReader(Config& c, Drive* drive, std::int32_t maxErrors, std::size_t rows, OperationProgress::Scope& work,
              Snapshot& snap)
      : c_(c), drive_(drive), maxErrors_(maxErrors), rows_(rows), work_(work), snap_(snap) {}

  // The read drive's table, model and last read as the record holds them
  // now. REQUIRES: Mu.
  DriveView view() const { return viewOf(c_, drive_); }

  // Before each transaction: false, with the reason kept, on a cancel or a
  // model switched meanwhile (its table is another).
  bool goOn() {
    if (work_.cancelled()) {
      stop_ = "чтение отменено: прочитано " + std::to_string(done_) + " из " + std::to_string(rows_);
      return false;
    }
    std::lock_guard<std::mutex> lock(c_.Mu);
    return stillSame();
  }

  // The drive read is still on the list, with its model; the current drive
  // still the one read when no drive was named. REQUIRES: Mu.
  bool stillSame() {
    // Another drive made current has another table, even of the same model.
    // A drive taken off the list makes another current: its removal is
    // what the reader is told.
    if (!onTheLine()) return driveRemoved();
    if (drive_ == nullptr && c_.Mb.SlaveID != snap_.Info.SlaveId) return driveSwitched();
    if (view().Type != snap_.Info.Model) return tableSwitched();
    return true;
  }

  // The drive read is still on the record's list, under the name it was
  // read by. REQUIRES: Mu.
  bool onTheLine() const {
    if (!snap_.Info.Drive || !c_.Drives || c_.Drives->empty()) return true;
    return std::any_of(c_.Drives->begin(), c_.Drives->end(), [&](const DriveEntry& e) {
      return e.Name == *snap_.Info.Drive && e.SlaveId == snap_.Info.SlaveId;
    });
  }

  // Reads one register of the drive read.
  Result<std::uint16_t> read(std::uint16_t address, std::uint64_t* ticket) {
    return lineOf(c_).read(slave(), address, LinePriority::kTable, ticket);
  }

  ReadTarget target() const { return ReadTarget{slave(), snap_.Info.Model}; }
  std::uint8_t slave() const { return static_cast<std::uint8_t>(snap_.Info.SlaveId); }

  // Stores one row's outcome; false when too many reads in a row failed.
  // `ticket` is the read's, for recheck().
  bool store(const std::string& code, std::uint16_t address, const Result<std::uint16_t>& v, std::uint64_t ticket) {
    if (!v) {
      logPrint("ошибка чтения параметра:", code, v.error());
      ++errors_;
      ++failed_;
    } else {
      errors_ = 0;
    }
    {
      std::lock_guard<std::mutex> lock(c_.Mu);
      std::vector<Param>& table = *view().Table;
      if (Error err = setParamValueByCode(table, code, v ? *v : 0)) {
        logPrint(err);
      } else {
        rowByCode(table, code)->Known_ = v.ok();  // a failed read leaves 0, which is not the drive's
      }
    }
    if (v && ticket != 0) taken_.push_back(Taken{snap_.Rows.size(), ticket});
    snap_.Rows.push_back(SnapshotRow{code, address, v ? std::optional<std::uint16_t>(*v) : std::nullopt,
                                     v ? std::string() : v.error().text()});
    work_.step(static_cast<std::int64_t>(++done_), failed_);
    if (errors_ >= maxErrors_) {
      stop_ = "превышено максимальное количество последовательных ошибок чтения";
      return false;
    }
    return true;
  }

  // A reply can be shown to be another request's only by the ones after it
  // (see ModbusHandler::overturned): once the rows are read, each row whose
  // reply was is read again, until none is or a few rounds have passed.
  // False when the read is to stop.
  bool recheck() {
    settleLink(c_);
    for (int round = 0; round < 3 && !taken_.empty(); ++round) {
      std::vector<Taken> doubtful;
      for (const Taken& t : taken_) {
        if (readOverturned(c_, t.Ticket)) doubtful.push_back(t);
      }
      taken_.clear();
      for (const Taken& t : doubtful) {
        if (!goOn()) return false;
        SnapshotRow& row = snap_.Rows[t.Row];
        std::uint64_t ticket = 0;
        Result<std::uint16_t> v = read(row.Address, &ticket);
        if (v && ticket != 0) taken_.push_back(Taken{t.Row, ticket});
        if (!v) logPrint("ошибка чтения параметра:", row.Code, v.error());
        row.Value = v ? std::optional<std::uint16_t>(*v) : std::nullopt;
        row.Error = v ? std::string() : v.error().text();
        if (!v) ++failed_;
        std::lock_guard<std::mutex> lock(c_.Mu);
        if (!stillSame()) return false;
        for (Param& p : *view().Table) {
          if (p.Address != row.Address) continue;
          p.Value = v ? *v : 0;
          p.Known_ = v.ok();
        }
      }
    }
    return true;
  }

  // The table was replaced under the read: it is over.
  bool tableSwitched() {
    stop_ = "модель ПЧ сменилась во время чтения таблицы";
    return false;
  }
  bool driveRemoved() {
    stop_ = "привод " + *snap_.Info.Drive + " удалён из списка во время чтения таблицы";
    return false;
  }
  bool driveSwitched() {
    stop_ = "другой привод выбран во время чтения таблицы";
    return false;
  }

  // The error of a read that stopped early, logged.
  Error stopped() {
    logPrint(stop_);
    finish();
    return Error(stop_);
  }

  std::int64_t failed() const { return failed_; }

  // How the read went, kept for the metrics whichever way it ends.
  void finish() {
    std::lock_guard<std::mutex> lock(c_.Mu);
    TableReadState& last = *view().LastRead;
    if (last.Time != snap_.Info.Time) return;  // another read has begun since
    last.Ended = true;
    last.End = std::chrono::system_clock::now();
    last.Duration = std::chrono::steady_clock::now() - started_;
    last.Reads = static_cast<std::int64_t>(done_);
    last.Errors = failed_;
  }

 private:
  Config& c_;
  Drive* const drive_;
  const std::int32_t maxErrors_;
  const std::size_t rows_;
  OperationProgress::Scope& work_;
  Snapshot& snap_;
  std::int32_t errors_ = 0;
  std::int64_t failed_ = 0;
  std::size_t done_ = 0;
  std::string stop_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  // Rows read so far whose reply may yet be shown to be another's.
  struct Taken {
    std::size_t Row = 0;  // in the snapshot
    std::uint64_t Ticket = 0;
  };
  std::vector<Taken> taken_;
};

// The table's rows one transaction each, in table order.
bool readOneByOne(Config& c, std::size_t rows, TableReader& reader) {
  for (std::size_t i = 0; i < rows; ++i) {
    if (!reader.goOn()) return false;
    std::string code;
    std::uint16_t address;
    {
      std::lock_guard<std::mutex> lock(c.Mu);
      const std::vector<Param>& table = *reader.view().Table;
      if (i >= table.size()) return reader.tableSwitched();
      code = table[i].Code;
      address = table[i].Address;
    }
    std::uint64_t ticket = 0;
    const Result<std::uint16_t> v = reader.read(address, &ticket);
    if (!reader.store(code, address, v, ticket)) return false;
  }
  return true;
}

// The table's registers in blocks, in ascending address order; each register
// read once, its value stored into every row at that address. The
// consecutive-error limit counts registers, as one by one.
bool readBlockwise(Config& c, int blockMax, TableReader& reader) {
  std::map<std::uint16_t, std::vector<std::string>> codes;  // by address, in table order
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    for (const Param& p : *reader.view().Table) codes[p.Address].push_back(p.Code);
  }
  std::vector<std::uint16_t> addresses;
  for (const auto& [a, unused] : codes) addresses.push_back(a);
  return readInBlocks(c, reader.target(), addresses, blockMax,
                      BlockReader{[&] { return reader.goOn(); },
                                  [&](std::uint16_t a, const Result<std::uint16_t>& v, std::uint64_t ticket) {
                                    for (const std::string& code : codes[a]) {
                                      if (!reader.store(code, a, v, ticket)) return false;
                                    }
                                    return true;
                                  }});
}

std::string unreadText(std::int64_t failed, std::size_t rows) {
  return std::string("не ") + pluralRu(failed, "прочитан ", "прочитаны ", "прочитано ") +
         pluralCount(failed, "параметр", "параметра", "параметров") + " из " + std::to_string(rows);
}

// A drive of another model answers at the same addresses with values that
// mean something else; many of them then fall outside the table's limits.
std::optional<std::string> mismatchText(const std::string& model, const RangeTally& t) {
  if (t.Outside * 5 <= t.Judged) return std::nullopt;
  const long percent = std::lround(100.0 * static_cast<double>(t.Outside) / static_cast<double>(t.Judged));
  return "значения не соответствуют модели " + model + ": " + std::to_string(percent) + " % вне диапазона; проверьте тип ПЧ";
}

// The table read of `drive` (null: the current one), its snapshot in `snap`
// for the caller to keep or not.
Error readTableInto(Config& c, Drive* drive, const std::optional<std::string>& snapshotName, Snapshot& snap,
                    std::vector<std::string>* warnings) {
  logPrint("чтение содержимого регистров ПЧ");
  std::size_t rows;
  std::int32_t maxErrors;
  bool blocks;
  int blockMax;
  snap = Snapshot{};
  const std::shared_ptr<Drive> current = drive ? nullptr : stationOf(c).current();
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    const DriveView view = viewOf(c, drive);
    if (view.Table->empty()) return Error("пустая таблица параметров");
    rows = view.Table->size();
    maxErrors = c.Mb.MaxErrors;
    blocks = c.Mb.BlockReads;
    blockMax = c.Mb.BlockMax;
    snap.Info.Time = rfc3339Local(std::chrono::system_clock::now());
    snap.Info.Name = snapshotName;
    snap.Info.Model = view.Type;
    snap.Info.SlaveId = view.SlaveId;
    if (Drive* read = drive ? drive : current.get()) snap.Info.Drive = read->name();
    // Until this read reaches a row, its value is not known to be the drive's.
    for (Param& p : *view.Table) p.Known_ = false;
    *view.LastRead = TableReadState{};
    view.LastRead->Model = view.Type;
    view.LastRead->Time = snap.Info.Time;
  }
  OperationProgress::Scope work = c.Work.begin("read", static_cast<std::int64_t>(rows));
  TableReader reader(c, drive, maxErrors, rows, work, snap);
  const bool whole = (blocks ? readBlockwise(c, blockMax, reader) : readOneByOne(c, rows, reader)) && reader.recheck();
  if (!whole) return reader.stopped();
  std::vector<std::string> found;
  if (reader.failed() > 0) found.push_back(unreadText(reader.failed(), rows));
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    const DriveView view = reader.view();
    if (view.Type == snap.Info.Model) {
      view.LastRead->Complete = true;
      // Emulated values are random: they say nothing of the model.
      std::optional<std::string> m = c.Emulate ? std::nullopt : mismatchText(view.Type, tallyRanges(*view.Table));
      if (m) found.push_back(*m);
    }
  }
  for (const std::string& w : found) logPrint(w);
  if (warnings != nullptr) *warnings = found;
  reader.finish();
  return Error();
}

}  // namespace

Error readTableAside(Config& c, Snapshot* snapshot, std::vector<std::string>* warnings) {
  return readTableInto(c, nullptr, std::nullopt, *snapshot, warnings);
}

Error readTable(Config& c, const std::optional<std::string>& snapshotName, std::int64_t* snapshotId,
                std::vector<std::string>* warnings, Drive* drive) {
  std::shared_ptr<SnapshotStore> store;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    store = c.Snapshots;
  }
  if (snapshotName && !store) return Error("снимки недоступны: нет хранилища");
  Snapshot snap;
  if (Error err = readTableInto(c, drive, snapshotName, snap, warnings)) return err;
  if (!store) return Error();
  Result<std::int64_t> id = store->save(snap);
  if (!id) {
    logPrint(id.error());
    // A read that was asked for its snapshot fails without it; an automatic
    // snapshot that cannot be kept leaves the read as good as it was.
    return snapshotName ? id.error() : Error();
  }
  if (snapshotId != nullptr) *snapshotId = *id;
  return Error();
}

Error readParams(Config& c, std::vector<std::string>* warnings, Drive* drive) {
  return readTable(c, std::nullopt, nullptr, warnings, drive);
}

std::string bytesText(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}
