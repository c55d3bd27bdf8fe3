/*
 * Tests the text helpers with tables of inputs and expected outputs. They cover Go-style quoting,
 * lower-casing and space trimming of UTF-8, and strict decimal parsing with a bit size. They also
 * cover the choice among three Russian plural forms, both alone and with the count written before
 * it.
 */
#include "base/text.h"

#include <gtest/gtest.h>

TEST(TextTest, GoQuoteEscapesControlAndInvalidBytesButKeepsCyrillic) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"пароль", "\"пароль\""},
      {"\xff" "a", "\"\\xffa\""},
  };
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.in), c.want) << c.in;
}

TEST(TextTest, LowerCaseFoldsLatinAndCyrillic) {
  EXPECT_EQ(toLowerUtf8("P0.10"), "p0.10");
  EXPECT_EQ(toLowerUtf8("PА.01 ЁЖЯ"), "pа.01 ёжя");  // Cyrillic А folds to Cyrillic а
  EXPECT_EQ(toLowerUtf8("ÄÖÜ Σ"), "äöü σ");
  // An invalid byte is kept as it is, while the ASCII letters around it are still folded.
  EXPECT_EQ(toLowerUtf8("a\xffZ"), "a\xffz");
}

TEST(TextTest, TrimSpaceUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace("  p0.10\t\n"), "p0.10");
  EXPECT_EQ(trimSpace("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break and ideographic spaces
  EXPECT_EQ(trimSpace(" \t "), "");
  EXPECT_EQ(trimSpace("a b"), "a b");
}

// With a bit size of 32, an out-of-range number reports kRange with the value clamped to the
// nearest 32-bit bound, so "2147483648" gives 2147483647. Any syntax error, including spaces, a
// hex prefix or a fraction, gives kSyntax and 0.
TEST(TextTest, ParseDecimalTakesSignAndDigitsOnly) {
  const struct {
    std::string in;
    IntParse::Kind status;
    std::int64_t value;
  } cases[] = {
      {"10", IntParse::kOk, 10},
      {"+7", IntParse::kOk, 7},
      {"-1", IntParse::kOk, -1},
      {"2147483647", IntParse::kOk, 2147483647},
      {"-2147483648", IntParse::kOk, -2147483648LL},
      {"2147483648", IntParse::kRange, 2147483647},
      {"-99999999999", IntParse::kRange, -2147483648LL},
      {"", IntParse::kSyntax, 0},
      {"-", IntParse::kSyntax, 0},
      {" 1", IntParse::kSyntax, 0},
      {"1 ", IntParse::kSyntax, 0},
      {"0x10", IntParse::kSyntax, 0},
      {"1.5", IntParse::kSyntax, 0},
  };
  for (const auto& c : cases) {
    const IntParse p = parseDecimal(c.in, 32);
    EXPECT_EQ(p.Status, c.status) << c.in;
    EXPECT_EQ(p.Value, c.value) << c.in;
  }
}

// The cases expect the third form whenever the last two digits are 11 to 14, as in 111 or 112.
// Otherwise a last digit of 1 takes the first form, 2 to 4 the second, and anything else, zero
// included, the third; so 1004 takes the second.
TEST(TextTest, RussianPluralFollowsTheLastTwoDigits) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "параметров"},   {1, "параметр"},    {2, "параметра"},   {4, "параметра"},  {5, "параметров"},
      {11, "параметров"},  {12, "параметров"}, {14, "параметров"}, {21, "параметр"},  {22, "параметра"},
      {25, "параметров"},  {101, "параметр"},  {111, "параметров"}, {112, "параметров"}, {1004, "параметра"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(pluralRu(n, "параметр", "параметра", "параметров"), want) << n;
}

// The same cases as the panel's Panel.pluralCount (tests/browser/panel_text.test.mjs).
TEST(TextTest, ACountComesWithTheWordFormOfItsNumber) {
  const struct {
    std::int64_t n;
    const char* forms[3];
    std::string want;
  } cases[] = {
      {0, {"параметр", "параметра", "параметров"}, "0 параметров"},
      {1, {"параметр", "параметра", "параметров"}, "1 параметр"},
      {2, {"параметр", "параметра", "параметров"}, "2 параметра"},
      {5, {"параметр", "параметра", "параметров"}, "5 параметров"},
      {11, {"параметр", "параметра", "параметров"}, "11 параметров"},
      {21, {"параметр", "параметра", "параметров"}, "21 параметр"},
      {104, {"параметр", "параметра", "параметров"}, "104 параметра"},
      {112, {"параметр", "параметра", "параметров"}, "112 параметров"},
      {1, {"устройство", "устройства", "устройств"}, "1 устройство"},
      {4446, {"попытку", "попытки", "попыток"}, "4446 попыток"},
      {1482, {"попытку", "попытки", "попыток"}, "1482 попытки"},
      {3, {"байт", "байта", "байт"}, "3 байта"},
  };
  // The count is written in decimal before the chosen form, with one space between them. 4446 ends
  // in 46 and takes the third form, 1482 ends in 82 and takes the second, and "байт" is a word
  // whose first and third forms are the same.
  for (const auto& c : cases) EXPECT_EQ(pluralCount(c.n, c.forms[0], c.forms[1], c.forms[2]), c.want) << c.want;
}
