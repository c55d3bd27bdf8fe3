/*
 * Builds the 8-byte RTU requests and checks and unpacks the replies to them. frame packs two
 * big-endian words after slave and function and appends the table-driven CRC. On the way back,
 * replyLength tells from the first two bytes how many to read, and verifyReply checks length,
 * slave and CRC. decodeReadReply or decodeWriteReply then expect a verified reply and turn a
 * changed function code into an exception error.
 */
#include "link/modbus_frame.h"

namespace modbus {

namespace {

// Each entry is the CRC step for one byte value: eight shifts, folding in the polynomial whenever
// the bit shifted out is set. Being constexpr, kCrcTable is filled at compile time.
constexpr std::array<std::uint16_t, 256> makeCrcTable() {
  std::array<std::uint16_t, 256> t{};
  for (std::uint16_t i = 0; i < 256; ++i) {
    std::uint16_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : static_cast<std::uint16_t>(c >> 1);
    t[i] = c;
  }
  return t;
}

constexpr std::array<std::uint16_t, 256> kCrcTable = makeCrcTable();

Request frame(std::uint8_t slave, std::uint8_t function, std::uint16_t a, std::uint16_t b) {
  Request r{slave,
            function,
            static_cast<std::uint8_t>(a >> 8),
            static_cast<std::uint8_t>(a & 0xFF),
            static_cast<std::uint8_t>(b >> 8),
            static_cast<std::uint8_t>(b & 0xFF),
            0,
            0};
  // The CRC covers the six bytes before it and goes out low byte first, unlike the two words.
  const std::uint16_t crc = crc16(r.data(), 6);
  r[6] = static_cast<std::uint8_t>(crc & 0xFF);
  r[7] = static_cast<std::uint8_t>(crc >> 8);
  return r;
}

// High byte first: bytes 0x01 0x2C read as 300.
std::uint16_t word(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::string num(unsigned v) { return std::to_string(v); }

// The function-level part of the reply: everything between slave address and CRC.
std::vector<std::uint8_t> data(const std::vector<std::uint8_t>& reply) {
  // Needs at least the four framing bytes, which verifyReply checks; a four-byte reply gives an
  // empty vector.
  return std::vector<std::uint8_t>(reply.begin() + 2, reply.end() - 2);
}

// A reply whose function code is not the request's is an exception; its first
// data byte is the exception code.
Error functionError(const std::vector<std::uint8_t>& reply) {
  const std::vector<std::uint8_t> d = data(reply);
  const std::uint8_t code = d.empty() ? 0 : d[0];
  return Error(ErrorKind::kException,
               "modbus: exception '" + num(code) + "' (" + exceptionName(code) + "), function '" + num(reply[1]) + "'",
               code);
}

}  // namespace

std::uint16_t crc16(const std::uint8_t* data, std::size_t n) {
  std::uint16_t crc = 0xFFFF;
  // One lookup per byte: the low byte of the running CRC xor the data byte picks the entry, which
  // is xored into the CRC shifted down by eight. With n of 0 the initial 0xFFFF comes back.
  for (std::size_t i = 0; i < n; ++i) crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ data[i]) & 0xFF]);
  return crc;
}

Request readRequest(std::uint8_t slave, std::uint16_t address, std::uint16_t quantity, std::uint8_t function) {
  return frame(slave, function, address, quantity);
}

Request writeRequest(std::uint8_t slave, std::uint16_t address, std::uint16_t value) {
  return frame(slave, kWriteSingleRegister, address, value);
}

std::size_t replyLength(const Request& request, std::uint8_t replyFunction) {
  if (replyFunction == request[1]) {
    if (!isRead(request)) return kWriteReplySize;
    // A read of 2 registers: slave, function, byte count, 4 value bytes and 2 CRC bytes make 5 + 4
    // = 9.
    return 5 + 2 * std::size_t{word(&request[4])};
  }
  if (replyFunction == (request[1] | kExceptionFlag)) return kExceptionSize;
  return kMinReplySize;  // a function we did not ask for: take the shortest frame
}

Error verifyReply(const Request& request, const std::vector<std::uint8_t>& reply) {
  // In this order, a reply too short for a CRC is never indexed, and the CRC is computed only for
  // a frame from the right slave.
  if (reply.size() < kMinReplySize) {
    return Error("modbus: response length '" + num(static_cast<unsigned>(reply.size())) + "' does not meet minimum '" +
                 num(kMinReplySize) + "'");
  }
  if (reply[0] != request[0]) {
    return Error("modbus: response slave id '" + num(reply[0]) + "' does not match request '" + num(request[0]) + "'");
  }
  const std::size_t n = reply.size();
  const std::uint16_t computed = crc16(reply.data(), n - 2);
  // Taken low byte first, the way frame sends it.
  const std::uint16_t received = static_cast<std::uint16_t>(reply[n - 1] << 8 | reply[n - 2]);
  if (computed != received) {
    return Error("modbus: response crc '" + num(received) + "' does not match expected '" + num(computed) + "'");
  }
  return Error();
}

Result<std::vector<std::uint8_t>> decodeReadReply(const Request& request, const std::vector<std::uint8_t>& reply) {
  if (reply[1] != request[1]) return functionError(reply);
  const std::vector<std::uint8_t> d = data(reply);
  if (d.empty()) return Error("modbus: response data is empty");
  const unsigned count = d[0];
  const unsigned length = static_cast<unsigned>(d.size() - 1);
  if (count != length) {
    return Error("modbus: response data size '" + num(length) + "' does not match count '" + num(count) + "'");
  }
  // A reply without two value bytes for each register asked for carries no
  // value for some of them.
  const unsigned want = 2 * unsigned{word(&request[4])};
  if (length < want) return Error("modbus: response data size '" + num(length) + "' does not match count '" + num(want) + "'");
  // Bytes past two per register asked for are left out: asking for 2 registers keeps d[1] to d[4].
  return std::vector<std::uint8_t>(d.begin() + 1, d.begin() + 1 + want);
}

WriteReply decodeWriteReply(const Request& request, const std::vector<std::uint8_t>& reply) {
  WriteReply r;
  if (reply[1] != request[1]) {
    r.Err = functionError(reply);
    return r;
  }
  const std::vector<std::uint8_t> d = data(reply);
  if (d.empty()) {
    r.Err = Error("modbus: response data is empty");
    return r;
  }
  // An echo holds address and value, two bytes each.
  if (d.size() != 4) {
    r.Err = Error("modbus: response data size '" + num(static_cast<unsigned>(d.size())) + "' does not match expected '4'");
    return r;
  }
  const std::uint16_t address = word(&d[0]);
  const std::uint16_t sentAddress = word(&request[2]);
  if (address != sentAddress) {
    r.Err = Error("modbus: response address '" + num(address) + "' does not match request '" + num(sentAddress) + "'");
    return r;
  }
  // Set before the value check, so an echo of another value still returns what the drive holds,
  // with OtherValue telling it apart from a broken echo.
  r.Value = {d[2], d[3]};
  const std::uint16_t value = word(&d[2]);
  const std::uint16_t sentValue = word(&request[4]);
  if (value != sentValue) {
    r.Err = Error("modbus: response value '" + num(value) + "' does not match request '" + num(sentValue) + "'");
    r.OtherValue = true;
  }
  return r;
}

std::string exceptionName(std::uint8_t code) {
  switch (code) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "server device failure";
    case 5: return "acknowledge";
    case 6: return "server device busy";
    case 8: return "memory parity error";
    case 10: return "gateway path unavailable";
    case 11: return "gateway target device failed to respond";
    // Codes 7 and 9 and any above 11 land here.
    default: return "unknown";
  }
}

}  // namespace modbus
