/*
 * Reads a drive's registers in multi-register transactions. readInBlocks groups ascending
 * addresses with groupIntoBlocks and hands each block to Blocks::read, stopping at the first
 * false. A block the drive answers with an exception is recorded in the shared Config's
 * RefusedBlocks_ under "model/slaveId" and split in halves. A block that fails any other way is
 * read again one register at a time.
 */
#include "drive/block_read.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "config/config.h"
#include "drive/line.h"
#include "link/modbus_frame.h"

namespace {

using Range = std::pair<std::uint16_t, std::uint16_t>;  // first address, count

class Blocks {
 public:
  Blocks(Config& c, const ReadTarget& target, const BlockReader& reader)
      : c_(c), target_(target), reader_(reader), key_(target.Type + "/" + std::to_string(target.SlaveId)) {}

  // Reads one block; false when the read is to stop.
  bool read(const std::vector<std::uint16_t>& block) {
    if (block.size() == 1) return single(block[0]);
    // The range spans first to last address, gaps included. For the block {10, 12, 15} it is first
    // 10, count 6, and each wanted value is found at index a - 10.
    const Range range{block.front(), static_cast<std::uint16_t>(block.back() - block.front() + 1)};
    if (!refused(range)) {
      if (!reader_.goOn()) return false;
      std::uint64_t ticket = 0;
      Result<std::vector<std::uint16_t>> values = lineOf(c_).readBlock(target_.SlaveId, range.first, range.second, LinePriority::kTable, &ticket);
      if (values) {
        for (std::uint16_t a : block) {
          if (!reader_.take(a, (*values)[a - range.first], ticket)) return false;
        }
        return true;
      }
      if (!values.error().is(ErrorKind::kException)) {
        // A time-out or a damaged frame says nothing of the block itself:
        // its registers are read once more, one by one.
        for (std::uint16_t a : block) {
          if (!single(a)) return false;
        }
        return true;
      }
      // Remembered so that a later read of the same range on this model and ID skips the failing
      // request and goes straight to the halves.
      remember(range);
    }
    // Refused: one address the drive does not have costs a few halvings, not
    // the block.
    const auto middle = block.begin() + static_cast<std::ptrdiff_t>((block.size() + 1) / 2);
    return read(std::vector<std::uint16_t>(block.begin(), middle)) &&
           read(std::vector<std::uint16_t>(middle, block.end()));
  }

 private:
  bool single(std::uint16_t a) {
    if (!reader_.goOn()) return false;
    std::uint64_t ticket = 0;
    const Result<std::uint16_t> v = lineOf(c_).read(target_.SlaveId, a, LinePriority::kTable, &ticket);
    return reader_.take(a, v, ticket);
  }

  bool refused(const Range& r) {
    // RefusedBlocks_ lives in the shared Config, so it is read and written only under c_.Mu.
    std::lock_guard<std::mutex> lock(c_.Mu);
    const auto it = c_.RefusedBlocks_.find(key_);
    return it != c_.RefusedBlocks_.end() && it->second.count(r) != 0;
  }

  void remember(const Range& r) {
    std::lock_guard<std::mutex> lock(c_.Mu);
    c_.RefusedBlocks_[key_].insert(r);
  }

  Config& c_;
  const ReadTarget& target_;
  const BlockReader& reader_;
  const std::string key_;
};

}  // namespace

std::vector<std::vector<std::uint16_t>> groupIntoBlocks(const std::vector<std::uint16_t>& addresses, int blockMax) {
  // Clamping keeps a zero, negative or oversized blockMax to a block size that one Modbus read may
  // request.
  const int most = std::clamp(blockMax, 1, static_cast<int>(modbus::kMaxReadQuantity));
  std::vector<std::vector<std::uint16_t>> blocks;
  for (std::uint16_t a : addresses) {
    if (!blocks.empty()) {
      std::vector<std::uint16_t>& last = blocks.back();
      // Unsigned operands promote to int, so with ascending input the differences are never
      // negative. With most = 8 and a block starting at 10, address 17 joins it (span 8), but 18
      // starts a new block.
      if (a - last.back() <= kBlockGap && a - last.front() < most) {
        last.push_back(a);
        continue;
      }
    }
    blocks.push_back({a});
  }
  return blocks;
}

bool readInBlocks(Config& c, const ReadTarget& target, const std::vector<std::uint16_t>& addresses, int blockMax,
                  const BlockReader& reader) {
  Blocks blocks(c, target, reader);
  for (const std::vector<std::uint16_t>& block : groupIntoBlocks(addresses, blockMax)) {
    if (!blocks.read(block)) return false;
  }
  return true;
}
