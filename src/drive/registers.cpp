#include "drive/registers.h"

#include <chrono>
#include <random>
#include <thread>

#include "base/globals.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "drive/emulation.h"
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

Error readParams(Config& c) {
  logPrint("чтение содержимого регистров ПЧ");
  std::size_t rows;
  std::int32_t maxErrors;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    if (c.Params.empty()) return Error("пустая таблица параметров");
    rows = c.Params.size();
    maxErrors = c.Mb.MaxErrors;
  }
  std::int32_t errors = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    std::string code;
    std::uint16_t address;
    {
      // The table may have been replaced by a model switch meanwhile.
      std::lock_guard<std::mutex> lock(c.Mu);
      if (i >= c.Params.size()) break;
      code = c.Params[i].Code;
      address = c.Params[i].Address;
    }
    Result<std::uint16_t> v = readReg(c, address);
    if (!v) {
      logPrint("ошибка чтения параметра:", code, v.error());
      ++errors;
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
    if (errors >= maxErrors) {
      const std::string text = "превышено максимальное количество последовательных ошибок чтения";
      logPrint(text);
      return Error(text);
    }
  }
  return Error();
}

std::string bytesText(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}
