/*
 * Tests the Modbus TCP (MBAP) framing. parseFrame sorts a received buffer into one of three
 * results: a whole frame, a frame still arriving, or a frame already refused with a fault kind.
 * pduOf cuts the PDU out of a whole frame. answerFrame builds the reply header around a PDU, and
 * its output is fed back through parseFrame to show that the two agree.
 */
#include "gateway/mbap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace mbap;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A frame: transaction 0x1234, the protocol and length given, unit 7, then `pdu`.
Bytes frame(Bytes pdu, std::uint16_t protocol = 0, int length = -1) {
  // The MBAP length counts the unit byte plus the PDU, so by default it is pdu.size() + 1: the
  // 5-byte read PDU gives 6 and a 12-byte frame. A non-negative length overrides it, to forge a
  // header that disagrees with the body.
  const auto n = static_cast<std::uint16_t>(length < 0 ? pdu.size() + 1 : length);
  // The 7-byte header goes in front, with each 16-bit field high byte first.
  pdu.insert(pdu.begin(), {0x12, 0x34, static_cast<std::uint8_t>(protocol >> 8),
                           static_cast<std::uint8_t>(protocol & 0xFF), static_cast<std::uint8_t>(n >> 8),
                           static_cast<std::uint8_t>(n & 0xFF), 7});
  return pdu;
}

// Keeps the first n bytes, as if only that much had arrived yet.
Bytes cut(Bytes f, std::size_t n) {
  f.resize(n);
  return f;
}

}  // namespace

TEST(MbapTest, FramesAreTakenWholeOrRefusedAsSoonAsTheirHeaderShowsThemWrong) {
  using S = Parse::Status;
  // Function 3 at address 10 for 2 registers: 7 header bytes plus 5 PDU bytes make 12.
  const Bytes read = frame({3, 0, 10, 0, 2});
  // Function 16 writing 2 registers from 9, with byte count 4 and values 1 and 2: a 10-byte PDU,
  // 17 bytes in all.
  const Bytes write16 = frame({16, 0, 9, 0, 2, 4, 0, 1, 0, 2});
  struct Case {
    std::string name;
    Bytes bytes;
    S what;
    Fault bad;
    std::size_t size;  // of a whole frame
  };
  // A frame is refused as soon as its bytes prove it wrong, even when cut short. A header length
  // of 255 is refused after 6 bytes, while 254 is taken, giving 6 + 254 = 260. A function 3 or 6
  // PDU of other than 5 bytes is refused, and a function 16 byte count must match the length.
  const Case cases[] = {
      {"read", read, S::kFrame, Fault::kNone, 12},
      {"input read", frame({4, 0, 10, 0, 2}), S::kFrame, Fault::kNone, 12},
      {"write", frame({6, 0, 9, 0, 200}), S::kFrame, Fault::kNone, 12},
      {"write of two", write16, S::kFrame, Fault::kNone, 17},
      {"another function, any length", frame({43, 14, 1, 0}), S::kFrame, Fault::kNone, 11},
      {"a function alone", frame({8}), S::kFrame, Fault::kNone, 8},
      {"the next frame's bytes after it", [&] { Bytes b = read; b.insert(b.end(), read.begin(), read.begin() + 3); return b; }(),
       S::kFrame, Fault::kNone, 12},
      {"nothing", {}, S::kIncomplete, Fault::kNone, 0},
      {"half a header", cut(read, 3), S::kIncomplete, Fault::kNone, 0},
      {"header alone", cut(read, 7), S::kIncomplete, Fault::kNone, 0},
      {"one byte short", cut(read, 11), S::kIncomplete, Fault::kNone, 0},
      {"16 before its byte count", cut(write16, 12), S::kIncomplete, Fault::kNone, 0},
      {"16 one byte short", cut(write16, 16), S::kIncomplete, Fault::kNone, 0},
      {"protocol 1", frame({3, 0, 10, 0, 2}, 1), S::kBad, Fault::kProtocol, 0},
      {"protocol told by four bytes", cut(frame({3, 0, 10, 0, 2}, 0x0100), 4), S::kBad, Fault::kProtocol, 0},
      {"length 0", frame({}, 0, 0), S::kBad, Fault::kLength, 0},
      {"length 1", frame({}, 0, 1), S::kBad, Fault::kLength, 0},
      {"length 255", cut(frame({3, 0, 10, 0, 2}, 0, 255), 6), S::kBad, Fault::kLength, 0},
      {"length 65535", cut(frame({3}, 0, 0xFFFF), 6), S::kBad, Fault::kLength, 0},
      {"length 254 of another function", frame(Bytes(253, 43)), S::kFrame, Fault::kNone, 260},
      {"read one byte long", frame({3, 0, 10, 0, 2, 0}), S::kBad, Fault::kCount, 0},
      {"read one byte short", frame({3, 0, 10, 0}), S::kBad, Fault::kCount, 0},
      {"read told long by its header", cut(frame({3, 0, 10, 0, 2}, 0, 200), 8), S::kBad, Fault::kCount, 0},
      {"write long", frame({6, 0, 9, 0, 200, 0, 0}), S::kBad, Fault::kCount, 0},
      {"16 without its fields", frame({16, 0, 9, 0}), S::kBad, Fault::kCount, 0},
      {"16 with a byte count past its length", frame({16, 0, 9, 0, 2, 6, 0, 1, 0, 2}), S::kBad, Fault::kCount, 0},
      {"16 with a byte count short of its length", frame({16, 0, 9, 0, 2, 2, 0, 1, 0, 2}), S::kBad, Fault::kCount, 0},
      // The byte count disagrees with the quantity but not with the length:
      // the frame is whole, and the request is refused with exception 3.
      {"16 with a byte count other than twice its quantity", frame({16, 0, 9, 0, 3, 4, 0, 1, 0, 2}), S::kFrame,
       Fault::kNone, 17},
  };
  for (const Case& c : cases) {
    const Parse p = parseFrame(c.bytes);
    EXPECT_EQ(p.What, c.what) << c.name;
    EXPECT_EQ(p.Bad, c.bad) << c.name;
    EXPECT_EQ(p.Size, c.size) << c.name;
    // Transaction, unit and PDU are checked only for whole frames. When the next frame's bytes
    // trail behind, pduOf still ends at Size.
    if (p.What == S::kFrame) {
      EXPECT_EQ(p.Transaction, 0x1234) << c.name;
      EXPECT_EQ(p.Unit, 7) << c.name;
      const auto pdu = pduOf(c.bytes, p);
      EXPECT_EQ(Bytes(pdu.begin(), pdu.end()), Bytes(c.bytes.begin() + 7, c.bytes.begin() + c.size)) << c.name;
    }
  }
}

TEST(MbapTest, AnswersRepeatTheTransactionAndUnit) {
  // The length field is the PDU size plus one for the unit: 4 PDU bytes give 5.
  EXPECT_EQ(answerFrame(0xBEEF, 7, Bytes{3, 2, 0x12, 0x34}), (Bytes{0xBE, 0xEF, 0, 0, 0, 5, 7, 3, 2, 0x12, 0x34}));
  // An exception PDU sets the function's top bit, so 16 becomes 0x90, followed by the code; the
  // length is therefore 3.
  EXPECT_EQ(answerFrame(1, 2, exceptionPdu(16, 0x0B)), (Bytes{0, 1, 0, 0, 0, 3, 2, 0x90, 0x0B}));
  // An answer reads back as a frame of its own.
  const Bytes a = answerFrame(9, 1, exceptionPdu(3, 2));
  const Parse p = parseFrame(a);
  EXPECT_EQ(p.What, Parse::Status::kFrame);
  EXPECT_EQ(p.Size, a.size());
}
