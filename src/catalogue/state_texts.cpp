/*
 * Maps a status, fault or warning word to texts for the user through the descriptor maps, by bit
 * lookups, value lookups or both.
 */
#include "catalogue/state_texts.h"

namespace {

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
    // Bits 0 to 15 are read from v: for v = 5, bit 0 is 1 and bit 1 is 0. A state missing from the
    // map yields an empty text.
    const int state = (bit >= 0 && bit < 16) ? (v >> bit) & 1 : 0;
    const auto it = states.find(state);
    out.push_back(it == states.end() ? "" : it->second);
  }
  return out;
}

TextList statusTexts(std::uint16_t v, bool byValue, const StatusReg& bitForm, const StatusRegBytes& valueForm) {
  if (!byValue) return decodeBits(v, bitForm.Bits);
  if (valueForm.Bytes) {
    for (const auto& [key, text] : *valueForm.Bytes) {
      // The key is narrowed to 16 bits here, so a key of -1 matches 65535, while textFor looks v
      // up exactly and never matches a negative key.
      if (static_cast<std::uint16_t>(key) == v) return TextList{text};
    }
  }
  return TextList{"Не определено"};
}

TextList faultTexts(std::uint16_t v, const ErrorsReg& reg) {
  TextList out = decodeBits(v, reg.Bits);
  if (const std::string* text = textFor(reg.Bytes, v)) out.push_back(*text);
  return out;
}

TextList warningTexts(std::uint16_t v, const WarningsReg& reg) {
  if (const std::string* text = textFor(reg.Bytes, v)) return TextList{*text};
  return TextList{};
}
