// Bytes a Modbus TCP client sends the gateway, read frame after frame as the
// gateway reads its stream: every frame taken lies within the bytes, has
// the size its header says and the fields its function needs, and its PDU
// framed again by the gateway's own writer reads back alike.
#include <cstdlib>

#include "gateway/mbap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> rest(data, size);
  while (!rest.empty()) {
    const mbap::Parse p = mbap::parseFrame(rest);
    if (p.What != mbap::Parse::Status::kFrame) {
      if (p.Size != 0) std::abort();
      return 0;
    }
    if (p.Size > rest.size() || p.Size != mbap::kLengthCounted + p.Length || p.Size < mbap::kHeaderSize + 1 ||
        p.Size > mbap::kMaxFrame) {
      std::abort();
    }
    const std::span<const std::uint8_t> pdu = mbap::pduOf(rest, p);
    if (pdu.empty() || pdu[0] != p.Function) std::abort();
    if ((p.Function == 3 || p.Function == 4 || p.Function == 6) && pdu.size() != 5) std::abort();
    if (p.Function == mbap::kWriteMultipleRegisters && pdu.size() != 6u + pdu[5]) std::abort();
    // The same PDU framed by the gateway's own writer reads back alike.
    const std::vector<std::uint8_t> again = mbap::answerFrame(p.Transaction, p.Unit, pdu);
    const mbap::Parse back = mbap::parseFrame(again);
    if (back.What != mbap::Parse::Status::kFrame || back.Transaction != p.Transaction || back.Unit != p.Unit ||
        back.Size != again.size()) {
      std::abort();
    }
    rest = rest.subspan(p.Size);
  }
  return 0;
}
