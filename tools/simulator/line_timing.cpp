/*
 * Derives per-character and reply-hold durations, in nanoseconds, from a serial line's baud rate
 * and framing.
 */
#include "line_timing.h"

#include <cassert>

std::int32_t bitsPerCharacter(const LineShape& line) {
  // For 8E1: 1 + 8 + 1 + 1 = 11 bits.
  return 1 + line.DataBits + (line.Parity == 'N' ? 0 : 1) + line.StopBits;
}

std::int64_t characterNanos(const LineShape& line) {
  assert(line.Baud > 0);
  // At 9600 baud, 8N1 gives 10 bits, so 1,041,666 ns per character.
  return std::int64_t{bitsPerCharacter(line)} * 1'000'000'000 / line.Baud;
}

std::int64_t replyHoldNanos(const LineShape& line, int requestBytes, int replyBytes) {
  const std::int64_t ch = characterNanos(line);
  const std::int64_t silence = line.Baud > 19200 ? 1'750'000 : ch * 7 / 2;
  return ch * (requestBytes + replyBytes) + silence;
}
