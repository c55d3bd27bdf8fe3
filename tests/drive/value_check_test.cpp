/*
 * Tests checkValue and getRange, which scale a parameter's Min and Max strings by its Decimal
 * places and compare the raw register Value against them. The error text is empty when the value
 * fits. The cases show the register read as unsigned 16 bits, or as signed when the lower limit is
 * negative. A limit that is not a number is taken as the code of another parameter, whose value
 * must then be read through the connection.
 */
#include "drive/value_check.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace {

// Every case uses the code P1.05, so the expected error texts can name it. Min and Max stay
// strings, as in the table, while value is the raw register.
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

TEST(ValueCheckTest, CheckValueAgainstNumericLimits) {
  Config c;
  setDefaultConfig(&c);
  const struct {
    Param p;
    std::string error;
  } cases[] = {
      {param("0", "32", 0, 32), ""},
      {param("0", "32", 0, 33), "значение параметра P1.05 (33) больше доступного максимума 32 (32)"},
      {param("0.1", "100.0", 1, 0), "значение параметра P1.05 (0) меньше доступного минимума 0.1 (1)"},
      {param("0.1", "100.0", 1, 1000), ""},
      {param("-100.0", "100.0", 1, 64536), ""},  // -1000
      {param("-100.0", "100.0", 1, 64535), "значение параметра P1.05 (-1001) меньше доступного минимума -100.0 (-1000)"},
      {param("-100.0", "100.0", 1, 1001), "значение параметра P1.05 (1001) больше доступного максимума 100.0 (1000)"},
      {param("0", "65535", 1, 65535), ""},
      {param("", "10", 0, 5), "значение '' диапазона параметра P1.05 не верно"},
      {param("-100.0 ", "100", 1, 5), "значение '-100.0 ' диапазона параметра P1.05 не верно"},
      {param("0", "abc", 0, 5), "значение 'abc' диапазона параметра P1.05 не верно"},
  };
  for (const auto& tc : cases) {
    // A value that fits gives an error whose text is empty, so each row compares texts only. The
    // limits and the value are streamed to identify a failing row.
    EXPECT_EQ(checkValue(c, tc.p).text(), tc.error) << tc.p.Min << " " << tc.p.Max << " " << tc.p.Value;
  }
}

TEST(ValueCheckTest, ReferenceLimitsNeedTheParameterAndTheInverter) {
  Config c;
  setDefaultConfig(&c);
  Param ref;
  ref.Code = "P0.10";
  ref.Address = 10;
  c.Params = {ref};
  // No link yet: the reference cannot be read, whatever the value.
  EXPECT_EQ(checkValue(c, param("0", " p0.10 ", 2, 1)).text(), "не установлено соединение с портом");
  // An unknown code is reported, in lower case, before any link is needed. The known code above
  // got as far as the missing connection.
  EXPECT_EQ(checkValue(c, param("0", "F9.99", 2, 1)).text(), "параметр с кодом f9.99 не найден");
  // A bad lower limit stops before the upper one is looked at.
  EXPECT_EQ(checkValue(c, param("x", "P0.10", 2, 1)).text(), "значение 'x' диапазона параметра P1.05 не верно");

  // Emulation invents the referenced value, from 0 to 254.
  c.Emulate = true;
  // The first member of the returned pair is the scaled lower limit and the second the upper.
  // Under emulation the referenced value is filled in rather than read, so only its bounds can be
  // checked.
  Result<std::pair<std::int64_t, std::int64_t>> r = getRange(c, param("0", "P0.10", 2));
  ASSERT_TRUE(r);
  EXPECT_GE(r->second, 0);
  EXPECT_LE(r->second, 254);
}
