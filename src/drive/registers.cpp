#include "drive/registers.h"

#include <chrono>
#include <random>
#include <thread>

#include "base/globals.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "base/time_text.h"
#include "drive/emulation.h"
#include "drive/snapshots.h"
#include "drive/table.h"
#include "link/modbus_master.h"

namespace {

std::uint16_t emulatedValue() {
  // Guarded by the bus lock, like every transaction.
  static std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 254)(gen));
}

}  // namespace

Result<std::uint16_t> readReg(Config& c, std::uint16_t address) {
  std::lock_guard<FairMutex> bus(mu);
  if (c.Emulate) {
    std::this_thread::sleep_for(kEmulatedTransaction);
    return emulatedValue();
  }
  if (!c.Client) return Error("не установлено соединение с портом");
  if (!c.Connected) return Error("нет соединения");
  Result<std::vector<std::uint8_t>> r = c.Client->readHoldingRegister(address);
  if (!r) return r.error();
  return static_cast<std::uint16_t>((*r)[0] * 256 + (*r)[1]);
}

Result<std::uint16_t> readRegIntoTable(Config& c, std::uint16_t address) {
  Result<std::uint16_t> v = readReg(c, address);
  if (!v) return v;
  std::lock_guard<std::mutex> lock(c.Mu);
  for (Param& p : c.Params) {
    if (p.Address == address) {
      p.Value = *v;
      p.Known_ = true;
      break;
    }
  }
  return v;
}

Error readTable(Config& c, const std::optional<std::string>& snapshotName, std::int64_t* snapshotId) {
  logPrint("чтение содержимого регистров ПЧ");
  std::size_t rows;
  std::int32_t maxErrors;
  Snapshot snap;
  std::shared_ptr<SnapshotStore> store;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    if (c.Params.empty()) return Error("пустая таблица параметров");
    rows = c.Params.size();
    maxErrors = c.Mb.MaxErrors;
    store = c.Snapshots;
    snap.Info.Time = rfc3339Local(std::chrono::system_clock::now());
    snap.Info.Name = snapshotName;
    snap.Info.Model = c.Type;
    snap.Info.SlaveId = c.Mb.SlaveID;
    // Until this read reaches a row, its value is not known to be the drive's.
    for (Param& p : c.Params) p.Known_ = false;
    c.LastRead_ = TableReadState{false, c.Type, snap.Info.Time};
  }
  if (snapshotName && !store) return Error("снимки недоступны: нет хранилища");
  OperationProgress::Scope work = c.Work.begin("read", static_cast<std::int64_t>(rows));
  std::int32_t errors = 0;
  std::int64_t failed = 0;
  std::int64_t reads = 0;
  const auto started = std::chrono::steady_clock::now();
  // How the read went, kept for the metrics whichever way it ends.
  const auto finish = [&] {
    std::lock_guard<std::mutex> lock(c.Mu);
    if (c.LastRead_.Time != snap.Info.Time) return;  // another read has begun since
    c.LastRead_.Ended = true;
    c.LastRead_.End = std::chrono::system_clock::now();
    c.LastRead_.Duration = std::chrono::steady_clock::now() - started;
    c.LastRead_.Reads = reads;
    c.LastRead_.Errors = failed;
  };
  for (std::size_t i = 0; i < rows; ++i) {
    if (work.cancelled()) {
      const std::string text = "чтение отменено: прочитано " + std::to_string(i) + " из " + std::to_string(rows);
      logPrint(text);
      finish();
      return Error(text);
    }
    std::string code;
    std::uint16_t address = 0;
    bool switched;
    {
      // A model switched meanwhile has another table: this read is over.
      std::lock_guard<std::mutex> lock(c.Mu);
      switched = c.Type != snap.Info.Model || i >= c.Params.size();
      if (!switched) {
        code = c.Params[i].Code;
        address = c.Params[i].Address;
      }
    }
    if (switched) {
      const std::string text = "модель ПЧ сменилась во время чтения таблицы";
      logPrint(text);
      finish();
      return Error(text);
    }
    Result<std::uint16_t> v = readReg(c, address);
    ++reads;
    if (!v) {
      logPrint("ошибка чтения параметра:", code, v.error());
      ++errors;
      ++failed;
    } else {
      errors = 0;
    }
    {
      std::lock_guard<std::mutex> lock(c.Mu);
      if (Error err = setParamValueByCode(c, code, v ? *v : 0)) {
        logPrint(err);
      } else {
        rowByCode(c, code)->Known_ = v.ok();  // a failed read leaves 0, which is not the drive's
      }
    }
    snap.Rows.push_back(SnapshotRow{code, address, v ? std::optional<std::uint16_t>(*v) : std::nullopt,
                                    v ? std::string() : v.error().text()});
    work.step(static_cast<std::int64_t>(i + 1), failed);
    if (errors >= maxErrors) {
      const std::string text = "превышено максимальное количество последовательных ошибок чтения";
      logPrint(text);
      finish();
      return Error(text);
    }
  }
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    if (c.Type == snap.Info.Model) c.LastRead_.Complete = true;
  }
  finish();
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

Error readParams(Config& c) { return readTable(c, std::nullopt, nullptr); }

std::string bytesText(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}
