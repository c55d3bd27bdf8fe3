/*
 * Formats a system-clock moment as RFC 3339 local time with milliseconds, and parses RFC 3339 text
 * back into a moment. rfc3339Local splits milliseconds into whole seconds and a fraction, takes
 * the calendar fields and the UTC offset from localtime_r, and prints them. parseRfc3339 checks
 * the date and time at fixed positions, then reads an optional fraction and a Z or ±hh:mm suffix,
 * and builds the UTC moment from calendar types.
 */
#include "base/time_text.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Whole seconds rounded toward the past, so that moments before 1970 keep
  // a millisecond part from 0 to 999.
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  // Example: 1 ms before 1970 gives ms = -1, so secs is 0 and frac is -1, which this corrects to
  // secs -1 and frac 999.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  // tm_gmtoff is in seconds east of UTC: 10800 gives 180 minutes, printed as +03:00, and -12600
  // gives -210, printed from its absolute value 210 as -03:30.
  const long offset = tm.tm_gmtoff / 60;  // minutes east of UTC
  const long a = offset < 0 ? -offset : offset;
  char out[64];  // room for any offset the type could hold, not only real ones
  std::snprintf(out, sizeof out, "%s.%03ld%c%02ld:%02ld", date, frac, offset < 0 ? '-' : '+', a / 60, a % 60);
  return out;
}

namespace {

// `n` digits at `pos` as a number, or -1.
int digitsAt(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view s) {
  using namespace std::chrono;
  // 2026-12-15T14:03:07
  const int year = digitsAt(s, 0, 4), mon = digitsAt(s, 5, 2), day = digitsAt(s, 8, 2);
  const int hour = digitsAt(s, 11, 2), min = digitsAt(s, 14, 2), sec = digitsAt(s, 17, 2);
  // digitsAt returns -1 past the end, so valid year through second fields prove the text has at
  // least 19 bytes before the separator bytes are indexed.
  if (year < 0 || mon < 0 || day < 0 || hour < 0 || min < 0 || sec < 0 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(mon)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // A second of 60 is accepted and carries into the next minute when the parts are added.
  if (!date.ok() || hour > 23 || min > 59 || sec > 60) return std::nullopt;
  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    std::int64_t scale = 100000000;
    const std::size_t first = ++pos;
    // Each digit is weighted by a scale that drops tenfold: ".25" gives 2×100000000 + 5×10000000 =
    // 250000000 ns. From the tenth digit on the scale is 0, so further digits are accepted but add
    // nothing.
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, scale /= 10) fraction += nanoseconds((s[pos] - '0') * scale);
    if (pos == first) return std::nullopt;
  }
  minutes offset{0};
  // Z must be the last byte; otherwise exactly six bytes of the form ±hh:mm must remain.
  if (pos + 1 == s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else {
    const int oh = digitsAt(s, pos + 1, 2), om = digitsAt(s, pos + 4, 2);
    if (pos + 6 != s.size() || (s[pos] != '+' && s[pos] != '-') || s[pos + 3] != ':' || oh < 0 || om < 0 || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset = minutes(oh * 60 + om);
    if (s[pos] == '-') offset = -offset;
  }
  // The offset is subtracted to reach UTC: 14:03 at +03:00 becomes 11:03.
  const sys_time<nanoseconds> t = sys_days(date) + hours(hour) + minutes(min) + seconds(sec) + fraction - offset;
  // Casting to the clock's own duration truncates any finer fraction.
  return time_point_cast<system_clock::duration>(t);
}
