// Modbus TCP frames: the MBAP header and the PDU behind it, kept apart from
// the sockets so that the reading of a frame can be tested alone.
//
// Frame, 8 to 260 bytes:
//   transaction ID hi lo | protocol ID hi lo (0) | length hi lo | unit ID | function | data
// where length counts the unit ID and the PDU (function and data): 2 to 254.
//
// The PDUs the gateway carries (after the unit ID):
//   3, 4 read:   function | address hi lo | quantity hi lo                  (length 6)
//   6 write:     function | address hi lo | value hi lo                     (length 6)
//   16 write:    function | address hi lo | quantity hi lo | byte count n | n bytes   (length 7 + n)
// Answers repeat the transaction ID and the unit ID; an exception is
// function + 0x80 | exception code. All 16-bit fields travel high byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mbap {

inline constexpr std::size_t kHeaderSize = 7;     // up to and with the unit ID
inline constexpr std::size_t kLengthCounted = 6;  // bytes before the ones the length counts
inline constexpr std::uint16_t kMinLength = 2;    // unit ID and function code
inline constexpr std::uint16_t kMaxLength = 254;  // unit ID and the largest PDU, 253 bytes
inline constexpr std::size_t kMaxFrame = kLengthCounted + kMaxLength;

// The functions the gateway carries, and the bit an exception answer sets
// in the function code. The gateway is a server of the protocol's own: it
// names them here rather than borrowing the serial master's.
inline constexpr std::uint8_t kReadHoldingRegisters = 3;
inline constexpr std::uint8_t kReadInputRegisters = 4;
inline constexpr std::uint8_t kWriteSingleRegister = 6;
inline constexpr std::uint8_t kWriteMultipleRegisters = 16;
inline constexpr std::uint8_t kExceptionFlag = 0x80;
// The most registers one read may ask for (the 250 data bytes of an answer).
inline constexpr std::uint16_t kMaxReadQuantity = 125;

// Why a frame cannot be read: the stream is out of step, and no later byte
// can be trusted to start a frame.
enum class Fault {
  kNone,
  kProtocol,  // the protocol ID is not 0: not Modbus
  kLength,    // the length is below 2 or above 254
  kCount,     // the length disagrees with the function's own counts
};

// What the bytes received so far hold, from their start.
struct Parse {
  enum class Status { kIncomplete, kFrame, kBad };
  Status What = Status::kIncomplete;
  Fault Bad = Fault::kNone;       // kBad: why
  std::size_t Size = 0;           // kFrame: bytes of the frame, header included
  std::uint16_t Transaction = 0;  // from the header, once known
  std::uint16_t Protocol = 0;
  std::uint16_t Length = 0;
  std::uint8_t Unit = 0;
  std::uint8_t Function = 0;      // once known
};

// Reads the frame at the start of `bytes`: a whole frame, one still
// incomplete, or a header that no frame can follow (told as soon as the
// bytes that show it are in, so that a client out of step is let go at
// once). Bytes after a whole frame are the next frame's.
Parse parseFrame(std::span<const std::uint8_t> bytes);

// The PDU of a whole frame: function and data.
inline std::span<const std::uint8_t> pduOf(std::span<const std::uint8_t> bytes, const Parse& p) {
  return bytes.subspan(kHeaderSize, p.Size - kHeaderSize);
}

// The frame of an answer: the request's transaction and unit IDs, `pdu`
// behind them. REQUIRES: 1 to 253 bytes of PDU.
std::vector<std::uint8_t> answerFrame(std::uint16_t transaction, std::uint8_t unit, std::span<const std::uint8_t> pdu);

// The PDU of an exception answer to `function`.
std::vector<std::uint8_t> exceptionPdu(std::uint8_t function, std::uint8_t code);

}  // namespace mbap
