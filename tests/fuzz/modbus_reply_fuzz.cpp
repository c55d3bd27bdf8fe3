// Replies of an inverter to the two requests the master sends. Byte 0 picks
// the request and whether the target puts a correct CRC on the reply (so
// that the checks behind the CRC are reached); bytes 1 to 5 are the slave,
// address and value; the rest is the reply.
#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "link/modbus_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const bool write = (data[0] & 1) != 0;
  const bool sealed = (data[0] & 2) != 0;
  const std::uint16_t address = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
  const std::uint16_t value = static_cast<std::uint16_t>(data[4] << 8 | data[5]);
  const modbus::Request request =
      write ? modbus::writeRequest(data[1], address, value) : modbus::readRequest(data[1], address);
  std::vector<std::uint8_t> reply(data + 6, data + size);
  if (sealed) {
    const std::uint16_t crc = modbus::crc16(reply.data(), reply.size());
    reply.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    reply.push_back(static_cast<std::uint8_t>(crc >> 8));
  }
  if (reply.size() >= 2) {
    const std::size_t length = modbus::replyLength(request, reply[1]);
    if (length < modbus::kMinReplySize) std::abort();
  }
  if (modbus::verifyReply(request, reply)) return 0;
  if (write) {
    const modbus::WriteReply w = modbus::decodeWriteReply(request, reply);
    if (!w.Err && w.Value.size() != 2) std::abort();
  } else {
    const auto r = modbus::decodeReadReply(request, reply);
    if (r && r->size() != 2) std::abort();
  }
  return 0;
}
