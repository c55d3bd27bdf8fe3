/*
 * Checks that parseRfc3339 reads one instant from RFC 3339 texts with any offset, "Z" or "z", a
 * "T", "t" or space separator, and fractions of any length. It also checks that rfc3339Local
 * writes the instant back in the local zone with milliseconds, and that malformed or impossible
 * texts are refused.
 */
#include "base/time_text.h"

#include <gtest/gtest.h>

#include "support/local_zone.h"

using std::chrono::milliseconds;

TEST(TimeTextTest, Rfc3339IsReadWithEveryOffsetAndWrittenBackLocally) {
  // In POSIX TZ notation "-3" is three hours east of UTC, so every written time carries +03:00.
  const LocalZone zone("<+03>-3");
  const struct {
    const char* text;
    std::int64_t ms;    // since the epoch
    const char* local;  // as written again here
  } cases[] = {
      {"2026-12-15T11:03:07.250Z", 1797332587250, "2026-12-15T14:03:07.250+03:00"},
      {"2026-12-15T14:03:07.250+03:00", 1797332587250, "2026-12-15T14:03:07.250+03:00"},
      {"2026-12-15T16:33:07.250+05:30", 1797332587250, "2026-12-15T14:03:07.250+03:00"},
      {"2026-12-15t08:03:07.25-03:00", 1797332587250, "2026-12-15T14:03:07.250+03:00"},
      {"2026-12-15 11:03:07z", 1797332587000, "2026-12-15T14:03:07.000+03:00"},
      {"1969-12-31T23:59:59.999Z", -1, "1970-01-01T02:59:59.999+03:00"},
      {"2028-02-29T00:00:00.123456789+00:00", 1835395200123, "2028-02-29T03:00:00.123+03:00"},
  };
  for (const auto& c : cases) {
    const auto t = parseRfc3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(t->time_since_epoch()).count(), c.ms) << c.text;
    // Times are written back with exactly three fraction digits: .25 becomes .250, a missing
    // fraction becomes .000, and .123456789 becomes .123.
    EXPECT_EQ(rfc3339Local(*t), c.local) << c.text;
  }
}

TEST(TimeTextTest, TextsThatAreNoRfc3339TimeAreRefused) {
  for (const char* text : {"", "2026-12-15", "2026-12-15T14:03:07", "2026-12-15T14:03:07+0300", "2026-12-15T14:03:07.Z",
                           "2026-02-30T14:03:07Z", "2026-12-15T24:00:00Z", "2026-12-15T14:03:07Z ", "2026/12/15T14:03:07Z",
                           "2026-12-15T14:03:07+03:00x", "26-12-15T14:03:07Z"}) {
    EXPECT_FALSE(parseRfc3339(text)) << text;
  }
}
