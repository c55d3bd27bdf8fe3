// What every fuzz target shares: a quiet log, and the input cut into
// newline-separated fields for targets that take several texts.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

// Sends the log to /dev/null: some operations log what they refuse.
inline void quietLog() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  logAttach(fd, false);
}

inline std::string_view inputText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The first `n` lines of the input (missing ones empty); the last takes the
// rest, line feeds and all.
inline std::vector<std::string> inputFields(std::string_view text, std::size_t n) {
  std::vector<std::string> fields;
  while (fields.size() + 1 < n) {
    const std::size_t end = text.find('\n');
    fields.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  fields.emplace_back(text);
  return fields;
}
