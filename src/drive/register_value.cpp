#include "drive/register_value.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <string>

#include "base/text.h"
#include "catalogue/value_rules.h"

namespace {

bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

// A decimal integer in digits times a factor, exactly.
std::string times(const std::string& digits, std::uint16_t factor) {
  if (factor == 1) return digits;
  std::string out(digits.size(), '0');
  std::uint32_t carry = 0;
  for (std::size_t i = digits.size(); i-- > 0;) {
    const std::uint32_t x = static_cast<std::uint32_t>(digits[i] - '0') * factor + carry;
    out[i] = static_cast<char>('0' + x % 10);
    carry = x / 10;
  }
  return carry > 0 ? std::to_string(carry) + out : out;
}

// A register value in display units, for the error that names the range.
std::string shown(std::int64_t v, const ValueScale& s) {
  const double x = static_cast<double>(v) / (s.Step * std::pow(10.0, s.Decimal));
  char buf[512];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::to_string(x);
}

}  // namespace

ValueScale scaleOf(const Param& p) {
  ValueScale s;
  s.Decimal = p.Decimal;
  const Result<Limit> min = parseLimit(p, p.Min);
  s.Signed = min && min->Reference.empty() && min->Value < 0;
  return s;
}

ValueScale scaleOf(const FrequencyConf& f) {
  assert(f.Step >= 1);
  ValueScale s;
  s.Step = f.Step;
  return s;
}

Result<std::uint16_t> registerValue(std::string_view text, const ValueScale& scale) {
  assert(scale.Step >= 1);
  const std::string typed(trimSpace(text));
  std::size_t i = 0;
  bool negative = false;
  if (i < typed.size() && (typed[i] == '+' || typed[i] == '-')) negative = typed[i++] == '-';
  std::string digits;
  std::int64_t point = 0;  // how many of the digits stand after the decimal point
  while (i < typed.size() && isDigit(typed[i])) digits += typed[i++];
  if (i < typed.size() && (typed[i] == '.' || typed[i] == ',')) {
    ++i;
    for (; i < typed.size() && isDigit(typed[i]); ++i, ++point) digits += typed[i];
  }
  if (digits.empty() || i != typed.size()) return Error("'" + typed + "' не является числом");

  const std::int64_t lo = scale.Signed ? -32768 : 0;
  const std::int64_t hi = scale.Signed ? 32767 : 65535;
  const Error outOfRange(typed + " не помещается в регистр (от " + shown(lo, scale) + " до " + shown(hi, scale) + ")");

  // The number is digits / 10^point; in register units it is
  // digits * Step * 10^(Decimal - point).
  digits.erase(0, digits.find_first_not_of('0'));
  if (digits.empty()) return std::uint16_t{0};
  point -= scale.Decimal;
  if (point < 0) {
    if (-point > 12) return outOfRange;  // whatever the digits, far beyond 16 bits
    digits.append(static_cast<std::size_t>(-point), '0');
    point = 0;
  }
  digits = times(digits, scale.Step);

  // The whole part, and the first digit cut off: on decimal digits it alone
  // tells whether the rest is half a unit or more.
  std::string whole;
  char firstCut = '0';
  if (static_cast<std::int64_t>(digits.size()) >= point) {
    const std::size_t cut = digits.size() - static_cast<std::size_t>(point);
    whole = digits.substr(0, cut);
    if (point > 0) firstCut = digits[cut];
  }
  whole.erase(0, whole.find_first_not_of('0'));
  if (whole.size() > 6) return outOfRange;
  std::int64_t magnitude = 0;
  for (char ch : whole) magnitude = magnitude * 10 + (ch - '0');
  if (firstCut >= '5') ++magnitude;  // halves away from zero

  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value < lo || value > hi) return outOfRange;
  return static_cast<std::uint16_t>(value < 0 ? value + 65536 : value);
}
