#include "gateway/mbap.h"

#include <algorithm>
#include <cassert>


namespace mbap {

namespace {

std::uint16_t word(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The length a function's request must have, judged from the bytes in so
// far: 0 when they do not tell yet, or the function has no counts the
// gateway knows (it is refused with exception 1 whatever its length).
std::uint16_t lengthOfFunction(std::span<const std::uint8_t> bytes) {
  switch (bytes[kHeaderSize]) {
    case mbap::kReadHoldingRegisters:
    case mbap::kReadInputRegisters:
    case mbap::kWriteSingleRegister:
      return 6;
    case kWriteMultipleRegisters:
      // The byte count is the 13th byte of the frame.
      return bytes.size() > 12 ? static_cast<std::uint16_t>(7 + bytes[12]) : 0;
    default:
      return 0;
  }
}

}  // namespace

Parse parseFrame(std::span<const std::uint8_t> bytes) {
  Parse p;
  const auto bad = [&p](Fault f) {
    p.What = Parse::Status::kBad;
    p.Bad = f;
    return p;
  };
  if (bytes.size() >= 2) p.Transaction = word(&bytes[0]);
  if (bytes.size() >= 4) {
    p.Protocol = word(&bytes[2]);
    if (p.Protocol != 0) return bad(Fault::kProtocol);
  }
  if (bytes.size() < kLengthCounted) return p;
  p.Length = word(&bytes[4]);
  if (p.Length < kMinLength || p.Length > kMaxLength) return bad(Fault::kLength);
  if (bytes.size() < kHeaderSize) return p;
  p.Unit = bytes[6];
  if (bytes.size() < kHeaderSize + 1) return p;
  p.Function = bytes[kHeaderSize];
  // A request of 16 shorter than its fixed fields has no byte count to
  // wait for.
  if (p.Function == kWriteMultipleRegisters && p.Length < 7) return bad(Fault::kCount);
  if (const std::uint16_t want = lengthOfFunction(bytes); want != 0 && want != p.Length) return bad(Fault::kCount);
  if (bytes.size() < kLengthCounted + p.Length) return p;
  p.What = Parse::Status::kFrame;
  p.Size = kLengthCounted + p.Length;
  return p;
}

std::vector<std::uint8_t> answerFrame(std::uint16_t transaction, std::uint8_t unit, std::span<const std::uint8_t> pdu) {
  assert(!pdu.empty() && pdu.size() < kMaxLength);
  const auto length = static_cast<std::uint16_t>(pdu.size() + 1);
  std::vector<std::uint8_t> out(kHeaderSize + pdu.size());
  out[0] = static_cast<std::uint8_t>(transaction >> 8);
  out[1] = static_cast<std::uint8_t>(transaction & 0xFF);
  // out[2], out[3]: protocol ID 0
  out[4] = static_cast<std::uint8_t>(length >> 8);
  out[5] = static_cast<std::uint8_t>(length & 0xFF);
  out[6] = unit;
  std::copy(pdu.begin(), pdu.end(), out.begin() + kHeaderSize);
  return out;
}

std::vector<std::uint8_t> exceptionPdu(std::uint8_t function, std::uint8_t code) {
  return {static_cast<std::uint8_t>(function | mbap::kExceptionFlag), code};
}

}  // namespace mbap
