// How long frames take on a real serial line, so that a reply through the
// pseudo-terminal (where bytes arrive at once) reaches the client when it
// would on copper.
#pragma once

#include <cstdint>

struct LineShape {
  std::int32_t Baud = 9600;
  std::int32_t DataBits = 8;
  char Parity = 'N';  // 'N', 'E' or 'O'
  std::int32_t StopBits = 1;
};

// One character: start bit, data bits, parity bit if any, stop bits.
std::int32_t bitsPerCharacter(const LineShape& line);
std::int64_t characterNanos(const LineShape& line);

// From the moment a request sits complete in our buffer to the moment its
// reply would be complete at the client: the request still on the wire, the
// 3.5-character silence that ends it, then the reply. Above 19200 bit/s the
// silence is a fixed 1.75 ms, as serial-line Modbus prescribes, because UARTs
// at those rates cannot time shorter gaps reliably.
std::int64_t replyHoldNanos(const LineShape& line, int requestBytes, int replyBytes);
