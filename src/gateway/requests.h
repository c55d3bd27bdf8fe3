// What the gateway does with one request: its PDU checked, carried to the
// drive its unit ID names as one transaction of the line (a write through
// the one write path), and the PDU of the answer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "drive/write_path.h"

struct Config;

// Exception codes the gateway answers with itself, beside those the drives
// send, which are passed on as they came.
inline constexpr std::uint8_t kIllegalFunction = 1;
inline constexpr std::uint8_t kIllegalDataAddress = 2;
inline constexpr std::uint8_t kIllegalDataValue = 3;
inline constexpr std::uint8_t kServerDeviceFailure = 4;
inline constexpr std::uint8_t kServerDeviceBusy = 6;
inline constexpr std::uint8_t kPathUnavailable = 0x0A;
inline constexpr std::uint8_t kTargetFailedToRespond = 0x0B;

struct CarryRules {
  bool Writes = false;  // functions 6 and 16 reach the drives
  WriteOrigin Origin;   // who writes, for the write path and the audit trail
};

struct Carried {
  std::vector<std::uint8_t> Pdu;  // the answer's PDU
  std::uint8_t Exception = 0;     // its exception code; 0 for an answer
};

// Answers the request PDU `pdu` (function and data, of the length the frame
// check let through) for the drive of slave ID `unit`: functions 3 and 4
// read 1 to 125 registers, 6 and 16 write through the write path (with
// rules.Writes). Other functions, and writes while they are off, get
// exception 1; a quantity out of range or a byte count other than twice
// it, 3; registers past 65535, 2; a unit ID no drive of the line has, 0x0A.
// A drive that does not answer gets 0x0B; one that refuses, its own
// exception code. Must be called with neither lock held.
Carried carryRequest(Config& c, std::uint8_t unit, std::span<const std::uint8_t> pdu, const CarryRules& rules);

// The exception code that tells a Modbus client what became of a
// transaction or a write that failed with `err`.
std::uint8_t exceptionFor(const Error& err);
