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
// and the reasons to stop early.
class TableReader {
 public:
  TableReader(Config& c, std::int32_t maxErrors, std::size_t rows, OperationProgress::Scope& work, Snapshot& snap)
      : c_(c), maxErrors_(maxErrors), rows_(rows), work_(work), snap_(snap) {}

  // Before each transaction: false, with the reason kept, on a cancel or a
  // model switched meanwhile (its table is another).
  bool goOn() {
    if (work_.cancelled()) {
      stop_ = "чтение отменено: прочитано " + std::to_string(done_) + " из " + std::to_string(rows_);
      return false;
    }
    std::lock_guard<std::mutex> lock(c_.Mu);
    // Another drive made current has another table, even of the same model.
    // A drive taken off the list makes another current: its removal is
    // what the reader is told.
    if (!onTheLine()) return driveRemoved();
    if (c_.Mb.SlaveID != snap_.Info.SlaveId) return driveSwitched();
    if (c_.Type != snap_.Info.Model) return tableSwitched();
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
      if (Error err = setParamValueByCode(c_, code, v ? *v : 0)) {
        logPrint(err);
      } else {
        rowByCode(c_, code)->Known_ = v.ok();  // a failed read leaves 0, which is not the drive's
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
        Result<std::uint16_t> v = readReg(c_, row.Address, &ticket, LinePriority::kTable);
        if (v && ticket != 0) taken_.push_back(Taken{t.Row, ticket});
        if (!v) logPrint("ошибка чтения параметра:", row.Code, v.error());
        row.Value = v ? std::optional<std::uint16_t>(*v) : std::nullopt;
        row.Error = v ? std::string() : v.error().text();
        if (!v) ++failed_;
        std::lock_guard<std::mutex> lock(c_.Mu);
        if (c_.Mb.SlaveID != snap_.Info.SlaveId) return driveSwitched();
        if (c_.Type != snap_.Info.Model) return tableSwitched();
        for (Param& p : c_.Params) {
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
    if (c_.LastRead_.Time != snap_.Info.Time) return;  // another read has begun since
    c_.LastRead_.Ended = true;
    c_.LastRead_.End = std::chrono::system_clock::now();
    c_.LastRead_.Duration = std::chrono::steady_clock::now() - started_;
    c_.LastRead_.Reads = static_cast<std::int64_t>(done_);
    c_.LastRead_.Errors = failed_;
  }

 private:
  Config& c_;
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
      if (i >= c.Params.size()) return reader.tableSwitched();
      code = c.Params[i].Code;
      address = c.Params[i].Address;
    }
    std::uint64_t ticket = 0;
    const Result<std::uint16_t> v = readReg(c, address, &ticket, LinePriority::kTable);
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
    for (const Param& p : c.Params) codes[p.Address].push_back(p.Code);
  }
  std::vector<std::uint16_t> addresses;
  for (const auto& [a, unused] : codes) addresses.push_back(a);
  return readInBlocks(c, addresses, blockMax,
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

// The table read, its snapshot in `snap` for the caller to keep or not.
Error readTableInto(Config& c, const std::optional<std::string>& snapshotName, Snapshot& snap,
                    std::vector<std::string>* warnings) {
  logPrint("чтение содержимого регистров ПЧ");
  std::size_t rows;
  std::int32_t maxErrors;
  bool blocks;
  int blockMax;
  snap = Snapshot{};
  const std::shared_ptr<Drive> drive = stationOf(c).current();
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    if (c.Params.empty()) return Error("пустая таблица параметров");
    rows = c.Params.size();
    maxErrors = c.Mb.MaxErrors;
    blocks = c.Mb.BlockReads;
    blockMax = c.Mb.BlockMax;
    snap.Info.Time = rfc3339Local(std::chrono::system_clock::now());
    snap.Info.Name = snapshotName;
    snap.Info.Model = c.Type;
    snap.Info.SlaveId = c.Mb.SlaveID;
    if (drive) snap.Info.Drive = drive->name();
    // Until this read reaches a row, its value is not known to be the drive's.
    for (Param& p : c.Params) p.Known_ = false;
    c.LastRead_ = TableReadState{};
    c.LastRead_.Model = c.Type;
    c.LastRead_.Time = snap.Info.Time;
  }
  OperationProgress::Scope work = c.Work.begin("read", static_cast<std::int64_t>(rows));
  TableReader reader(c, maxErrors, rows, work, snap);
  const bool whole = (blocks ? readBlockwise(c, blockMax, reader) : readOneByOne(c, rows, reader)) && reader.recheck();
  if (!whole) return reader.stopped();
  std::vector<std::string> found;
  if (reader.failed() > 0) found.push_back(unreadText(reader.failed(), rows));
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    if (c.Type == snap.Info.Model) {
      c.LastRead_.Complete = true;
      // Emulated values are random: they say nothing of the model.
      std::optional<std::string> m = c.Emulate ? std::nullopt : mismatchText(c.Type, tallyRanges(c.Params));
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
  return readTableInto(c, std::nullopt, *snapshot, warnings);
}

Error readTable(Config& c, const std::optional<std::string>& snapshotName, std::int64_t* snapshotId,
                std::vector<std::string>* warnings) {
  std::shared_ptr<SnapshotStore> store;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    store = c.Snapshots;
  }
  if (snapshotName && !store) return Error("снимки недоступны: нет хранилища");
  Snapshot snap;
  if (Error err = readTableInto(c, snapshotName, snap, warnings)) return err;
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

Error readParams(Config& c, std::vector<std::string>* warnings) { return readTable(c, std::nullopt, nullptr, warnings); }

std::string bytesText(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}
