// Several simulated drives on one pseudo-terminal, asked by the program's own
// Modbus master: each answers its own slave address with its own model, a
// fault for one drive leaves the others alone, and a broadcast reaches all.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "link/modbus_frame.h"
#include "link/modbus_master.h"
#include "link/serial_port.h"
#include "simulator/drive_layout.h"
#include "support/drive_record.h"
#include "support/log_capture.h"
#include "support/simulator.h"

namespace {

using namespace std::chrono_literals;

// What --distinct puts in a parameter register of the drive at `slave`.
std::uint16_t distinctValue(std::uint16_t address, int slave) {
  return static_cast<std::uint16_t>((address + 4681 * (slave - 1)) * 7 + 1000);
}

struct OnLine {
  std::uint8_t Id;
  std::string Model;
  DriveLayout Layout;  // where its model keeps its registers and what its commands are
};

class LineOfDrivesTest : public testing::Test {
 protected:
  // Starts the simulator with the drives as --drives takes them and the
  // options, and opens the master on its line.
  void start(const std::vector<std::pair<std::uint8_t, std::string>>& drives, std::vector<std::string> options = {}) {
    std::string list;
    for (const auto& [id, model] : drives) {
      list += (list.empty() ? "" : ",") + std::to_string(id) + ":" + model;
      Config c;
      ASSERT_FALSE(layDriveRecord(c, model, "", 100ms));
      Result<DriveLayout> layout = layoutFromModel(c);
      ASSERT_TRUE(layout) << layout.error().text();
      drives_.push_back({id, model, std::move(*layout)});
    }
    options.insert(options.begin(), {"--drives", list});
    sim_ = std::make_unique<Simulator>(options);
    ASSERT_FALSE(sim_->device().empty());
  }

  ModbusHandler& master() {
    if (!master_) {
      HandlerSettings s;
      s.Line.Device = sim_->device();
      s.Line.BaudRate = 9600;
      s.Timeout = 50ms;
      master_ = std::make_unique<ModbusHandler>(s);
      EXPECT_FALSE(master_->open());
    }
    return *master_;
  }

  Result<std::uint16_t> read(std::uint8_t slave, std::uint16_t address) {
    const modbus::Request request = modbus::readRequest(slave, address);
    Exchange e = master().transact(request);
    if (e.Err) return e.Err;
    Result<std::vector<std::uint8_t>> v = modbus::decodeReadReply(request, e.Reply);
    if (!v) return v.error();
    return static_cast<std::uint16_t>((*v)[0] << 8 | (*v)[1]);
  }

  Error write(std::uint8_t slave, std::uint16_t address, std::uint16_t value) {
    const modbus::Request request = modbus::writeRequest(slave, address, value);
    Exchange e = master().transact(request);
    return e.Err ? e.Err : modbus::decodeWriteReply(request, e.Reply).Err;
  }

  // What a read of `address` of drive `d` must give with --distinct and
  // --strict-addresses: a refusal where its model lacks the register, else
  // the register's distinct value. False for a register of the model's
  // status, monitor or command words, whose value is the drive's own doing.
  static bool expected(const OnLine& d, std::uint16_t address, std::uint16_t* value, bool* refused) {
    if (d.Layout.IsDescriptorAddress[address]) return false;
    *refused = !d.Layout.IsParamAddress[address];
    *value = distinctValue(address, d.Id);
    return true;
  }

  LogCapture log_;
  std::vector<OnLine> drives_;
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<ModbusHandler> master_;
};

}  // namespace

TEST_F(LineOfDrivesTest, EachDriveAnswersItsOwnAddressWithItsOwnModel) {
  start({{1, "V520"}, {2, "M110"}, {7, "H700"}}, {"--distinct", "--strict-addresses", "--ramp", "0"});

  // Every 20th parameter of every model, asked of every drive: the value of
  // that drive's register where its model has one, refused where it has not;
  // and no two values alike, so that one drive's value read under another's
  // name would show.
  std::set<std::uint16_t> addresses;
  for (const OnLine& owner : drives_) {
    for (std::size_t i = 0; i < owner.Layout.Factory.size(); i += 20) addresses.insert(owner.Layout.Factory[i].first);
  }
  std::set<std::uint16_t> seen;
  int values = 0;
  for (const std::uint16_t address : addresses) {
    for (const OnLine& d : drives_) {
      const std::string what = "drive " + std::to_string(d.Id) + " (" + d.Model + "), register " + std::to_string(address);
      std::uint16_t want = 0;
      bool refused = false;
      if (!expected(d, address, &want, &refused)) continue;
      Result<std::uint16_t> got = read(d.Id, address);
      if (refused) {
        EXPECT_TRUE(got.error().is(ErrorKind::kException)) << what << ": " << got.error().text();
        continue;
      }
      ASSERT_TRUE(got) << what << ": " << got.error().text();
      EXPECT_EQ(*got, want) << what;
      seen.insert(*got);
      ++values;
    }
  }
  EXPECT_GT(values, 40);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(values));

  // A command and a set-point for drive 7 run drive 7 alone: its output
  // frequency rises, the others' stays at 0.
  const OnLine& runner = drives_[2];
  std::optional<std::uint16_t> run;
  for (const auto& [code, command] : runner.Layout.Commands) {
    if (command == Command::kRunForward && !run) run = code;
  }
  ASSERT_TRUE(run);
  const DriveLayout::SetpointReg& sp = runner.Layout.Setpoint;
  const auto setpoint = static_cast<std::uint16_t>(sp.RefAddress ? sp.Max / 2 : sp.Step * 25);
  ASSERT_FALSE(write(runner.Id, sp.Address, setpoint));
  ASSERT_FALSE(write(runner.Id, runner.Layout.ControlAddress, *run));
  for (const OnLine& d : drives_) {
    ASSERT_FALSE(d.Layout.Monitors.empty()) << d.Model;
    Result<std::uint16_t> hz = read(d.Id, d.Layout.Monitors.front().Address);
    ASSERT_TRUE(hz) << d.Model << ": " << hz.error().text();
    if (d.Id == runner.Id) {
      EXPECT_GT(*hz, 0) << d.Model;
    } else {
      EXPECT_EQ(*hz, 0) << d.Model;
    }
  }

  // A broadcast write: no drive answers, each drive whose model has the
  // register stores the value, the others leave it.
  std::uint16_t common = 0, ownOnly = 0;
  for (int a = 65535; a >= 0; --a) {
    const auto address = static_cast<std::uint16_t>(a);
    int having = 0;
    for (const OnLine& d : drives_) {
      if (d.Layout.IsParamAddress[address] && !d.Layout.IsDescriptorAddress[address]) ++having;
    }
    const bool onlyFirst = having == 1 && drives_[0].Layout.IsParamAddress[address] &&
                           !drives_[1].Layout.IsDescriptorAddress[address] &&
                           !drives_[2].Layout.IsDescriptorAddress[address];
    if (having == 3) common = address;
    if (onlyFirst) ownOnly = address;
  }
  ASSERT_NE(common, 0);
  ASSERT_NE(ownOnly, 0);
  for (const auto& [address, value] : {std::pair<std::uint16_t, std::uint16_t>{common, 4321}, {ownOnly, 1234}}) {
    const RawExchange x = master().probe(modbus::writeRequest(0, address, value), 100ms, 20ms);
    EXPECT_FALSE(x.Err) << x.Err.text();
    EXPECT_TRUE(x.Bytes.empty()) << "a broadcast answered";
  }
  for (const OnLine& d : drives_) {
    EXPECT_EQ(read(d.Id, common).value(), 4321) << d.Model;
    Result<std::uint16_t> own = read(d.Id, ownOnly);
    if (d.Id == drives_[0].Id) {
      EXPECT_EQ(own.value(), 1234);
    } else {
      EXPECT_TRUE(own.error().is(ErrorKind::kException)) << d.Model;
    }
  }
}

// What --distinct gives stays apart on any line of up to 13 drives of any
// models: every parameter of the catalogue lies below 4681, where no two
// registers of drives whose IDs differ by less than 14 hold one value.
TEST(DistinctValuesTest, NoTwoRegistersOfALineOfThirteenDrivesHoldOneValue) {
  Config c;
  ASSERT_FALSE(layDriveRecord(c, "H700", "", 100ms));
  std::set<std::uint16_t> addresses;
  for (const auto& [model, file] : *c.TypeOpts) {
    ASSERT_FALSE(setInverterType(c, model)) << model;
    for (const Param& p : c.Params) {
      EXPECT_LT(p.Address, 4681) << model << " " << p.Code;
      addresses.insert(p.Address);
    }
  }
  std::map<std::uint16_t, std::string> holder;
  for (int id = 1; id <= 13; ++id) {
    for (const std::uint16_t address : addresses) {
      const std::string here = "drive " + std::to_string(id) + ", register " + std::to_string(address);
      const auto [held, fresh] = holder.emplace(distinctValue(address, id), here);
      EXPECT_TRUE(fresh) << here << " holds the value of " << held->second;
    }
  }
}

// Requests are counted per drive: drive 3's every second request is refused
// however many requests go to the others in between, and drive 2, silent,
// costs the others nothing.
TEST_F(LineOfDrivesTest, AFaultForOneDriveHitsThatDriveAlone) {
  start({{1, "M110"}, {2, "M110"}, {3, "M110"}},
        {"--distinct", "--fault", "noreply@id=2", "--fault", "exception=4@id=3,every=2"});
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Result<std::uint16_t> one = read(1, 200);
    ASSERT_TRUE(one) << one.error().text();
    EXPECT_EQ(*one, distinctValue(200, 1));
    EXPECT_TRUE(read(2, 200).error().is(ErrorKind::kTimeout));
    Result<std::uint16_t> three = read(3, 200);
    if (round % 2 == 1) {
      ASSERT_TRUE(three) << three.error().text();
      EXPECT_EQ(*three, distinctValue(200, 3));
    } else {
      EXPECT_EQ(three.error().text(), "modbus: exception '4' (server device failure), function '131'");
    }
  }
}

// A drive busy with a late answer does not hear the requests that come
// meanwhile; the drive beside it does, and answers once the line is free.
TEST_F(LineOfDrivesTest, ABusyDriveIsDeafToItsOwnRequestsOnly) {
  start({{2, "M110"}, {3, "M110"}}, {"--distinct", "--fault", "busy=500@id=2,req=1"});
  SerialPort port;
  ASSERT_FALSE(port.open({sim_->device(), 9600}));
  const auto send = [&](const modbus::Request& r) { ASSERT_FALSE(port.writeAll(r.data(), r.size())); };
  send(modbus::readRequest(2, 200));
  std::this_thread::sleep_for(20ms);
  send(modbus::readRequest(2, 201));  // unheard
  send(modbus::readRequest(3, 202));

  std::vector<std::uint8_t> got;
  for (std::uint8_t buf[64];;) {
    Result<std::size_t> n = port.read(buf, sizeof buf, got.size() >= 14 ? 200ms : 3s);
    if (!n) break;
    got.insert(got.end(), buf, buf + *n);
  }
  const auto reply = [](std::uint8_t slave, std::uint16_t value) {
    std::vector<std::uint8_t> f = {slave, 3, 2, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    const std::uint16_t crc = modbus::crc16(f.data(), f.size());
    f.push_back(static_cast<std::uint8_t>(crc));  // low byte first
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    return f;
  };
  std::vector<std::uint8_t> want = reply(2, distinctValue(200, 2));
  const std::vector<std::uint8_t> third = reply(3, distinctValue(202, 3));
  want.insert(want.end(), third.begin(), third.end());
  EXPECT_EQ(got, want);
}

// A drive gone silent answers nothing for the time given, then answers again;
// the drive beside it answers throughout.
TEST_F(LineOfDrivesTest, ASilentDriveComesBack) {
  start({{1, "M110"}, {2, "M110"}}, {"--fault", "silent=1500@id=2,req=2"});
  ASSERT_TRUE(read(2, 10));
  const auto silenced = std::chrono::steady_clock::now();
  EXPECT_TRUE(read(2, 10).error().is(ErrorKind::kTimeout));
  EXPECT_TRUE(read(1, 10));
  EXPECT_TRUE(read(2, 10).error().is(ErrorKind::kTimeout));
  bool back = false;
  while (!back && std::chrono::steady_clock::now() - silenced < 10s) {
    back = read(2, 10).ok();
    EXPECT_TRUE(read(1, 10));
  }
  EXPECT_TRUE(back);
  EXPECT_GE(std::chrono::steady_clock::now() - silenced, 1500ms);
}
