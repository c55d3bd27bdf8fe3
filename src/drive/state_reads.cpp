/*
 * Reads the current model's status, fault, warning and monitored registers from the drive. Each
 * reader copies its descriptor under Mu, releases it, reads over the bus with readReg, then
 * decodes the value; the Reg forms keep only the texts. readShownFaultWord blanks the model's "no
 * fault" text. readMonitorValues tries one block read first, falls back to reading registers one
 * by one, and writes values back into the record only for entries that still match.
 */
#include "drive/state_reads.h"

#include <algorithm>
#include <mutex>

#include "config/config.h"
#include "drive/registers.h"

Result<StateWord> readStatusWord(Config& c) {
  std::uint16_t address;
  bool byValue;
  StatusReg bitForm;
  StatusRegBytes valueForm;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    // One file gives both forms, so the bit form's address serves for both.
    address = c.StatReg.Address;
    byValue = c.IsByteStatusReg;
    // Only the form in use is copied; statusTexts receives both and chooses by byValue.
    if (byValue) {
      valueForm = c.StatRegBytes;
    } else {
      bitForm = c.StatReg;
    }
  }
  // The bus read happens after Mu is released.
  Result<std::uint16_t> v = readReg(c, address);
  if (!v) return v.error();
  return StateWord{*v, statusTexts(*v, byValue, bitForm, valueForm)};
}

Result<StateWord> readErrorsWord(Config& c) {
  ErrorsReg reg;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    reg = c.ErrReg;
  }
  Result<std::uint16_t> v = readReg(c, reg.Address);
  if (!v) return v.error();
  return StateWord{*v, faultTexts(*v, reg)};
}

Result<StateWord> readWarningsWord(Config& c) {
  WarningsReg reg;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    reg = c.WarnReg;
  }
  Result<std::uint16_t> v = readReg(c, reg.Address);
  if (!v) return v.error();
  return StateWord{*v, warningTexts(*v, reg)};
}

namespace {

Result<TextList> textsOf(Result<StateWord> word) {
  if (!word) return word.error();
  return std::move(word->Texts);
}

}  // namespace

Result<TextList> readStatusReg(Config& c) { return textsOf(readStatusWord(c)); }
Result<TextList> readErrorsReg(Config& c) { return textsOf(readErrorsWord(c)); }
Result<TextList> readWarningsReg(Config& c) { return textsOf(readWarningsWord(c)); }

Result<StateWord> readShownFaultWord(Config& c) {
  std::string noFault;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    // noFault stays empty when the descriptor has no text for 0, and the texts then pass
    // unchanged.
    if (c.ErrReg.Bytes) {
      if (const auto it = c.ErrReg.Bytes->find(0); it != c.ErrReg.Bytes->end()) noFault = it->second;
    }
  }
  Result<StateWord> word = readErrorsWord(c);
  // Each text equal to the "no fault" text becomes empty, while other texts stay.
  if (word && !noFault.empty()) std::replace(word->Texts.begin(), word->Texts.end(), noFault, std::string());
  return word;
}

Result<TextList> readFaultsShown(Config& c) { return textsOf(readShownFaultWord(c)); }

Result<std::vector<MonitorReg>> readMonitorValues(Config& c) {
  std::vector<MonitorReg> read;
  bool blocks;
  int blockMax;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    read = c.MonRegs;
    blocks = c.Mb.BlockReads;
    blockMax = c.Mb.BlockMax;
  }
  // A model switch in between replaces the list: a value is kept only for the
  // entry it was read for.
  const auto keep = [&](std::size_t i, std::uint16_t v) {
    // The returned copy always gets the value; the record's entry gets it only when the index
    // still exists and the address is unchanged.
    read[i].Value = v;
    std::lock_guard<std::mutex> lock(c.Mu);
    if (i < c.MonRegs.size() && c.MonRegs[i].Address == read[i].Address) c.MonRegs[i].Value = v;
  };
  // The block read is tried only when block reads are enabled and there are at least two
  // registers.
  if (blocks && read.size() > 1) {
    const auto [low, high] = std::minmax_element(read.begin(), read.end(), [](const MonitorReg& a, const MonitorReg& b) {
      return a.Address < b.Address;
    });
    const std::uint16_t first = low->Address;
    // For addresses 100, 103 and 110, span is 11, the block starts at 100, and the value for 103
    // is at index 3.
    const int span = high->Address - first + 1;
    // 125 is the Modbus limit on registers per read, applied even when blockMax is set higher.
    if (span <= std::min(blockMax, 125)) {
      // All of them in one transaction; whatever goes wrong, one by one below.
      Result<std::vector<std::uint16_t>> values = readRegs(c, first, static_cast<std::uint16_t>(span));
      if (values) {
        for (std::size_t i = 0; i < read.size(); ++i) keep(i, (*values)[read[i].Address - first]);
        return read;
      }
    }
  }
  // The first failed single read returns its error, and values stored before it stay in the
  // record.
  for (std::size_t i = 0; i < read.size(); ++i) {
    Result<std::uint16_t> v = readReg(c, read[i].Address);
    if (!v) return v.error();
    keep(i, *v);
  }
  return read;
}

Error readMonitorRegs(Config& c) {
  Result<std::vector<MonitorReg>> read = readMonitorValues(c);
  return read ? Error() : read.error();
}
