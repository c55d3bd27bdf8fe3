#include "base/time_text.h"

#include <cstdio>
#include <ctime>

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Whole seconds rounded toward the past, so that moments before 1970 keep
  // a millisecond part from 0 to 999.
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  const long offset = tm.tm_gmtoff / 60;  // minutes east of UTC
  const long a = offset < 0 ? -offset : offset;
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03ld%c%02ld:%02ld", date, frac, offset < 0 ? '-' : '+', a / 60, a % 60);
  return out;
}
