/*
 * Carries single-register reads and writes through the config's client, or fakes them with a short
 * sleep when emulating, and builds the parameter-table read and the record-file write on top of
 * them. Each transaction holds the global bus lock mu for its whole length. The config's Mu is
 * taken only briefly around table access and never across line traffic. readParams copies a row's
 * code and address under Mu, reads without it, then stores the result back by code.
 */
#include "link/registers.h"

#include <chrono>
#include <random>
#include <thread>

#include "base/globals.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "link/modbus_master.h"

namespace {

// What an emulated transaction takes, so that emulation paces like a line.
constexpr std::chrono::milliseconds kEmulatedTransaction{10};

std::uint16_t emulatedValue() {
  // Guarded by the bus lock, like every transaction.
  static std::mt19937 gen{std::random_device{}()};
  // The range is 0 to 254 inclusive, so an emulated value always fits in the low byte.
  return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 254)(gen));
}

std::vector<std::uint8_t> valueBytes(std::uint16_t v) {
  // High byte first, as the value bytes of a real reply: 300 gives {1, 44}.
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)};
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
  // Rebuilds the value high byte first: reply bytes [1, 44] give 1 * 256 + 44 = 300.
  return static_cast<std::uint16_t>((*r)[0] * 256 + (*r)[1]);
}

Result<std::vector<std::uint8_t>> writeReg(Config& c, std::uint16_t reg, std::uint16_t value) {
  std::lock_guard<FairMutex> bus(mu);
  if (c.Emulate) {
    std::this_thread::sleep_for(kEmulatedTransaction);
    return valueBytes(value);
  }
  if (!c.Connected || !c.Client) return Error("not connected");
  modbus::WriteReply r = c.Client->writeSingleRegister(reg, value);
  // The inverter may store another value than asked (a limit of its own):
  // what it reports is the answer, not a fault.
  if (r.Err && !r.OtherValue) return r.Err;
  return r.Value;
}

Error setParamValueByCode(Config& c, const std::string& code, std::uint16_t value) {
  // Only the first row with that code is set; a later duplicate keeps its value.
  for (Param& p : c.Params) {
    if (p.Code == code) {
      p.Value = value;
      return Error();
    }
  }
  return Error("не найден параметр " + code + " в таблице параметров");
}

Error readParams(Config& c) {
  logPrint("чтение содержимого регистров ПЧ");
  std::size_t rows;
  std::int32_t maxErrors;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    // The count and the limit are copied so that Mu need not be held across the reads below.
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
    // Called with Mu released, since readReg takes the bus lock and may wait on the line.
    Result<std::uint16_t> v = readReg(c, address);
    if (!v) {
      logPrint("ошибка чтения параметра:", code, v.error());
      ++errors;
    } else {
      // A success resets the count, so only consecutive failures stop the loop: with MaxErrors 3,
      // fail, fail, ok, fail leaves errors at 1.
      errors = 0;
    }
    {
      std::lock_guard<std::mutex> lock(c.Mu);
      // Stored by code rather than by index, since the row may have moved; a failed read stores 0.
      if (Error err = setParamValueByCode(c, code, v ? *v : 0)) logPrint(err);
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

Error writeRegs(Config& c, const std::vector<std::vector<std::string>>& records) {
  bool failed = false;
  for (const std::vector<std::string>& r : records) {
    if (r.size() < 3) {  // a row of another file layout: nothing to write
      logPrint("ошибка в адресе регистра:", r.empty() ? "" : r[0], "запись короче трёх полей");
      failed = true;
      continue;
    }
    const IntParse address = parseDecimal(r[1], 32);
    if (address.Status != IntParse::kOk) {
      logPrint("ошибка в адресе регистра:", r[0], parseErrorText(r[1], address));
      failed = true;
      continue;
    }
    const IntParse value = parseDecimal(r[2], 32);
    if (value.Status != IntParse::kOk) {
      logPrint("ошибка в значении регистра:", r[0], parseErrorText(r[2], value));
      failed = true;
      continue;
    }
    Result<std::vector<std::uint8_t>> w =
        writeReg(c, static_cast<std::uint16_t>(address.Value), static_cast<std::uint16_t>(value.Value));
    if (!w) {
      // No reply bytes are at hand on failure, so the log shows "[]".
      logPrint("ошибка записи в регистр:", address.Value, bytesText({}), w.error());
      failed = true;
    }
  }
  // Every record has been tried by now; one combined error stands for however many failed.
  if (failed) return Error("во время записи возникала ошибка");
  return Error();
}
