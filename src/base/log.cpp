#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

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

void emit(std::string_view message) {
  std::string line = logTimestamp();
  line += ' ';
  line += message;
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
