/*
 * Tests the value rules of a catalogue parameter. They cover the read-only mark, turning limit
 * text into an integer in register units, and limits that name either a number or another
 * parameter. They also cover the out-of-range error, the display of a raw 16-bit value, and the
 * count of values judged against their limits.
 */
#include "catalogue/value_rules.h"

#include <gtest/gtest.h>

namespace {

// Every parameter here is coded P1.05, the code the expected error texts name.
Param param(const std::string& min, const std::string& max, int decimal, std::uint16_t value = 0) {
  Param p;
  p.Code = "P1.05";
  p.Min = min;
  p.Max = max;
  p.Decimal = decimal;
  p.Value = value;
  return p;
}

}  // namespace

TEST(ValueRulesTest, ReadOnlyIsExactlyTheMark) {
  for (const auto& [mark, readOnly] : std::vector<std::pair<std::string, bool>>{
           {"●", true}, {"● ", false}, {"☆", false}, {"★", false}, {"-", false}, {"", false}}) {
    Param p;
    p.Property = mark;
    EXPECT_EQ(isReadOnly(p), readOnly) << mark;
  }
}

// The cases expect the number to be scaled by ten to the power of decimal, cut toward zero, then
// clamped to 32 bits. So "0.295" at 2 gives 29, "-0.295" gives -29, "123" at -1 gives 12, and
// "100" at 10 clamps to 2147483647. Exponents are accepted, but values beyond double range,
// spaces, commas and "inf" fail.
TEST(ValueRulesTest, LimitsAreShiftedOnTheirDecimalDigits) {
  const struct {
    std::string text;
    int decimal;
    bool ok;
    std::int64_t want;
  } cases[] = {
      {"0", 0, true, 0},
      {"32", 0, true, 32},
      {"0.1", 1, true, 1},
      {"100.0", 1, true, 1000},
      {"-100.0", 1, true, -1000},
      {"0.29", 2, true, 29},  // not 28.999… as binary floating point would give
      {"0.295", 2, true, 29},
      {"-0.295", 2, true, -29},
      {"65535", 1, true, 655350},
      {"100", 10, true, 2147483647},
      {"-100", 10, true, -2147483648LL},
      {"1e3", 0, true, 1000},
      {"1.5E-1", 1, true, 1},
      {".5", 1, true, 5},
      {"5.", 1, true, 50},
      {"+7", 0, true, 7},
      {"123", -1, true, 12},
      {"1e308", 0, true, 2147483647},
      {"1e309", 0, false, 0},
      {"1e-400", 0, true, 0},
      {"", 0, false, 0},
      {" 1", 0, false, 0},
      {"-100.0 ", 1, false, 0},
      {"1,5", 1, false, 0},
      {"x", 0, false, 0},
      {".", 0, false, 0},
      {"1e", 0, false, 0},
      {"inf", 0, false, 0},
  };
  for (const auto& c : cases) {
    std::int64_t v = 0;
    EXPECT_EQ(shiftDecimal(c.text, c.decimal, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
}

TEST(ValueRulesTest, LimitsNameANumberOrAnotherParameter) {
  const struct {
    std::string text;
    std::string reference;  // empty: a number
    std::int64_t value;
    std::string error;
  } cases[] = {
      {"100.0", "", 1000, ""},
      {" p0.10 ", "p0.10", 0, ""},  // trimmed, case kept for the lookup
      {"F9.99", "F9.99", 0, ""},
      {"x", "", 0, "значение 'x' диапазона параметра P1.05 не верно"},
      {"", "", 0, "значение '' диапазона параметра P1.05 не верно"},
  };
  for (const auto& tc : cases) {
    // The error text is read even on success, and must then be empty.
    Result<Limit> l = parseLimit(param("", "", 1), tc.text);
    EXPECT_EQ(l.error().text(), tc.error) << tc.text;
    if (!l) continue;
    EXPECT_EQ(l->Reference, tc.reference) << tc.text;
    EXPECT_EQ(l->Value, tc.value) << tc.text;
  }
  // Raw 64535 read as a signed 16-bit value is 64535 - 65536 = -1001, one below the shifted
  // minimum of -1000.
  const Error below = checkRange(param("-100.0", "100.0", 1, 64535), -1000, 1000);
  EXPECT_EQ(below.text(), "значение параметра P1.05 (-1001) меньше доступного минимума -100.0 (-1000)");
  EXPECT_TRUE(below.is(ErrorKind::kOutOfRange));
}

TEST(ValueRulesTest, DisplayValuesFollowDecimalsSignAndUnit) {
  const auto p = [](const std::string& min, int decimal, const std::string& unit) {
    Param r = param(min, "100", decimal);
    r.Unit = unit;
    return r;
  };
  const struct {
    Param p;
    std::uint16_t v;
    std::string want;
  } cases[] = {
      {p("0", 2, "Гц"), 5000, "50.00 Гц"},
      {p("0", 2, "NULL"), 5, "0.05"},
      {p("0", 0, ""), 7, "7"},
      {p("-100.0", 1, "%"), 65535, "-0.1 %"},  // signed below zero
      {p("0", 1, "%"), 65535, "6553.5 %"},     // unsigned
      {p("0", -1, "об/мин"), 15, "150 об/мин"},
      {p("P0.10", 2, "Гц"), 65535, "655.35 Гц"},  // a reference limit: unsigned
  };
  // A negative minimum makes the raw value signed, so 65535 is -1 and shows as "-0.1" at one
  // decimal. A minimum of zero, or a reference, keeps it unsigned. A negative decimal count
  // multiplies, so 15 gives 150, and the unit "NULL" is not shown.
  for (const auto& tc : cases) EXPECT_EQ(displayValue(tc.p, tc.v), tc.want) << tc.p.Min << " " << tc.v;
  // The decimal point asked for goes between the digits, never into the unit.
  EXPECT_EQ(displayValue(p("-100.0", 1, "о.е."), 65521, ','), "-1,5 о.е.");
}

TEST(ValueRulesTest, RangeTallyJudgesKnownValuesAgainstLimitsThatAreNumbers) {
  const auto row = [](const std::string& min, const std::string& max, std::uint16_t value, bool known = true) {
    Param p = param(min, max, 1, value);
    p.Known_ = known;
    return p;
  };
  const std::vector<Param> rows = {
      row("10.0", "400.0", 4),          // 0.4 below 10.0: outside
      row("10.0", "400.0", 100),        // within, at the limit
      row("0.0", "50.0", 501),          // outside
      row("-10.0", "10.0", 65526),      // -1.0 read signed: within
      row("0.1", "3600.0", 0, false),   // not read: not judged
      row("P1.04", "400.0", 5),         // a limit that names a parameter: not judged
      row("0.0", "p1.03", 9999),        // likewise
      row("x", "10.0", 5),              // no number: not judged
  };
  // Only the first four rows are judged. 0.4 is below 10.0 and 50.1 is above 50.0, while 10.0 at
  // its own limit and -1.0 within -10.0 to 10.0 count as inside.
  const RangeTally t = tallyRanges(rows);
  EXPECT_EQ(t.Judged, 4);
  EXPECT_EQ(t.Outside, 2);
}
