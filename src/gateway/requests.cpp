#include "gateway/requests.h"

#include <memory>

#include "drive/line.h"
#include "drive/station.h"
#include "gateway/mbap.h"

namespace {

// The most registers one request of function 16 may write.
constexpr std::uint16_t kMaxWriteQuantity = 123;

std::uint16_t word(std::span<const std::uint8_t> pdu, std::size_t at) {
  return static_cast<std::uint16_t>(pdu[at] << 8 | pdu[at + 1]);
}

void putWord(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

Carried refused(std::uint8_t function, std::uint8_t code) { return {mbap::exceptionPdu(function, code), code}; }

// Registers `address` to `address + quantity - 1` all lie within the 65536
// a drive can have.
bool fits(std::uint16_t address, std::uint16_t quantity) { return std::uint32_t{address} + quantity <= 0x10000; }

std::shared_ptr<Drive> driveAt(Config& c, std::uint8_t unit) {
  for (const std::shared_ptr<Drive>& d : stationOf(c).drives()) {
    if (d->slaveId() == unit) return d;
  }
  return nullptr;
}

Carried read(Config& c, std::uint8_t unit, std::uint8_t function, std::span<const std::uint8_t> pdu) {
  const std::uint16_t address = word(pdu, 1), quantity = word(pdu, 3);
  if (quantity < 1 || quantity > mbap::kMaxReadQuantity) return refused(function, kIllegalDataValue);
  if (!fits(address, quantity)) return refused(function, kIllegalDataAddress);
  Line& line = lineOf(c);
  Result<std::vector<std::uint16_t>> values =
      function == mbap::kReadInputRegisters ? line.readInputs(unit, address, quantity, LinePriority::kInteractive)
                                              : line.readBlock(unit, address, quantity, LinePriority::kInteractive);
  if (!values) return refused(function, exceptionFor(values.error()));
  Carried out;
  out.Pdu = {function, static_cast<std::uint8_t>(2 * quantity)};
  for (std::uint16_t v : *values) putWord(out.Pdu, v);
  return out;
}

Carried writeOne(Config& c, Drive& d, std::span<const std::uint8_t> pdu, const WriteOrigin& origin) {
  const std::uint16_t address = word(pdu, 1), value = word(pdu, 3);
  std::vector<std::uint8_t> stored;
  if (Error err = writeRegChecked(c, address, value, origin, &stored, nullptr, &d)) {
    return refused(mbap::kWriteSingleRegister, exceptionFor(err));
  }
  // What the drive reports as stored: a register outside the table may
  // hold another value than the one sent, and the client is told so.
  Carried out;
  out.Pdu = {mbap::kWriteSingleRegister};
  putWord(out.Pdu, address);
  out.Pdu.insert(out.Pdu.end(), stored.begin(), stored.end());
  if (stored.size() != 2) putWord(out.Pdu, value);
  return out;
}

// Register by register in order, each a write of its own through the write
// path: the first that fails ends the request with its exception, and
// those before it stay written (and recorded), as the audit trail shows.
Carried writeMany(Config& c, Drive& d, std::span<const std::uint8_t> pdu, const WriteOrigin& origin) {
  const std::uint16_t address = word(pdu, 1), quantity = word(pdu, 3);
  const std::uint8_t bytes = pdu[5];
  if (quantity < 1 || quantity > kMaxWriteQuantity || bytes != 2 * quantity) {
    return refused(mbap::kWriteMultipleRegisters, kIllegalDataValue);
  }
  if (!fits(address, quantity)) return refused(mbap::kWriteMultipleRegisters, kIllegalDataAddress);
  for (std::uint16_t i = 0; i < quantity; ++i) {
    const auto reg = static_cast<std::uint16_t>(address + i);
    if (Error err = writeRegChecked(c, reg, word(pdu, 6 + 2 * std::size_t{i}), origin, nullptr, nullptr, &d)) {
      return refused(mbap::kWriteMultipleRegisters, exceptionFor(err));
    }
  }
  Carried out;
  out.Pdu = {mbap::kWriteMultipleRegisters};
  putWord(out.Pdu, address);
  putWord(out.Pdu, quantity);
  return out;
}

}  // namespace

std::uint8_t exceptionFor(const Error& err) {
  switch (err.kind()) {
    case ErrorKind::kException:
      // The drive's refusal, as it came.
      return err.exceptionCode() != 0 ? static_cast<std::uint8_t>(err.exceptionCode()) : kServerDeviceFailure;
    case ErrorKind::kTimeout:
    case ErrorKind::kBadReply:
      return kTargetFailedToRespond;
    case ErrorKind::kNotConnected:
    case ErrorKind::kIo:
      // No line to carry the request on: the port is closed or gone.
      return kPathUnavailable;
    case ErrorKind::kLineTaken:
      // A bus scan holds the line for a while: ask again later.
      return kServerDeviceBusy;
    case ErrorKind::kOutOfRange:
      return kIllegalDataValue;
    case ErrorKind::kReadOnly:
    case ErrorKind::kNotKept:
    case ErrorKind::kNotFound:
    case ErrorKind::kOther:
      return kServerDeviceFailure;
  }
  return kServerDeviceFailure;
}

Carried carryRequest(Config& c, std::uint8_t unit, std::span<const std::uint8_t> pdu, const CarryRules& rules) {
  const std::uint8_t function = pdu[0];
  const bool isRead = function == mbap::kReadHoldingRegisters || function == mbap::kReadInputRegisters;
  const bool isWrite = function == mbap::kWriteSingleRegister || function == mbap::kWriteMultipleRegisters;
  if (!isRead && !(isWrite && rules.Writes)) return refused(function, kIllegalFunction);
  const std::shared_ptr<Drive> d = driveAt(c, unit);
  if (!d) return refused(function, kPathUnavailable);
  if (isRead) return read(c, unit, function, pdu);
  if (function == mbap::kWriteSingleRegister) return writeOne(c, *d, pdu, rules.Origin);
  return writeMany(c, *d, pdu, rules.Origin);
}
