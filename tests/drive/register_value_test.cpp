/*
 * Tests registerValue, which turns typed text into a 16-bit register value under a ValueScale. The
 * number is multiplied by Step and by ten to the power Decimal, rounded half away from zero, and
 * stored as two's complement when Signed. Text that is not a plain decimal number, or a value
 * outside the register's range, is refused with a message in display units. scaleOf builds the
 * scale for a parameter or for the frequency set-point.
 */
#include "drive/register_value.h"

#include <gtest/gtest.h>

namespace {

// Builds a ValueScale from plain ints so that the case table stays short.
ValueScale scale(int step, int decimal, bool isSigned = false) {
  ValueScale s;
  s.Step = static_cast<std::uint16_t>(step);
  s.Decimal = decimal;
  s.Signed = isSigned;
  return s;
}

}  // namespace

TEST(RegisterValueTest, TypedNumbersRoundToTheNearestRegisterUnit) {
  // Every accepted result lies from 0 to 65535, so -1 can mark an expected refusal.
  constexpr int kRefused = -1;
  // For example, -0.55 at decimal 1, signed, is -5.5; rounded away from zero it is -6, stored as
  // 65536 - 6 = 65530. By contrast, 655.355 at step 100 rounds to 65536 and is refused.
  const struct {
    std::string text;
    ValueScale scale;
    int want;
  } cases[] = {
      // The set-point at step 100: 8.2 * 100 in binary floating point is 819.99…
      {"8.2", scale(100, 0), 820},
      {"8,2", scale(100, 0), 820},
      {" +8.2 ", scale(100, 0), 820},
      {"55", scale(100, 0), 5500},
      {"0", scale(100, 0), 0},
      {".5", scale(100, 0), 50},
      // More digits than the register holds: rounded, halves away from zero.
      {"8.194", scale(100, 0), 819},
      {"8.195", scale(100, 0), 820},
      {"8.1999999999999999999", scale(100, 0), 820},
      {"0.0049999", scale(100, 0), 0},
      {"27.15", scale(1, 1), 272},
      {"27.14", scale(1, 1), 271},
      {"0.29", scale(1, 2), 29},
      {"33.3", scale(3, 0), 100},  // 99.9 at a step that is no power of ten
      {"1234", scale(1, -1), 123},  // a negative Decimal divides
      {"1235", scale(1, -1), 124},
      // Negative numbers: two's complement in a signed register.
      {"-1", scale(1, 0, true), 65535},
      {"-0.55", scale(1, 1, true), 65530},
      {"-0.54", scale(1, 1, true), 65531},
      {"-3276.8", scale(1, 1, true), 32768},
      {"3276.7", scale(1, 1, true), 32767},
      {"-0.004", scale(100, 0), 0},  // rounds to zero, which an unsigned register holds
      // Out of the register's range.
      {"-1", scale(1, 0), kRefused},
      {"-3276.85", scale(1, 1, true), kRefused},
      {"3276.75", scale(1, 1, true), kRefused},
      {"655.35", scale(100, 0), 65535},
      {"655.354", scale(100, 0), 65535},
      {"655.355", scale(100, 0), kRefused},
      {"70000", scale(1, 0), kRefused},
      {"99999999999999999999999", scale(1, 0), kRefused},
      {"1", scale(1, 40), kRefused},
      {"0.000", scale(1, 40), 0},
      // No number at all.
      {"", scale(1, 0), kRefused},
      {".", scale(1, 0), kRefused},
      {"-", scale(1, 0), kRefused},
      {"1-2", scale(1, 0), kRefused},
      {"1.2.3", scale(1, 0), kRefused},
      {"1e3", scale(1, 0), kRefused},
      {"полный", scale(1, 0), kRefused},
  };
  for (const auto& tc : cases) {
    const Result<std::uint16_t> got = registerValue(tc.text, tc.scale);
    // Names the text and the scale so that a failing case can be identified.
    const std::string what = "'" + tc.text + "' at step " + std::to_string(tc.scale.Step) + ", decimal " +
                             std::to_string(tc.scale.Decimal) + (tc.scale.Signed ? ", signed" : "");
    if (tc.want == kRefused) {
      EXPECT_FALSE(got) << what << " gave " << (got ? *got : 0);
    } else {
      ASSERT_TRUE(got) << what << ": " << got.error().text();
      EXPECT_EQ(*got, tc.want) << what;
    }
  }
}

// The message quotes the trimmed input and gives the range in display units: 0 to 655.35 for
// unsigned at decimal 2, and -3276.8 to 3276.7 for signed at decimal 1.
TEST(RegisterValueTest, RefusalsSayWhyInDisplayUnits) {
  EXPECT_EQ(registerValue(" 1-2 ", scale(1, 0)).error().text(), "'1-2' не является числом");
  EXPECT_EQ(registerValue("700", scale(1, 2)).error().text(), "700 не помещается в регистр (от 0 до 655.35)");
  EXPECT_EQ(registerValue("-3300", scale(1, 1, true)).error().text(),
            "-3300 не помещается в регистр (от -3276.8 до 3276.7)");
}

// A parameter's scale is signed only when its Min is a negative number, and its Step is 1. The
// set-point takes Step from its FrequencyConf with Decimal 0.
TEST(RegisterValueTest, ScalesOfAParameterAndOfTheSetPoint) {
  Param p;
  p.Decimal = 1;
  p.Min = "-100.0";
  EXPECT_TRUE(scaleOf(p).Signed);
  p.Min = "0.0";
  EXPECT_FALSE(scaleOf(p).Signed);
  p.Min = "P0.05";  // a reference limit holds a register value, never negative
  EXPECT_FALSE(scaleOf(p).Signed);
  EXPECT_EQ(scaleOf(p).Decimal, 1);
  EXPECT_EQ(scaleOf(p).Step, 1);

  FrequencyConf f;
  f.Step = 100;
  EXPECT_EQ(scaleOf(f).Step, 100);
  EXPECT_EQ(scaleOf(f).Decimal, 0);
  EXPECT_FALSE(scaleOf(f).Signed);
}
