// The master alone, without the drive floor: every reply stays with its own
// request when a drive answers twice or late, against the simulator and
// against a slave of the tests' own; the timing judgement as a table; the
// idle close and the statistics.
#include "link/modbus_master.h"

#include <gtest/gtest.h>

#include <map>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/reply_pace.h"
#include "support/rtu_slave.h"
#include "support/simulator.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Registers of a simulated M110 that are plain parameters: none of them is
// also a status or monitor register, which move on their own.
constexpr std::uint16_t kFirst = 200, kCount = 25;

std::uint16_t distinctValue(std::uint16_t address) { return static_cast<std::uint16_t>(address * 7 + 1000); }

std::shared_ptr<ModbusHandler> openHandler(const std::string& device, int baud, nanoseconds timeout = 100ms) {
  HandlerSettings s;
  s.Line.Device = device;
  s.Line.BaudRate = baud;
  s.Timeout = timeout;
  auto h = std::make_shared<ModbusHandler>(s);
  EXPECT_FALSE(h->open());
  return h;
}

// What a sweep of back-to-back reads over registers with distinct values
// brought: values of another register the link never took back, and reads
// that gave their own register's value.
struct Sweep {
  int foreign = 0;  // another register's value, not shown overturned
  int good = 0;
  int reads = 0;
  std::string first;  // the first foreign value, for the failure message
};

Sweep sweep(ModbusHandler& handler, int reads) {
  ModbusClient client(std::shared_ptr<ModbusHandler>(&handler, [](ModbusHandler*) {}));
  struct Taken {
    std::uint16_t address, value;
    std::uint64_t seq;
  };
  std::vector<Taken> taken;
  Sweep s;
  for (int i = 0; i < reads; ++i) {
    const auto address = static_cast<std::uint16_t>(kFirst + (i * 7) % kCount);  // never the same twice running
    std::uint64_t seq = 0;
    Result<std::vector<std::uint8_t>> r = client.readHoldingRegister(1, address, &seq);
    ++s.reads;
    if (r) taken.push_back({address, static_cast<std::uint16_t>((*r)[0] << 8 | (*r)[1]), seq});
  }
  handler.settle();  // the last reply too is shown its own, or not
  // A value the link showed, from the replies after it, to be another
  // request's is the caller's to read again: only the others count.
  for (const Taken& t : taken) {
    if (t.value == distinctValue(t.address)) {
      ++s.good;
    } else if (!handler.overturned(t.seq)) {
      if (s.foreign++ == 0) s.first = "register " + std::to_string(t.address) + " gave " + std::to_string(t.value);
    }
  }
  return s;
}

}  // namespace

TEST(ReplyPaceTest, JudgesAReplysTimingAgainstTheDrivesPace) {
  const nanoseconds silence = 3646us;  // 3.5 characters at 9600 bit/s
  const struct {
    std::vector<nanoseconds> learnt;
    nanoseconds turnaround, gapBefore;
    ReplyTiming want;
    const char* what;
  } cases[] = {
      {{3600us, 3700us, 3650us}, 3650us, silence, ReplyTiming::kInStep, "as ever"},
      {{3600us, 3700us, 3650us}, 3300us, silence, ReplyTiming::kInStep, "a shade sooner than ever"},
      {{3600us, 3700us, 3650us}, 2000us, silence, ReplyTiming::kEarly, "sooner than ever, yet possible"},
      {{3600us, 3700us, 3650us}, 100us, silence, ReplyTiming::kTooSoon, "one reply behind, back to back"},
      {{3600us, 3700us, 3650us}, -4000us, silence, ReplyTiming::kTooSoon, "before the request was out"},
      {{3600us, 3700us, 3650us}, -4000us, 200ms, ReplyTiming::kEarly, "after a long quiet, only early"},
      {{3600us, 3700us, 3650us}, 10500us, silence, ReplyTiming::kInStep, "late within two silences"},
      {{3600us, 3700us, 3650us}, 12ms, silence, ReplyTiming::kLate, "a copy 40 ms behind its reply"},
      {{-15ms, -15ms, -14900us}, -15ms, silence, ReplyTiming::kInStep, "a line faster than its speed"},
      {{-15ms, -15ms, -14900us}, -13ms, silence, ReplyTiming::kInStep, "faster than its speed, jitter"},
      {{-15ms, -15ms, -14900us}, -7ms, silence, ReplyTiming::kLate, "faster than its speed, then late"},
      {{2ms, 8ms, 8ms, 2ms, 8ms}, 1800us, silence, ReplyTiming::kInStep, "a drive of uneven pace, quick"},
      {{2ms, 8ms, 8ms, 2ms, 8ms}, 15ms, silence, ReplyTiming::kInStep, "a drive of uneven pace, slow"},
      {{2ms, 8ms, 8ms, 2ms, 8ms}, 16ms, silence, ReplyTiming::kLate, "a drive of uneven pace, late"},
  };
  for (const auto& c : cases) {
    ReplyPace pace;
    for (nanoseconds t : c.learnt) pace.add(t);
    EXPECT_EQ(pace.judge(c.turnaround, c.gapBefore, silence), c.want) << c.what;
  }
  // The window forgets: a drive that has become slower is judged by its new pace.
  ReplyPace pace;
  for (int i = 0; i < 8; ++i) pace.add(1ms);
  for (int i = 0; i < static_cast<int>(ReplyPace::kWindow); ++i) pace.add(20ms);
  EXPECT_EQ(pace.judge(20ms, silence, silence), ReplyTiming::kInStep);
  EXPECT_EQ(pace.judge(5ms, silence, silence), ReplyTiming::kTooSoon);
}

// Back-to-back reads at the line's pace while the drive now and then sends a
// reply twice or answers late: no value of another register is ever given
// without being taken back, and nearly every read succeeds.
TEST(ModbusMasterTest, NoReplyIsTakenForAnotherRequestsAgainstTheSimulator) {
  const struct {
    std::vector<std::string> faults;
    int baud;
    bool seen = true;  // the statistics show what happened
  } cases[] = {
      {{"double=40@every=25"}, 9600},  // the copy well behind the next request's reply
      {{"double=5@every=25"}, 9600},   // the copy before the next reply could come
      {{"double=16@every=25"}, 9600},  // the copy just when the next reply would come
      {{"double=22@every=25"}, 9600},
      {{"double=8@every=25"}, 19200},
      {{"busy=150@every=25"}, 9600},  // late, and deaf to the next request meanwhile
      {{"busy=105@every=25"}, 9600},
      {{"late=20@every=25"}, 9600},   // late, and the next request answered behind it
      {{"late=150@every=25"}, 9600},
      {{"delay=60@every=25"}, 9600, false},  // slow, within the time-out: simply waited for
      {{"noreply@every=25", "crc@every=13", "slave@every=11", "short@every=17", "count=4@every=19"}, 9600},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--model", "M110", "--distinct", "--line-speed", "--baud", std::to_string(c.baud)};
    std::string name;
    for (const std::string& f : c.faults) {
      args.insert(args.end(), {"--fault", f});
      name += f + " ";
    }
    Simulator sim(args);
    ASSERT_FALSE(sim.device().empty());
    auto handler = openHandler(sim.device(), c.baud);
    const Sweep s = sweep(*handler, 150);
    EXPECT_EQ(s.foreign, 0) << name << s.first;
    EXPECT_GE(s.good, s.reads * 9 / 10) << name;
    // What happened is in the figures, not hidden behind the good reads.
    const LinkStatsSnapshot st = handler->stats().snapshot();
    if (c.seen) {
      EXPECT_GT(st.errors() + st.StaleDropped, 0u) << name;
    }
  }
}

TEST(ModbusMasterTest, NoReplyIsTakenForAnotherRequestsAgainstASlaveOfOurOwn) {
  const struct {
    RtuSlave::Settings slave;
    const char* what;
  } cases[] = {
      {{.DoubleEvery = 20, .DoubleGap = 40ms}, "a copy 40 ms after the reply"},
      {{.DoubleEvery = 20, .DoubleGap = 12ms}, "a copy when the next reply is due"},
      {{.DoubleEvery = 20, .DoubleGap = 2ms}, "a copy at once"},
      {{.BusyEvery = 20, .BusyAfter = 250ms}, "a late reply, deaf meanwhile"},
      {{.BusyEvery = 20, .BusyAfter = 130ms}, "a reply just after the time-out, deaf meanwhile"},
  };
  for (const auto& c : cases) {
    RtuSlave slave(c.slave);
    ASSERT_FALSE(slave.device().empty());
    auto handler = openHandler(slave.device(), c.slave.Baud);
    const Sweep s = sweep(*handler, 150);
    EXPECT_EQ(s.foreign, 0) << c.what << ": " << s.first;
    EXPECT_GE(s.good, s.reads * 9 / 10) << c.what;
  }
}

// Two drives answering at one address (a wiring fault): the line shows
// the frames that fail, and no read takes the other drive's value unless
// the replies after it show it another's (to be read again).
TEST(ModbusMasterTest, TwoDrivesAtOneAddressFailTheirFramesAndLendNoValues) {
  const struct {
    std::chrono::milliseconds after;
    const char* what;
  } cases[] = {
      {15ms, "the second reply when the next request is due"},
      {60ms, "the second reply within the next one's time-out"},
  };
  for (const auto& c : cases) {
    RtuSlave slave({.TwinAfter = c.after});
    ASSERT_FALSE(slave.device().empty());
    auto handler = openHandler(slave.device(), 9600);
    const Sweep s = sweep(*handler, 20);
    EXPECT_EQ(s.foreign, 0) << c.what << ": " << s.first;
    const LinkStatsSnapshot st = handler->stats().snapshot();
    EXPECT_GT(st.errors() + st.StaleDropped, 0u) << c.what;
  }
}

// A read whose first try went unanswered is tried once more, and the late
// answer to the first try serves it: the same register's value.
TEST(ModbusMasterTest, ALateAnswerServesTheSecondTryOfTheSameRead) {
  RtuSlave slave({.BusyEvery = 1, .BusyAfter = 230ms});
  ASSERT_FALSE(slave.device().empty());
  auto handler = openHandler(slave.device(), 9600);
  ModbusClient client(handler);
  Result<std::vector<std::uint8_t>> r = client.readHoldingRegister(1, 212);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)[0] << 8 | (*r)[1], distinctValue(212));
  const LinkStatsSnapshot st = handler->stats().snapshot();
  EXPECT_EQ(st.Errors[static_cast<int>(LinkFault::kTimeout)], 1u);
  EXPECT_EQ(st.Ok, 1u);
}

// A drive that sends nothing at all costs one time-out and its quiet wait
// per read after the first, as before: no second try is owed to a dead line.
TEST(ModbusMasterTest, ADeadLineGetsNoSecondTries) {
  Simulator sim({"--model", "M110", "--fault", "noreply@all"});
  ASSERT_FALSE(sim.device().empty());
  auto handler = openHandler(sim.device(), 9600, 50ms);
  ModbusClient client(handler);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(client.readHoldingRegister(1, 10).error().text(), "serial: timeout");
  // The first read tries twice; each after it once.
  EXPECT_EQ(handler->stats().snapshot().Requests, 5u);
}

// On a line of several drives the silent one is judged by what it sent
// itself: the others' replies in between are no sign of its life, so each
// of its reads after the first costs one time-out, not two.
TEST(ModbusMasterTest, ASilentDriveAmongAnsweringOnesGetsNoSecondTries) {
  Simulator sim({"--drives", "1:M110,7:H700", "--fault", "noreply@id=7"});
  ASSERT_FALSE(sim.device().empty());
  auto handler = openHandler(sim.device(), 9600, 50ms);
  ModbusClient client(handler);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(client.readHoldingRegister(1, 10)) << i;
    EXPECT_EQ(client.readHoldingRegister(7, 10).error().text(), "serial: timeout") << i;
  }
  const std::map<std::uint8_t, LinkStatsSnapshot> slaves = handler->slaveStats();
  EXPECT_EQ(slaves.at(1).Requests, 4u);
  EXPECT_EQ(slaves.at(7).Requests, 5u);  // the first read tries twice; each after it once
}

TEST(ModbusMasterTest, IdleCloseAndReopenCountInTheStatistics) {
  Simulator sim({"--model", "M110"});
  ASSERT_FALSE(sim.device().empty());
  HandlerSettings s;
  s.Line.Device = sim.device();
  s.Line.BaudRate = 9600;
  s.IdleTimeout = 150ms;
  ModbusHandler handler(s);
  ASSERT_FALSE(handler.open());
  ModbusClient client(std::shared_ptr<ModbusHandler>(&handler, [](ModbusHandler*) {}));
  ASSERT_TRUE(client.readHoldingRegister(1, 10));
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(handler.isOpen());
  ASSERT_TRUE(client.readHoldingRegister(1, 10));
  EXPECT_TRUE(handler.isOpen());
  const LinkStatsSnapshot st = handler.stats().snapshot();
  EXPECT_EQ(st.Reopens, 1u);
  EXPECT_EQ(st.Ok, 2u);
  EXPECT_EQ(st.Answering, std::optional<bool>(true));
}
