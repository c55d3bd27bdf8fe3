// Reading many registers per transaction, with a fallback that never loses a
// value: a block the drive refuses (an exception) is split in halves down to
// single registers, and a block that times out or comes back damaged is read
// again register by register. Every address ends with exactly the value or
// the error a read of that register alone would have given.
//
// What a drive refused is kept in the record for its model and slave ID, so
// that the next read goes straight to blocks that work.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

struct Config;

// Addresses this far apart or closer still share a block: reading a few
// registers the table does not want costs less than another transaction.
inline constexpr std::uint16_t kBlockGap = 4;

// Groups ascending, distinct addresses into blocks of at most `blockMax`
// registers each, first to last address, with gaps of at most kBlockGap.
std::vector<std::vector<std::uint16_t>> groupIntoBlocks(const std::vector<std::uint16_t>& addresses, int blockMax);

struct BlockReader {
  // Asked before every transaction; false stops the read.
  std::function<bool()> goOn;
  // Given each address's outcome in ascending order, with the ticket of the
  // read that brought it (see readOverturned); false stops the read.
  std::function<bool(std::uint16_t address, const Result<std::uint16_t>& value, std::uint64_t ticket)> take;
};

// The drive a block read asks: its slave ID, and its model, by which (with
// the ID) the blocks it refused are remembered.
struct ReadTarget {
  std::uint8_t SlaveId = 0;
  std::string Type;
};

// Reads the addresses (ascending, distinct) of `target` in blocks of at most
// `blockMax`. Returns false when goOn or take stopped it.
bool readInBlocks(Config& c, const ReadTarget& target, const std::vector<std::uint16_t>& addresses, int blockMax,
                  const BlockReader& reader);
