/*
 * Checks that logPrint writes a message with control characters, bytes that are not UTF-8, and the
 * C1 and right-to-left override code points escaped. Cyrillic text, backslashes and other
 * printable characters go through unchanged.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

TEST(LogTest, ControlCharactersInAMessageAreWrittenEscaped) {
  const struct {
    std::string message, written;
  } cases[] = {
      {"порт: /dev/ttyUSB0", "порт: /dev/ttyUSB0"},
      {"X9\n2024/07/16 11:31:48 forged", "X9\\n2024/07/16 11:31:48 forged"},
      {"a\r\tb", "a\\r\\tb"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"\xff\xc3(", "\\xff\\xc3("},                        // not UTF-8
      {"\xc2\x9b" "31m", "\\u009b31m"},                    // a C1 control sequence introducer
      {"\xe2\x80\xae" "gpj.exe", "\\u202egpj.exe"},        // right-to-left override
      {"\\.\\COM24 ёж €", "\\.\\COM24 ёж €"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    logPrint("значение:", c.message);
    const std::string text = log.text();
    ASSERT_GE(text.size(), 20u) << c.written;
    // Only what follows the first 20 bytes of the captured text is compared: the label, one space,
    // the escaped message and a line feed.
    EXPECT_EQ(text.substr(20), "значение: " + c.written + "\n") << c.written;
  }
}
