// Modbus RTU frames of the transactions the program makes (reads of holding
// or input registers, writes of one register), kept apart from the serial
// I/O so that building and checking can be tested alone.
//
// Request, 8 bytes:     slave | function | address hi lo | quantity-or-value hi lo | crc lo hi
// Read reply, 5 + 2n:   slave | 3 or 4 | byte count (2n) | n values hi lo | crc lo hi
// Write reply, 8 bytes: slave | 6 | address hi lo | value hi lo | crc lo hi   (the request echoed)
// Exception, 5 bytes:   slave | function + 0x80 | exception code | crc lo hi
//
// All 16-bit fields travel high byte first; the CRC low byte comes first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace modbus {

inline constexpr std::uint8_t kReadHoldingRegisters = 3;
inline constexpr std::uint8_t kReadInputRegisters = 4;
inline constexpr std::uint8_t kWriteSingleRegister = 6;
inline constexpr std::uint8_t kExceptionFlag = 0x80;

inline constexpr std::size_t kRequestSize = 8;
inline constexpr std::size_t kReadReplySize = 7;  // of a read of one register
inline constexpr std::uint16_t kMaxReadQuantity = 125;  // the most registers one read may ask for
inline constexpr std::size_t kWriteReplySize = 8;
inline constexpr std::size_t kExceptionSize = 5;
inline constexpr std::size_t kMinReplySize = 4;  // slave, function, CRC

// CRC-16 of Modbus (polynomial 0xA001 reflected, initial value 0xFFFF).
std::uint16_t crc16(const std::uint8_t* data, std::size_t n);

using Request = std::array<std::uint8_t, kRequestSize>;
// `function` is kReadHoldingRegisters or kReadInputRegisters.
Request readRequest(std::uint8_t slave, std::uint16_t address, std::uint16_t quantity = 1,
                    std::uint8_t function = kReadHoldingRegisters);
Request writeRequest(std::uint8_t slave, std::uint16_t address, std::uint16_t value);

// True for a request that reads registers (function 3 or 4).
inline bool isRead(const Request& request) {
  return request[1] == kReadHoldingRegisters || request[1] == kReadInputRegisters;
}

// How long the whole reply is, once its first two bytes are known.
std::size_t replyLength(const Request& request, std::uint8_t replyFunction);

// Checks length, slave address and CRC of a reply to the request. An
// exception reply's error is of kind kException and carries its code.
Error verifyReply(const Request& request, const std::vector<std::uint8_t>& reply);

// The value bytes of a verified reply to a read request: two per register
// asked for, high byte first.
Result<std::vector<std::uint8_t>> decodeReadReply(const Request& request, const std::vector<std::uint8_t>& reply);

// Outcome of a verified reply to a write request: the echoed value bytes, or
// an error; OtherValue tells a well-formed echo of another value apart.
struct WriteReply {
  std::vector<std::uint8_t> Value;
  Error Err;
  bool OtherValue = false;
};
WriteReply decodeWriteReply(const Request& request, const std::vector<std::uint8_t>& reply);

// The name of an exception code ("illegal data address", ... "unknown").
std::string exceptionName(std::uint8_t code);

}  // namespace modbus
