/*
 * Text helpers built on one UTF-8 decoder: quoting, lower-casing, trimming Unicode spaces, Russian
 * plural forms, splitting and joining, ranged decimal parsing, base64 through OpenSSL's block
 * decoder, and errno messages. Bytes that are not valid UTF-8 are never dropped silently. Quoting
 * writes them as \xhh, lower-casing copies them, and trimming stops at them.
 */
#include "base/text.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include <openssl/evp.h>

// Returns the length of the well-formed sequence at i and stores its code point, or returns 0 for
// a stray continuation byte, a bad lead byte, a cut-off tail, an overlong form, a surrogate or a
// value above 0x10FFFF. REQUIRES: i < s.size(). For E2 82 AC, v goes 0x2, 0x82, 0x20AC, and the
// result is 3.
std::size_t utf8Decode(std::string_view s, std::size_t i, char32_t* cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char c = b(0);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  std::size_t len;
  char32_t v, min;
  // Lead bytes C0 and C1 are left out because they can only begin overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, v = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, v = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (left < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3F);
  }
  // The min check rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

// REQUIRES a valid code point. Every output of lowerRune is one.
void appendUtf8(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {


bool inRange(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// Simple lower-case mapping of the alphabets a drive catalogue can meet:
// Latin with its extensions, Greek, Cyrillic, Armenian and full-width Latin.
char32_t lowerRune(char32_t c) {
  if (inRange(c, 'A', 'Z')) return c + 32;
  if (c < 0xC0) return c;
  // Latin-1 capitals À–Þ move up by 32, except × (0xD7), which has no case.
  if ((inRange(c, 0xC0, 0xDE) && c != 0xD7)) return c + 32;
  if (inRange(c, 0x100, 0x12F) || inRange(c, 0x132, 0x137) || inRange(c, 0x14A, 0x177)) {
    // In these blocks the even code is the capital, so Ā 0x100 becomes ā 0x101.
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c == 0x130) return 'i';
  // In these blocks the odd code is the capital instead, so Ĺ 0x139 becomes ĺ 0x13A.
  if (inRange(c, 0x139, 0x148) || inRange(c, 0x179, 0x17E)) return (c % 2 == 1) ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  if (inRange(c, 0x391, 0x3AB) && c != 0x3A2) return c + 32;
  if (c == 0x386) return 0x3AC;
  // Έ 0x388 plus 37 is έ 0x3AD.
  if (inRange(c, 0x388, 0x38A)) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (inRange(c, 0x3D8, 0x3EF)) return (c % 2 == 0) ? c + 1 : c;
  // Ѐ–Џ lie 80 below their lower cases, so 0x400 becomes 0x450.
  if (inRange(c, 0x400, 0x40F)) return c + 80;
  if (inRange(c, 0x410, 0x42F)) return c + 32;
  if (inRange(c, 0x460, 0x481) || inRange(c, 0x48A, 0x4BF) || inRange(c, 0x4D0, 0x52F)) {
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c == 0x4C0) return 0x4CF;
  if (inRange(c, 0x4C1, 0x4CE)) return (c % 2 == 1) ? c + 1 : c;
  // Armenian capitals lie 48 below their lower cases, so 0x531 becomes 0x561.
  if (inRange(c, 0x531, 0x556)) return c + 48;
  if (inRange(c, 0x1E00, 0x1E95) || inRange(c, 0x1EA0, 0x1EFF)) return (c % 2 == 0) ? c + 1 : c;
  if (inRange(c, 0xFF21, 0xFF3A)) return c + 32;
  return c;
}

// The ASCII spaces plus next line, no-break spaces, the Unicode space separators, and the line and
// paragraph separators.
bool isSpaceRune(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return inRange(c, 0x2000, 0x200A);
  }
}

}  // namespace

// Wraps s in double quotes. Quote, backslash and the named C escapes are written with a backslash.
// Other C0 controls, DEL and each byte that is not UTF-8 become \xhh. Other text is kept as its
// bytes, so "a" followed by byte 01 becomes "a\x01" in quotes.
std::string goQuote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = utf8Decode(s, i, &cp);
    // Only the one bad byte is escaped, and decoding resumes at the next byte.
    if (n == 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          out += kHex[cp >> 4];
          out += kHex[cp & 15];
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

// Each decoded code point is re-encoded after mapping, so the byte length can shrink: İ (2 bytes)
// becomes i (1 byte).
std::string toLowerUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = utf8Decode(s, i, &cp);
    if (n == 0) {
      out.push_back(s[i++]);
      continue;
    }
    appendUtf8(&out, lowerRune(cp));
    i += n;
  }
  return out;
}

// Touches only A–Z, so multibyte UTF-8 sequences pass through intact.
std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Returns a view into s, with no copy. Each end stops at the first non-space or malformed
// sequence.
std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    const std::size_t n = utf8Decode(s, begin, &cp);
    if (n == 0 || !isSpaceRune(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the first byte of the last sequence.
    std::size_t start = end - 1;
    // Backs over at most three continuation bytes, enough to reach the lead of a four-byte
    // sequence, and never past begin.
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) {
      --start;
    }
    char32_t cp;
    const std::size_t n = utf8Decode(s, start, &cp);
    // If the sequence found does not end exactly at end, the tail is malformed and trimming stops.
    if (n != end - start || !isSpaceRune(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Chooses by the last two digits: 11–14 take many, otherwise a last digit of 1 takes one and 2–4
// take few. So 21 takes one, 112 takes many and 3 takes few.
const char* pluralRu(std::int64_t n, const char* one, const char* few, const char* many) {
  const std::int64_t tens = (n < 0 ? -n : n) % 100;
  const std::int64_t units = tens % 10;
  if (tens >= 11 && tens <= 14) return many;
  if (units == 1) return one;
  if (units >= 2 && units <= 4) return few;
  return many;
}

std::string pluralCount(std::int64_t n, const char* one, const char* few, const char* many) {
  return std::to_string(n) + " " + pluralRu(n, one, few, many);
}

// Adjacent separators give empty parts, and empty input gives one empty part. So "a,,b" split on
// "," gives a, "" and b.
std::vector<std::string> splitString(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (true) {
    const std::size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      parts.emplace_back(s.substr(pos));
      return parts;
    }
    parts.emplace_back(s.substr(pos, next - pos));
    pos = next + sep.size();
  }
}

std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Accepts an optional sign and then digits only. bits sets the range: 8 gives −128..127. On
// overflow the scan goes on, so a later non-digit still counts as invalid syntax, not out of
// range.
IntParse parseDecimal(std::string_view s, int bits) {
  IntParse r;
  std::size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  // An empty string or a lone sign returns r as it was default-constructed.
  if (i == s.size()) return r;
  const std::int64_t max = (bits >= 64) ? std::numeric_limits<std::int64_t>::max()
                                        : (std::int64_t{1} << (bits - 1)) - 1;
  const std::int64_t min = -max - 1;
  // Accumulate toward the sign so that the most negative value fits.
  std::int64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') {
      r.Value = 0;
      return r;
    }
    const int d = s[i] - '0';
    if (overflow) continue;
    if (negative) {
      // With bits 8, v −12 and d 8, the bound (−120)/10 is −12, which passes, giving −128. With d
      // 9 the bound truncates to −11, so the digit overflows.
      if (v < (min + d) / 10) {
        overflow = true;
      } else {
        v = v * 10 - d;
      }
    } else {
      // With bits 8, v 12 and d 7, the bound is 12, giving 127. With d 8 the bound is 11, so the
      // digit overflows.
      if (v > (max - d) / 10) {
        overflow = true;
      } else {
        v = v * 10 + d;
      }
    }
  }
  if (overflow) {
    r.Value = negative ? min : max;
    r.Status = IntParse::kRange;
    return r;
  }
  r.Value = v;
  r.Status = IntParse::kOk;
  return r;
}

// Any status other than kRange is reported as invalid syntax.
std::string parseErrorText(std::string_view s, const IntParse& p) {
  return "parsing " + goQuote(s) + (p.Status == IntParse::kRange ? ": value out of range" : ": invalid syntax");
}

// EVP_DecodeBlock writes 3 bytes per 4 characters and returns a negative count on a bad character.
// For "QQ==" it returns 3, and the two "=" bring that down to the single byte "A".
bool decodeBase64(std::string_view in, std::string* out) {
  if (in.size() % 4 != 0) return false;
  std::string buf(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return false;
  // The block decoder counts the "=" fill as zero bytes.
  std::size_t len = static_cast<std::size_t>(n);
  if (!in.empty() && in.back() == '=') --len;
  if (in.size() > 1 && in[in.size() - 2] == '=') --len;
  buf.resize(len);
  *out = std::move(buf);
  return true;
}

// The first letter is lowered unless the second is also a capital, so "No such file or directory"
// loses its capital but a message led by an acronym keeps it.
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] + 32);
  }
  return text;
}

// Gives, for example, "open /x: no such file or directory".
std::string pathError(std::string_view op, std::string_view path, int err) {
  return std::string(op) + " " + std::string(path) + ": " + errnoText(err);
}
