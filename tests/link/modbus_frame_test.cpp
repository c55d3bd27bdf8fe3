/*
 * Tests Modbus RTU framing: crc16 and the request builders, and the reply length expected for a
 * request given the function byte received. It also tests verifyReply followed by decodeReadReply
 * or decodeWriteReply, which turn a reply into register bytes or an error whose text is checked
 * exactly. A table pins the name given to each exception code.
 */
#include "link/modbus_frame.h"

#include <gtest/gtest.h>

using namespace modbus;

namespace {

std::vector<std::uint8_t> withCrc(std::vector<std::uint8_t> f) {
  // The CRC goes on low byte first, the order RTU frames carry it in.
  const std::uint16_t crc = crc16(f.data(), f.size());
  f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  return f;
}

}  // namespace

TEST(ModbusFrameTest, CrcMatchesPublishedVectors) {
  const std::string check = "123456789";
  // The nine ASCII digits are the usual CRC check input.
  EXPECT_EQ(crc16(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0x4B37);
  // Read one holding register at 0 from slave 1: 01 03 00 00 00 01 84 0A.
  EXPECT_EQ(readRequest(1, 0), (Request{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));
  // Write 3 to register 1 of slave 17: 11 06 00 01 00 03 9A 9B.
  EXPECT_EQ(writeRequest(0x11, 1, 3), (Request{0x11, 0x06, 0x00, 0x01, 0x00, 0x03, 0x9A, 0x9B}));
  EXPECT_EQ(readRequest(1, 0x8001)[2], 0x80);  // the address goes out as it is, top bit included
}

TEST(ModbusFrameTest, ReplyLengthFollowsTheFunctionCode) {
  // A read of one register answers with slave, function, byte count, 2 data bytes and CRC, 7 bytes
  // in all; a write echoes address and value, 8 bytes.
  EXPECT_EQ(replyLength(readRequest(1, 5), 3), 7u);
  EXPECT_EQ(replyLength(writeRequest(1, 5, 1), 6), 8u);
  // An exception function, the request's function with the top bit set, means slave, function,
  // code and CRC: 5 bytes.
  EXPECT_EQ(replyLength(readRequest(1, 5), 0x83), 5u);
  EXPECT_EQ(replyLength(writeRequest(1, 5, 1), 0x86), 5u);
  // A function byte that is neither the request's nor its exception gives 4, the minimum that the
  // reply table's short-reply message names.
  EXPECT_EQ(replyLength(readRequest(1, 5), 0x10), 4u);
  // Three input registers: 3 + 6 data + 2 CRC = 11.
  EXPECT_EQ(replyLength(readRequest(1, 5, 3, kReadInputRegisters), 4), 11u);
  EXPECT_EQ(replyLength(readRequest(1, 5, 3, kReadInputRegisters), 0x84), 5u);
}

TEST(ModbusFrameTest, VerifyAndDecodeReplies) {
  const Request read = readRequest(1, 100);
  const Request write = writeRequest(1, 100, 0x1234);
  const Request input = readRequest(1, 100, 2, kReadInputRegisters);
  struct Case {
    std::string name;
    Request request;
    std::vector<std::uint8_t> reply;
    std::string error;  // empty: fine
    std::vector<std::uint8_t> value;
  };
  // verifyReply refuses short replies, another slave, a wrong CRC and exceptions. A function byte
  // matching nothing is reported as exception 0, unknown. A write echo whose value differs still
  // returns the value it carried.
  const Case cases[] = {
      {"read", read, withCrc({1, 3, 2, 0x04, 0xD2}), "", {0x04, 0xD2}},
      {"too short", read, {1, 3, 0}, "modbus: response length '3' does not meet minimum '4'", {}},
      {"other slave", read, withCrc({2, 3, 2, 0, 1}), "modbus: response slave id '2' does not match request '1'", {}},
      {"bad crc", read, {1, 3, 2, 0, 1, 0x00, 0x00}, "modbus: response crc '0' does not match expected '33913'", {}},
      {"exception", read, withCrc({1, 0x83, 2}), "modbus: exception '2' (illegal data address), function '131'", {}},
      {"write exception", write, withCrc({1, 0x86, 4}), "modbus: exception '4' (server device failure), function '134'", {}},
      {"other function", read, withCrc({1, 0x10}), "modbus: exception '0' (unknown), function '16'", {}},
      {"no data", read, withCrc({1, 3}), "modbus: response data is empty", {}},
      {"count", read, withCrc({1, 3, 3, 0, 1}), "modbus: response data size '2' does not match count '3'", {}},
      {"input", input, withCrc({1, 4, 4, 0, 1, 0, 2}), "", {0, 1, 0, 2}},
      {"input exception", input, withCrc({1, 0x84, 2}), "modbus: exception '2' (illegal data address), function '132'", {}},
      {"write", write, withCrc({1, 6, 0, 100, 0x12, 0x34}), "", {0x12, 0x34}},
      {"write size", write, withCrc({1, 6, 0, 100, 0x12}), "modbus: response data size '3' does not match expected '4'", {}},
      {"write address", write, withCrc({1, 6, 0, 101, 0x12, 0x34}),
       "modbus: response address '101' does not match request '100'", {}},
      {"write value", write, withCrc({1, 6, 0, 100, 0x00, 0x07}),
       "modbus: response value '7' does not match request '4660'", {0x00, 0x07}},
  };
  for (const Case& c : cases) {
    Error err = verifyReply(c.request, c.reply);
    std::vector<std::uint8_t> value;
    // Decoding runs only after verification passes, picked by the request's kind.
    if (!err && isRead(c.request)) {
      Result<std::vector<std::uint8_t>> r = decodeReadReply(c.request, c.reply);
      err = r.error();
      if (r) value = *r;
    } else if (!err) {
      const WriteReply w = decodeWriteReply(c.request, c.reply);
      err = w.Err;
      value = w.Value;
      // OtherValue flags only the echo whose value differs from the one written.
      EXPECT_EQ(w.OtherValue, c.name == "write value") << c.name;
    }
    EXPECT_EQ(err.text(), c.error) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
    // A refusal carries its code, to be passed on as it came.
    if (err.is(ErrorKind::kException) && c.reply.size() > 4) {
      EXPECT_EQ(err.exceptionCode(), c.reply[2]) << c.name;
    }
  }
}

TEST(ModbusFrameTest, ExceptionNames) {
  // Codes with no name, here 7, 9 and 255, give unknown.
  const std::pair<int, std::string> names[] = {
      {1, "illegal function"},       {2, "illegal data address"},  {3, "illegal data value"},
      {4, "server device failure"},  {5, "acknowledge"},           {6, "server device busy"},
      {7, "unknown"},                {8, "memory parity error"},   {9, "unknown"},
      {10, "gateway path unavailable"}, {11, "gateway target device failed to respond"}, {255, "unknown"},
  };
  for (const auto& [code, name] : names) EXPECT_EQ(exceptionName(static_cast<std::uint8_t>(code)), name) << code;
}
