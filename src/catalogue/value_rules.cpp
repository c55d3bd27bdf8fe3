/*
 * Turns a parameter table's limit texts into register units, checks register values against them
 * and formats values for display. parseLimit either keeps a reference to another parameter or
 * calls shiftDecimal, which scales a decimal text by 10^Decimal working on its digits rather than
 * with floating point. checkRange and tallyRanges compare register values with such limits.
 * displayValue runs the scaling the other way. All of them only read a Param.
 */
#include "catalogue/value_rules.h"

#include <limits>

#include "base/text.h"

namespace {

bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

}  // namespace

bool isReadOnly(const Param& p) { return p.Property == "●"; }

bool shiftDecimal(const std::string& text, int shift, std::int64_t* out) {
  // sign? digits [. digits] [e sign? digits], at least one digit in the mantissa
  std::size_t i = 0;
  bool negative = false;
  // Only the mantissa's sign is taken here; the exponent has its own sign, read after the "e".
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::string digits;
  // Each digit after the point lowers it by one, so "12.34" gives digits "1234" and exponent -2:
  // the number is digits times 10^exponent.
  std::int64_t exponent = 0;  // of the last digit in `digits`
  bool any = false;
  while (i < text.size() && isDigit(text[i])) digits += text[i++], any = true;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) digits += text[i++], --exponent, any = true;
  }
  // A text without any mantissa digit, such as ".", "-" or "e5", fails.
  if (!any) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) expNegative = text[i++] == '-';
    // An "e" or "e-" with nothing after it fails here; one followed by a non-digit fails at the
    // end-of-text check.
    if (i == text.size()) return false;
    std::int64_t e = 0;
    while (i < text.size() && isDigit(text[i])) {
      // The cap keeps the exponent from overflowing on a long run of digits; anything that large
      // is far past the float range check below.
      e = std::min<std::int64_t>(e * 10 + (text[i++] - '0'), 100000);
    }
    exponent += expNegative ? -e : e;
  }
  if (i != text.size()) return false;

  // Leading zeros are dropped so that the size check sees the true magnitude; an all-zero mantissa
  // is zero whatever its exponent.
  const std::size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) {
    *out = 0;
    return true;
  }
  digits.erase(0, lead);
  // Beyond the range of a 64-bit float the text is no number at all.
  if (static_cast<std::int64_t>(digits.size()) + exponent - 1 > 308) return false;

  // Example: "1.5" with Decimal 2 has digits "15", exponent -1 and scale 1, giving "150". "-0.07"
  // with Decimal 1 has digits "7", exponent -2 and scale -1, so its one digit is dropped and the
  // result is 0.
  const std::int64_t scale = exponent + shift;
  if (scale < 0) {
    const std::int64_t drop = -scale;  // truncation toward zero drops digits
    digits = drop >= static_cast<std::int64_t>(digits.size()) ? "" : digits.substr(0, digits.size() - drop);
  } else if (static_cast<std::int64_t>(digits.size()) + scale <= 19) {
    digits.append(static_cast<std::size_t>(scale), '0');
  } else {
    // Over 19 digits the int64 loop below would overflow; eleven nines are enough to reach the
    // clamp.
    digits = "99999999999";  // far beyond 32 bits either way
  }
  std::int64_t v = 0;
  // Eleven or more digits exceed any 32-bit magnitude, so such a value goes straight to the clamp.
  if (digits.size() > 10) {
    v = std::numeric_limits<std::int64_t>::max();
  } else {
    for (char ch : digits) v = v * 10 + (ch - '0');
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  // The negative side reaches one further than the positive, so -2147483648 is kept as it is.
  if (negative) {
    *out = v > -kMin ? kMin : -v;
  } else {
    *out = v > kMax ? kMax : v;
  }
  return true;
}

Result<Limit> parseLimit(const Param& p, const std::string& text) {
  const std::string trimmed(trimSpace(text));
  const std::string lower = toLowerUtf8(trimmed);
  Limit l;
  // Only the first letter decides: "F0.01" or "p5" name a parameter and are kept trimmed but not
  // lower-cased.
  if (!lower.empty() && (lower[0] == 'f' || lower[0] == 'p')) {
    l.Reference = trimmed;
    return l;
  }
  if (!shiftDecimal(text, p.Decimal, &l.Value)) {
    return Error("значение '" + text + "' диапазона параметра " + p.Code + " не верно");
  }
  return l;
}

Error checkRange(const Param& p, std::int64_t min, std::int64_t max) {
  // With a negative lower limit the register is read as 16-bit two's complement, so 65535 compares
  // as -1; otherwise it is the plain unsigned value.
  const std::int64_t value = min < 0 ? static_cast<std::int64_t>(static_cast<std::int16_t>(p.Value)) : p.Value;
  if (value < min) {
    return Error(ErrorKind::kOutOfRange, "значение параметра " + p.Code + " (" + std::to_string(value) +
                                             ") меньше доступного минимума " + p.Min + " (" + std::to_string(min) + ")");
  }
  if (value > max) {
    return Error(ErrorKind::kOutOfRange, "значение параметра " + p.Code + " (" + std::to_string(value) +
                                             ") больше доступного максимума " + p.Max + " (" + std::to_string(max) + ")");
  }
  return Error();
}

RangeTally tallyRanges(const std::vector<Param>& rows) {
  RangeTally t;
  for (const Param& p : rows) {
    // Values not read from the drive are not judged at all.
    if (!p.Known_) continue;
    Result<Limit> min = parseLimit(p, p.Min), max = parseLimit(p, p.Max);
    // Rows whose limits fail to parse or name another parameter are skipped and not counted as
    // judged.
    if (!min || !max || !min->Reference.empty() || !max->Reference.empty()) continue;
    ++t.Judged;
    if (checkRange(p, min->Value, max->Value)) ++t.Outside;
  }
  return t;
}

std::string displayValue(const Param& p, std::uint16_t v, char point) {
  Result<Limit> min = parseLimit(p, p.Min);
  // A lower limit that fails to parse or names a parameter makes the value unsigned.
  const bool isSigned = min && min->Reference.empty() && min->Value < 0;
  std::int64_t x = isSigned ? static_cast<std::int16_t>(v) : v;
  const bool negative = x < 0;
  if (negative) x = -x;
  std::string digits = std::to_string(x);
  if (p.Decimal < 0) {
    digits.append(static_cast<std::size_t>(std::min(-p.Decimal, 9)), '0');
  } else if (p.Decimal > 0) {
    const auto d = static_cast<std::size_t>(std::min(p.Decimal, 9));
    // Pads with zeros so that a digit stays before the point: v 5 with Decimal 2 becomes "005",
    // then "0.05". Decimal counts above 9 are treated as 9 either way.
    if (digits.size() <= d) digits.insert(0, d + 1 - digits.size(), '0');
    digits.insert(digits.size() - d, 1, point);
  }
  std::string out = (negative ? "-" : "") + digits;
  const std::string unit(trimSpace(p.Unit));
  // The unit text "NULL" counts as no unit.
  if (!unit.empty() && unit != "NULL") out += " " + unit;
  return out;
}
