/*
 * Reads the status, fault, warning and monitored registers with readReg and turns the raw words
 * into texts. Each function copies its descriptor out of Config under Mu, then does the bus read
 * with the lock released. The status word is decoded either bit by bit or as a whole value, chosen
 * by IsByteStatusReg. The fault word gets both kinds of decoding, and the warning word only the
 * whole-value kind.
 */
#include "link/status.h"

#include <mutex>

#include "config/config.h"
#include "link/registers.h"

namespace {

// Returns a pointer into `texts`, or null when there is no map or no entry; it is valid only as
// long as that map lives.
const std::string* textFor(const std::optional<ValueTexts>& texts, std::uint16_t v) {
  if (!texts) return nullptr;
  const auto it = texts->find(v);
  return it == texts->end() ? nullptr : &it->second;
}

}  // namespace

TextList decodeBits(std::uint16_t v, const std::optional<BitTexts>& bits) {
  TextList out;
  if (!bits) return out;
  for (const auto& [bit, states] : *bits) {
    // For example, v = 0x0005 gives 1 for bit 2 and 0 for bit 1.
    const int state = (bit >= 0 && bit < 16) ? (v >> bit) & 1 : 0;
    const auto it = states.find(state);
    // A state with no text still adds an empty string, so positions stay in step with the
    // described bits.
    out.push_back(it == states.end() ? "" : it->second);
  }
  return out;
}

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
  if (!byValue) return decodeBits(*v, bitForm.Bits);
  if (valueForm.Bytes) {
    for (const auto& [key, text] : *valueForm.Bytes) {
      // Keys are compared after a cast to 16 bits; the first match wins.
      if (static_cast<std::uint16_t>(key) == *v) return TextList{text};
    }
  }
  // A value with no listed text gives this fixed fallback as the single entry.
  return TextList{"Не определено"};
}

Result<TextList> readErrorsReg(Config& c) {
  ErrorsReg reg;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    reg = c.ErrReg;
  }
  Result<std::uint16_t> v = readReg(c, reg.Address);
  if (!v) return v.error();
  TextList out = decodeBits(*v, reg.Bits);
  // The fault list is the bit texts followed by at most one whole-value text.
  if (const std::string* text = textFor(reg.Bytes, *v)) out.push_back(*text);
  return out;
}

Result<TextList> readWarningsReg(Config& c) {
  WarningsReg reg;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    reg = c.WarnReg;
  }
  Result<std::uint16_t> v = readReg(c, reg.Address);
  if (!v) return v.error();
  if (const std::string* text = textFor(reg.Bytes, *v)) return TextList{*text};
  return TextList{};
}

Error readMonitorRegs(Config& c) {
  std::vector<std::uint16_t> addresses;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    // Only the addresses are copied, so the reads below run without Mu.
    for (const MonitorReg& m : c.MonRegs) addresses.push_back(m.Address);
  }
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    Result<std::uint16_t> v = readReg(c, addresses[i]);
    if (!v) return v.error();
    std::lock_guard<std::mutex> lock(c.Mu);
    // A model switch in between replaces the list: keep the value only for
    // the entry it was read for.
    if (i < c.MonRegs.size() && c.MonRegs[i].Address == addresses[i]) c.MonRegs[i].Value = *v;
  }
  return Error();
}
