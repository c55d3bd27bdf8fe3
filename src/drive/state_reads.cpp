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
    if (byValue) {
      valueForm = c.StatRegBytes;
    } else {
      bitForm = c.StatReg;
    }
  }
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
    if (c.ErrReg.Bytes) {
      if (const auto it = c.ErrReg.Bytes->find(0); it != c.ErrReg.Bytes->end()) noFault = it->second;
    }
  }
  Result<StateWord> word = readErrorsWord(c);
  if (word && !noFault.empty()) std::replace(word->Texts.begin(), word->Texts.end(), noFault, std::string());
  return word;
}

Result<TextList> readFaultsShown(Config& c) { return textsOf(readShownFaultWord(c)); }

Result<std::vector<MonitorReg>> readMonitorValues(Config& c) {
  std::vector<MonitorReg> read;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    read = c.MonRegs;
  }
  for (std::size_t i = 0; i < read.size(); ++i) {
    Result<std::uint16_t> v = readReg(c, read[i].Address);
    if (!v) return v.error();
    read[i].Value = *v;
    std::lock_guard<std::mutex> lock(c.Mu);
    // A model switch in between replaces the list: keep the value only for
    // the entry it was read for.
    if (i < c.MonRegs.size() && c.MonRegs[i].Address == read[i].Address) c.MonRegs[i].Value = *v;
  }
  return read;
}

Error readMonitorRegs(Config& c) {
  Result<std::vector<MonitorReg>> read = readMonitorValues(c);
  return read ? Error() : read.error();
}
