// The Prometheus text format: escapes and numbers.
#include "fleet/metrics_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// Whole numbers print without a decimal point, 1.7e9 as plain digits, and 1e-7 in exponent form.
// Infinities and NaN are spelled the way the text format expects.
TEST(MetricsTextTest, ValuesInTheirShortestExactForm) {
  const std::pair<double, std::string> cases[] = {
      {0, "0"},         {1, "1"},       {65535, "65535"},   {50.5, "50.5"},
      {0.1, "0.1"},     {-2.25, "-2.25"}, {1.7e9, "1700000000"}, {1e-7, "1e-07"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(metricValue(v), want) << want;
}

// family writes the HELP and TYPE lines; HELP escapes backslashes and newlines but not quotes.
// Label values also escape quotes. A sample with no labels is written as its name and value, with
// no family lines.
TEST(MetricsTextTest, FamiliesSamplesAndEscapes) {
  MetricsText m;
  m.family("torvenix_state_text", "gauge", "Тексты \\ строки\nдве");
  m.sample("torvenix_state_text", {{"word", "fault"}, {"text", "обрыв \"фазы\"\\U\nL1"}}, 1);
  m.sample("torvenix_connected", 0.5);
  EXPECT_EQ(m.text(),
            "# HELP torvenix_state_text Тексты \\\\ строки\\nдве\n"
            "# TYPE torvenix_state_text gauge\n"
            "torvenix_state_text{word=\"fault\",text=\"обрыв \\\"фазы\\\"\\\\U\\nL1\"} 1\n"
            "torvenix_connected 0.5\n");
}
