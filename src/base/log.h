// The process-wide log: one line per entry, "2024/07/16 11:31:48 message",
// local time, no prefix. Until a log file is attached, entries go to standard
// error; afterwards to standard output first (when mirrored) and then to the
// file. Entries are written whole, whichever task writes them. An entry is
// always one line of printable text: line feeds, carriage returns and tabs in
// a message are written \n, \r and \t, other control bytes and bytes that
// are not UTF-8 as \xhh, C1 controls and bidirectional overrides as \uhhhh.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "base/error.h"

// Attaches an open log file (the logger does not own it; -1 detaches) and
// says whether entries are mirrored on standard output.
void logAttach(int fd, bool mirrorToStdout);

// Writes one entry made of the message.
void logLine(std::string_view message);

// Writes one entry and ends the process at once with exit status 1, running
// no clean-up of any kind.
[[noreturn]] void logFatalLine(std::string_view message);

// Writes text to standard output as it is, without a time stamp, in order
// with the log entries mirrored there.
void writeStdout(std::string_view text);

// The local date and time in a strftime format.
std::string localTimeText(const char* format);

// The local date and time as the log writes it.
inline std::string logTimestamp() { return localTimeText("%Y/%m/%d %H:%M:%S"); }

inline std::string logOperand(std::string_view s) { return std::string(s); }
inline std::string logOperand(const char* s) { return s; }
inline std::string logOperand(const std::string& s) { return s; }
inline std::string logOperand(const Error& e) { return e.text(); }
inline std::string logOperand(bool b) { return b ? "true" : "false"; }
template <std::integral T>
std::string logOperand(T v) {
  return std::to_string(v);
}

// The operands joined by single spaces: numbers in decimal, errors as their
// text.
template <class... A>
std::string joinOperands(const A&... a) {
  std::string out;
  ((out += (out.empty() ? "" : " ") + logOperand(a)), ...);
  return out;
}

template <class... A>
void logPrint(const A&... a) {
  logLine(joinOperands(a...));
}

template <class... A>
[[noreturn]] void logFatal(const A&... a) {
  logFatalLine(joinOperands(a...));
}
