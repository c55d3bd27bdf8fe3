// Moments in time as text for records and answers that other programs read.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// RFC 3339 in local time with milliseconds and the offset from UTC,
// "2026-12-15T14:03:07.250+03:00".
std::string rfc3339Local(std::chrono::system_clock::time_point t);

// The moment an RFC 3339 text names: a date, "T" (or "t" or a blank), the
// time with seconds and an optional fraction, then "Z" or an offset "+03:00".
// Empty for any other text.
std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text);
