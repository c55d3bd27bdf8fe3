#include "catalogue/factory_value.h"

#include <cctype>
#include <string>

#include "base/text.h"

namespace {

bool isHexDigit(char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; }

std::optional<std::uint16_t> fromHex(std::string_view digits) {
  if (digits.empty() || digits.size() > 4) return std::nullopt;
  std::uint32_t v = 0;
  for (char ch : digits) {
    if (!isHexDigit(ch)) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(ch))
                                                ? ch - '0'
                                                : std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10);
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::optional<std::uint16_t> registerFromDisplay(std::string_view text, std::int32_t decimal) {
  const std::string_view s = trimSpace(text);
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return fromHex(s.substr(2));

  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string whole;
  std::string fraction;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) whole += s[i];
  // Russian tables write the decimal comma as often as the point.
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    for (++i; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) fraction += s[i];
  }
  if (i != s.size() || (whole.empty() && fraction.empty())) return std::nullopt;

  // Shift the decimal point right by `decimal` places in the digit string,
  // so that no binary fraction ever rounds 0.1 the wrong way.
  std::string digits = whole;
  std::int32_t shift = decimal;
  std::size_t f = 0;
  for (; shift > 0; --shift) digits += f < fraction.size() ? fraction[f++] : '0';
  bool roundUp = f < fraction.size() && fraction[f] >= '5';
  for (; shift < 0 && !digits.empty(); ++shift) {
    roundUp = digits.back() >= '5';
    digits.pop_back();
  }
  std::int64_t v = 0;
  for (char ch : digits) {
    v = v * 10 + (ch - '0');
    if (v > 70000) return std::nullopt;
  }
  if (roundUp) ++v;
  if (negative) v = -v;
  if (v < -32768 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<std::uint16_t> factoryRegister(const Param& p) {
  if (auto v = registerFromDisplay(p.Default, p.Decimal)) return v;
  // Bit masks are written as bare hex digits ("001F"); a letter among them is
  // what tells them from a decimal number. Only the Default holds such masks:
  // Min may hold another parameter's code, which can look like hex ("F500").
  const std::string_view d = trimSpace(p.Default);
  bool hasLetter = false;
  for (char ch : d) hasLetter = hasLetter || std::isalpha(static_cast<unsigned char>(ch));
  if (hasLetter) return fromHex(d);
  return std::nullopt;
}

std::uint16_t factoryValue(const Param& p) {
  if (auto v = factoryRegister(p)) return *v;
  if (auto v = registerFromDisplay(p.Min, p.Decimal)) return *v;
  return 0;
}
