#include "drive/state_reads.h"

#include <algorithm>
#include <mutex>

#include "config/config.h"
#include "drive/registers.h"

Result<TextList> readStatusReg(Config& c) {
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
  return statusTexts(*v, byValue, bitForm, valueForm);
}

Result<TextList> readErrorsReg(Config& c) {
  ErrorsReg reg;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    reg = c.ErrReg;
  }
  Result<std::uint16_t> v = readReg(c, reg.Address);
  if (!v) return v.error();
  return faultTexts(*v, reg);
}

Result<TextList> readFaultsShown(Config& c) {
  std::string noFault;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    if (c.ErrReg.Bytes) {
      if (const auto it = c.ErrReg.Bytes->find(0); it != c.ErrReg.Bytes->end()) noFault = it->second;
    }
  }
  Result<TextList> list = readErrorsReg(c);
  if (list && !noFault.empty()) std::replace(list->begin(), list->end(), noFault, std::string());
  return list;
}

Result<TextList> readWarningsReg(Config& c) {
  WarningsReg reg;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    reg = c.WarnReg;
  }
  Result<std::uint16_t> v = readReg(c, reg.Address);
  if (!v) return v.error();
  return warningTexts(*v, reg);
}

Error readMonitorRegs(Config& c) {
  std::vector<std::uint16_t> addresses;
  bool blocks;
  int blockMax;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    for (const MonitorReg& m : c.MonRegs) addresses.push_back(m.Address);
    blocks = c.Mb.BlockReads;
    blockMax = c.Mb.BlockMax;
  }
  // A model switch in between replaces the list: a value is kept only for the
  // entry it was read for.
  const auto keep = [&](std::size_t i, std::uint16_t v) {
    std::lock_guard<std::mutex> lock(c.Mu);
    if (i < c.MonRegs.size() && c.MonRegs[i].Address == addresses[i]) c.MonRegs[i].Value = v;
  };
  if (blocks && addresses.size() > 1) {
    const auto [low, high] = std::minmax_element(addresses.begin(), addresses.end());
    const int span = *high - *low + 1;
    if (span <= std::min(blockMax, 125)) {
      // All of them in one transaction; whatever goes wrong, one by one below.
      Result<std::vector<std::uint16_t>> values = readRegs(c, *low, static_cast<std::uint16_t>(span));
      if (values) {
        for (std::size_t i = 0; i < addresses.size(); ++i) keep(i, (*values)[addresses[i] - *low]);
        return Error();
      }
    }
  }
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    Result<std::uint16_t> v = readReg(c, addresses[i]);
    if (!v) return v.error();
    keep(i, *v);
  }
  return Error();
}
