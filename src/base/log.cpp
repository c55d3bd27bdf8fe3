#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/text.h"

namespace {

std::mutex logMu;  // leaf lock: nothing is called while it is held
int logFd = -1;
bool mirror = true;

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log that cannot be written must not stop the program
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Code points that a terminal acts on or that reorder a displayed line: the
// C1 controls and the bidirectional embeddings, overrides and isolates.
bool invisibleControl(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void appendHexEscape(std::string* out, const char* prefix, unsigned value, int digits) {
  static const char kHex[] = "0123456789abcdef";
  *out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) *out += kHex[(value >> shift) & 15];
}

// The message as one line of plain text: a line feed or an escape sequence
// in a logged value (a model name, a port, a file name) could otherwise
// forge a log entry or drive the terminal that mirrors the log.
void appendEscaped(std::string* out, std::string_view message) {
  for (std::size_t i = 0; i < message.size();) {
    const auto b = static_cast<unsigned char>(message[i]);
    if (b >= 0x20 && b < 0x7F) {
      *out += message[i++];
      continue;
    }
    switch (b) {
      case '\n': *out += "\\n"; ++i; continue;
      case '\r': *out += "\\r"; ++i; continue;
      case '\t': *out += "\\t"; ++i; continue;
      default: break;
    }
    char32_t cp = 0;
    const std::size_t n = b < 0x80 ? 0 : utf8Decode(message, i, &cp);
    if (n == 0) {
      appendHexEscape(out, "\\x", b, 2);  // a control byte, or a byte that is not UTF-8
      ++i;
    } else if (invisibleControl(cp)) {
      appendHexEscape(out, "\\u", static_cast<unsigned>(cp), 4);
      i += n;
    } else {
      out->append(message.substr(i, n));
      i += n;
    }
  }
}

void emit(std::string_view message) {
  std::string line = logTimestamp();
  line += ' ';
  appendEscaped(&line, message);
  line += '\n';
  std::lock_guard<std::mutex> lock(logMu);
  if (logFd < 0) {
    std::fflush(stdout);
    writeAll(STDERR_FILENO, line);
    return;
  }
  if (mirror) {
    std::fflush(stdout);
    writeAll(STDOUT_FILENO, line);
  }
  writeAll(logFd, line);
}

}  // namespace

std::string localTimeText(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

void logAttach(int fd, bool mirrorToStdout) {
  std::lock_guard<std::mutex> lock(logMu);
  logFd = fd;
  mirror = mirrorToStdout;
}

void logLine(std::string_view message) { emit(message); }

void logFatalLine(std::string_view message) {
  emit(message);
  std::_Exit(1);
}

void writeStdout(std::string_view text) {
  std::lock_guard<std::mutex> lock(logMu);
  std::fflush(stdout);
  writeAll(STDOUT_FILENO, text);
}
