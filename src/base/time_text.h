// Moments in time as text for records and answers that other programs read.
#pragma once

#include <chrono>
#include <string>

// RFC 3339 in local time with milliseconds and the offset from UTC,
// "2026-12-15T14:03:07.250+03:00".
std::string rfc3339Local(std::chrono::system_clock::time_point t);
