// Table reads in blocks against the simulator: the same values and the same
// per-row errors as one register at a time, whatever the drive refuses.
#include "drive/block_read.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "drive/connection.h"
#include "drive/model_select.h"
#include "drive/registers.h"
#include "drive/snapshots.h"
#include "drive/state_reads.h"
#include "drive/table.h"
#include "support/drive_record.h"
#include "support/log_capture.h"
#include "support/simulator.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(BlockGroupingTest, ContiguousOrNearlySoUpToTheMost) {
  const struct {
    std::vector<std::uint16_t> addresses;
    int most;
    std::vector<std::vector<std::uint16_t>> want;
  } cases[] = {
      {{0, 1, 2, 3}, 32, {{0, 1, 2, 3}}},
      {{0, 1, 2, 3}, 2, {{0, 1}, {2, 3}}},
      {{0, 4, 9}, 32, {{0, 4}, {9}}},  // a gap of four registers is read through, five is not
      {{0, 1, 2}, 1, {{0}, {1}, {2}}},
      {{10, 20, 21}, 0, {{10}, {20}, {21}}},  // held to at least one
      {{0, 1, 130}, 500, {{0, 1}, {130}}},
      {{}, 32, {}},
  };
  for (const auto& tc : cases) EXPECT_EQ(groupIntoBlocks(tc.addresses, tc.most), tc.want) << tc.most;
  std::vector<std::uint16_t> many(300);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint16_t>(i);
  for (const auto& b : groupIntoBlocks(many, 200)) EXPECT_LE(b.back() - b.front() + 1, 125);  // the protocol's most
}

class BlockReadTest : public testing::Test {
 protected:
  void start(std::vector<std::string> simArgs, const std::string& model = "H700") {
    simArgs.insert(simArgs.end(), {"--model", model});
    sim_ = std::make_unique<Simulator>(simArgs);
    ASSERT_FALSE(sim_->device().empty());
    ASSERT_FALSE(layDriveRecord(c_, model, sim_->device(), 50ms));
    c_.Mb.MaxErrors = 100;
    c_.Snapshots = std::make_shared<SnapshotStore>(dir_.file("torvenix.db"), 10);
    ASSERT_FALSE(connectInverter(c_));
  }
  // Reads the table and gives back what each row got.
  std::vector<SnapshotRow> readAll(bool blocks) {
    c_.Mb.BlockReads = blocks;
    EXPECT_FALSE(readParams(c_));
    Result<std::vector<SnapshotInfo>> list = c_.Snapshots->list();
    return c_.Snapshots->load(list->front().Id)->Rows;
  }
  std::uint16_t address(const std::string& code) {
    std::lock_guard<std::mutex> lock(c_.Mu);
    return getParamByCode(c_, code)->Address;
  }

  TempDir dir_;
  LogCapture log_;
  Config c_;
  std::unique_ptr<Simulator> sim_;
};

// The rows as comparable text: code, address, value or error.
std::vector<std::string> rowsText(const std::vector<SnapshotRow>& rows) {
  std::vector<std::string> out;
  for (const SnapshotRow& r : rows) {
    out.push_back(r.Code + "@" + std::to_string(r.Address) + "=" + (r.Value ? std::to_string(*r.Value) : r.Error));
  }
  return out;
}

}  // namespace

TEST_F(BlockReadTest, SameValuesAndErrorsAsOneByOne) {
  // Faults placed by register fall on the same rows whichever way the table is read.
  start({"--fault", "noreply@reg=11", "--fault", "crc@reg=14", "--fault", "exception=2@reg=20", "--fault",
         "slave@reg=260", "--fault", "count=3@reg=515"});
  const std::vector<std::string> one = rowsText(readAll(false));
  const std::vector<std::string> blocks = rowsText(readAll(true));
  // Blockwise the rows come in address order; the table is in address order too.
  EXPECT_EQ(blocks, one);
  int failed = 0;
  for (const std::string& r : blocks) failed += r.find("=serial:") != std::string::npos || r.find("=modbus:") != std::string::npos;
  EXPECT_EQ(failed, 5);  // the faults did fall, each on its row
}

TEST_F(BlockReadTest, OneRefusedAddressCostsAFewHalvingsOnce) {
  // The drive refuses register 25 alone and any read that holds it.
  start({"--fault", "exception=2@reg=25"});
  const std::vector<SnapshotRow> rows = readAll(true);
  for (const SnapshotRow& r : rows) {
    if (r.Address == 25) {
      EXPECT_EQ(r.Error, "modbus: exception '2' (illegal data address), function '131'");
    } else {
      EXPECT_TRUE(r.Value.has_value()) << r.Code << " " << r.Error;
    }
  }
  const auto refused = [&] { return linkStats(c_).Errors[static_cast<int>(LinkFault::kException)]; };
  const std::uint64_t refusedFirst = refused();
  EXPECT_GT(refusedFirst, 1u);  // the block, its halves, and the register itself
  const std::uint64_t requests = linkStats(c_).Requests;
  readAll(true);  // learnt: straight to the blocks that work, and register 25 alone
  EXPECT_EQ(refused() - refusedFirst, 1u);
  EXPECT_LT(linkStats(c_).Requests - requests, rows.size() / 4);  // still far fewer transactions than rows
}

TEST_F(BlockReadTest, ADriveThatRefusesBlocksIsReadOneByOne) {
  start({"--no-blocks"}, "M110");
  const std::vector<std::string> one = rowsText(readAll(false));
  EXPECT_EQ(rowsText(readAll(true)), one);
  const LinkStatsSnapshot before = linkStats(c_);
  EXPECT_EQ(rowsText(readAll(true)), one);
  const LinkStatsSnapshot after = linkStats(c_);
  // Once learnt, a read costs one transaction a register, as one by one.
  EXPECT_EQ(after.Errors[static_cast<int>(LinkFault::kException)], before.Errors[static_cast<int>(LinkFault::kException)]);
  EXPECT_EQ(after.Requests - before.Requests, one.size());
}

TEST_F(BlockReadTest, RefusalsAcrossGroupsAndMonitorBlocks) {
  start({"--refuse-across", "256", "--refuse-across", "512"});
  const std::vector<std::string> one = rowsText(readAll(false));
  EXPECT_EQ(rowsText(readAll(true)), one);
  // The monitored values in one request when they lie close enough.
  const std::uint64_t requests = linkStats(c_).Requests;
  ASSERT_FALSE(readMonitorRegs(c_));
  std::size_t monitors;
  {
    std::lock_guard<std::mutex> lock(c_.Mu);
    monitors = c_.MonRegs.size();
  }
  ASSERT_GT(monitors, 1u);
  EXPECT_EQ(linkStats(c_).Requests - requests, 1u);
}
