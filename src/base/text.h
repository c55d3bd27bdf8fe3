// Small text helpers shared by every subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Decodes the UTF-8 sequence at s[i] into *cp and returns its length, or 0
// when the bytes there are not valid UTF-8.
std::size_t utf8Decode(std::string_view s, std::size_t i, char32_t* cp);

// Appends the UTF-8 encoding of a code point.
void appendUtf8(std::string* out, char32_t cp);

// Decodes standard base64 with "=" fill; false for text that is not base64.
bool decodeBase64(std::string_view in, std::string* out);

// The text in double quotes, with quotes, backslashes, control characters and
// bytes that are not UTF-8 escaped by a backslash; other characters, Cyrillic
// included, stay as they are.
std::string goQuote(std::string_view s);

// Full Unicode lower-casing of UTF-8 text; bytes that are not UTF-8 are kept.
std::string toLowerUtf8(std::string_view s);

// Lower-casing of the ASCII letters only.
std::string toLowerAscii(std::string_view s);

// The text without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// The Russian word form that goes with the number n: `one` after 1, 21,
// 101 ("параметр"), `few` after 2 to 4, 22 to 24 ("параметра"), `many` after
// 0, 5 to 20, 25 ("параметров").
const char* pluralRu(std::int64_t n, const char* one, const char* few, const char* many);

// The number with the word form that goes with it: "1 параметр",
// "2 параметра", "5 параметров". Every text where a count meets a noun is
// made by it.
std::string pluralCount(std::int64_t n, const char* one, const char* few, const char* many);

std::vector<std::string> splitString(std::string_view s, std::string_view sep);
std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep);

// Outcome of reading a whole decimal number with an optional sign.
struct IntParse {
  std::int64_t Value = 0;  // the number, or the nearest limit when out of range
  enum Kind { kOk, kSyntax, kRange } Status = kSyntax;
};

// Reads an optional "+" or "-" followed by decimal digits only, as a signed
// integer of `bits` bits.
IntParse parseDecimal(std::string_view s, int bits);

// Why a text is not a whole decimal number: "parsing \"x\": invalid syntax"
// or "parsing \"99999999999\": value out of range".
std::string parseErrorText(std::string_view s, const IntParse& p);

// The platform's text for an errno value, lower-cased the way the serial and
// file errors of the system read ("no such file or directory").
std::string errnoText(int err);

// "op path: reason" for a failed file operation.
std::string pathError(std::string_view op, std::string_view path, int err);
