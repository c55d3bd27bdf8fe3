// The master against the simulator over a real serial line (a pseudo-terminal
// pair): frames, faults, the two locks and the table loops.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "base/globals.h"
#include "config/config.h"
#include "drive/connection.h"
#include "drive/model_select.h"
#include "drive/registers.h"
#include "drive/state_reads.h"
#include "drive/table.h"
#include "drive/value_check.h"
#include "drive/write_path.h"
#include "link/modbus_master.h"
#include "support/drive_record.h"
#include "support/log_capture.h"
#include "support/simulator.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A record with the built-in catalogue, the model selected and the serial
// port pointed at a simulator of the same model.
class LinkTest : public testing::Test {
 protected:
  void start(const std::string& model, std::vector<std::string> simArgs = {}) {
    simArgs.insert(simArgs.end(), {"--model", model});
    sim_ = std::make_unique<Simulator>(simArgs);
    ASSERT_FALSE(sim_->device().empty());
    ASSERT_FALSE(layDriveRecord(c_, model, sim_->device(), 50ms));  // short time-out: faster failures, same behaviour
  }

  std::uint16_t addressOf(const std::string& code) { return getParamByCode(c_, code)->Address; }

  LogCapture log_;
  Config c_;
  std::unique_ptr<Simulator> sim_;
};

}  // namespace

TEST_F(LinkTest, ReadsAndWritesRegisters) {
  start("H700");
  ASSERT_FALSE(connectInverter(c_));
  EXPECT_TRUE(c_.Connected);
  const std::string log = log_.text();
  EXPECT_NE(log.find("параметры соединения\n"), std::string::npos);
  EXPECT_NE(log.find("соединение с портом " + sim_->device() + "\n"), std::string::npos);

  const std::uint16_t maxFreq = addressOf("P0.10");
  Result<std::uint16_t> v = readReg(c_, maxFreq);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, 5000);  // the factory default 50.00 Hz

  Result<std::vector<std::uint8_t>> w = writeReg(c_, maxFreq, 0x1234);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(*w, (std::vector<std::uint8_t>{0x12, 0x34}));
  EXPECT_EQ(*readReg(c_, maxFreq), 0x1234);

  ASSERT_FALSE(disconnectInverter(c_));
  EXPECT_FALSE(c_.Connected);
  EXPECT_EQ(readReg(c_, maxFreq).error().text(), "нет соединения");
  EXPECT_EQ(writeReg(c_, maxFreq, 1).error().text(), "not connected");
  EXPECT_NE(log_.text().find("отключение от порта " + sim_->device() + "\n"), std::string::npos);
}

TEST_F(LinkTest, FaultsGiveTheirExactErrors) {
  start("H700", {"--fault", "noreply@reg=1", "--fault", "slave@reg=2", "--fault", "crc@reg=3", "--fault",
                 "exception=2@reg=4", "--fault", "count=3@reg=5", "--fault", "short@reg=6", "--fault",
                 "delay=20@reg=7", "--fault", "exception=4@reg=8", "--fault", "echo=7@reg=9"});
  ASSERT_FALSE(connectInverter(c_));
  const struct {
    std::uint16_t reg;
    std::string error;  // a prefix for the CRC, whose figures vary
  } reads[] = {
      {1, "serial: timeout"},
      {2, "modbus: response slave id '2' does not match request '1'"},
      {3, "modbus: response crc '"},
      {4, "modbus: exception '2' (illegal data address), function '131'"},
      {5, "modbus: response data size '2' does not match count '3'"},
      {6, "serial: timeout"},
      {7, ""},
  };
  for (const auto& r : reads) {
    Result<std::uint16_t> v = readReg(c_, r.reg);
    EXPECT_EQ(v.error().text().substr(0, r.error.size()), r.error) << r.reg;
    EXPECT_EQ(v.ok(), r.error.empty()) << r.reg;
    // No fault leaves the line out of step: the next exchange is good.
    Result<std::uint16_t> next = readReg(c_, 10);
    EXPECT_TRUE(next) << r.reg << ": " << next.error().text();
  }
  EXPECT_EQ(writeReg(c_, 8, 1).error().text(), "modbus: exception '4' (server device failure), function '134'");
  // An echo of another value is what the inverter stored: no error.
  Result<std::vector<std::uint8_t>> w = writeReg(c_, 9, 5);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(*w, (std::vector<std::uint8_t>{0, 7}));
  EXPECT_TRUE(c_.Connected);  // errors leave the connection state alone
}

TEST_F(LinkTest, LateReplyIsNeverTakenForTheNextOne) {
  // The first answer comes just after the time-out. Whatever the machine's
  // load does to the timing, no later exchange may take it for its own: every
  // read that succeeds gives its own register's value, and the line settles.
  start("H700", {"--fault", "delay=60@req=1"});
  ASSERT_FALSE(connectInverter(c_));
  const std::uint16_t a = addressOf("P0.10"), b = addressOf("P0.00");
  ASSERT_FALSE(writeReg(c_, a, 0).ok());  // req 1: answered too late, yet stored
  writeReg(c_, b, 3);
  int good = 0;
  for (int i = 0; i < 8; ++i) {
    const std::uint16_t reg = i % 2 == 0 ? a : b;
    Result<std::uint16_t> v = readReg(c_, reg);
    if (!v) continue;
    ++good;
    EXPECT_EQ(*v, reg == a ? 0 : 3) << i;
  }
  EXPECT_GE(good, 6);
}

TEST_F(LinkTest, NeverConnectedAndEmulated) {
  setDefaultConfig(&c_);
  c_.Connected = true;  // as a configuration file may say
  EXPECT_EQ(readReg(c_, 1).error().text(), "не установлено соединение с портом");
  EXPECT_EQ(writeReg(c_, 1, 1).error().text(), "not connected");
  ASSERT_FALSE(disconnectInverter(c_));  // no link of this run: nothing to close
  EXPECT_FALSE(c_.Connected);

  c_.Emulate = true;
  LogCapture quiet;
  ASSERT_FALSE(connectInverter(c_));
  EXPECT_TRUE(c_.Connected);
  for (int i = 0; i < 20; ++i) {
    Result<std::uint16_t> v = readReg(c_, 1);
    ASSERT_TRUE(v);
    EXPECT_LE(*v, 254);
  }
  EXPECT_EQ(*writeReg(c_, 5, 0x1234), (std::vector<std::uint8_t>{0x12, 0x34}));
  ASSERT_FALSE(disconnectInverter(c_));
  EXPECT_FALSE(c_.Connected);
  EXPECT_EQ(quiet.text(), "");
}

TEST_F(LinkTest, ConnectErrorsLeaveTheLinkAsItWas) {
  start("H700");
  ASSERT_FALSE(connectInverter(c_));
  const std::string good = c_.Mb.Port;
  const struct {
    std::string port, parity;
    std::int32_t baud;
    std::string error;
  } cases[] = {
      {good, "N", 12345, "serial: unsupported baud rate 12345"},
      {good, "X", 9600, "serial: unsupported parity X"},
      {"/nonexistent/tty", "N", 9600, "no such file or directory"},
      {"/dev/null", "N", 9600, "serial: could not set setting: inappropriate ioctl for device"},
  };
  for (const auto& tc : cases) {
    c_.Mb.Port = tc.port;
    c_.Mb.Parity = tc.parity;
    c_.Mb.BaudRate = tc.baud;
    EXPECT_EQ(connectInverter(c_).text(), tc.error);
    EXPECT_TRUE(c_.Connected);
    EXPECT_TRUE(readReg(c_, 10)) << tc.error;  // the earlier connection is still in use
  }
  c_.Mb.Port = good;
  c_.Mb.Parity = "N";
  c_.Mb.BaudRate = 9600;
  const auto first = lineOf(c_).handler();
  ASSERT_FALSE(connectInverter(c_));  // again while connected: a new handler takes over
  EXPECT_NE(lineOf(c_).handler(), first);
  EXPECT_TRUE(readReg(c_, 10));
}

TEST_F(LinkTest, IdleTimeOutClosesThePortAndTheNextTransactionReopensIt) {
  start("H700");
  c_.Mb.IdleTimeout = 150ms;
  ASSERT_FALSE(connectInverter(c_));
  ASSERT_TRUE(readReg(c_, 10));
  EXPECT_TRUE(lineOf(c_).handler()->isOpen());
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(lineOf(c_).handler()->isOpen());
  EXPECT_TRUE(c_.Connected);
  ASSERT_TRUE(readReg(c_, 10));
  EXPECT_TRUE(lineOf(c_).handler()->isOpen());
}

TEST_F(LinkTest, ConcurrentTransactionsNeverMixFrames) {
  start("H700");
  ASSERT_FALSE(connectInverter(c_));
  std::vector<std::pair<std::uint16_t, std::uint16_t>> expected;
  {
    std::lock_guard<std::mutex> lock(c_.Mu);
    for (std::size_t i = 0; i < 40; ++i) expected.emplace_back(c_.Params[i].Address, 0);
  }
  for (auto& [address, value] : expected) value = *readReg(c_, address);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        const auto& [address, value] = expected[(t * 7 + i) % expected.size()];
        Result<std::uint16_t> v = readReg(c_, address);
        if (!v || *v != value) ++wrong;
      }
    });
  }
  // A table read and the polls interleave with them, transaction by transaction.
  threads.emplace_back([&] { EXPECT_FALSE(readParams(c_)); });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      if (!readStatusReg(c_)) ++wrong;
      if (readMonitorRegs(c_)) ++wrong;
    }
  });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(LinkTest, TableReadStopsAfterTooManyConsecutiveErrors) {
  start("M110", {"--fault", "noreply@all"});
  ASSERT_FALSE(connectInverter(c_));
  {
    std::lock_guard<std::mutex> lock(c_.Mu);
    for (Param& p : c_.Params) p.Value = 7;
  }
  EXPECT_EQ(readParams(c_).text(), "превышено максимальное количество последовательных ошибок чтения");
  const std::string log = log_.text();
  std::size_t lines = 0;
  for (std::size_t p = 0; (p = log.find("ошибка чтения параметра: ", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 10u);
  EXPECT_NE(log.find("ошибка чтения параметра: P009 serial: timeout\n"), std::string::npos);
  EXPECT_NE(log.find("превышено максимальное количество последовательных ошибок чтения\n"), std::string::npos);
  for (std::size_t i = 0; i < c_.Params.size(); ++i) EXPECT_EQ(c_.Params[i].Value, i < 10 ? 0 : 7) << i;

  c_.Mb.MaxErrors = 0;  // stops after the first row even when it was read well
  EXPECT_TRUE(readParams(c_));
}

TEST_F(LinkTest, TableReadGoesOnPastScatteredErrors) {
  // Two registers the drive never answers, and one request lost on the way
  // well after them, which its second try makes good.
  start("M110", {"--fault", "noreply@reg=8", "--fault", "noreply@reg=17", "--fault", "noreply@req=40"});
  c_.Mb.Timeout = std::chrono::nanoseconds(100ms).count();
  ASSERT_FALSE(connectInverter(c_));
  ASSERT_FALSE(readParams(c_));
  EXPECT_EQ(c_.Params[4].Value, 500);   // P004, upper frequency limit 50.0 Hz
  EXPECT_EQ(c_.Params[8].Value, 0);     // the ninth row failed
  EXPECT_FALSE(c_.Params[8].Known_);
  EXPECT_EQ(c_.Params[17].Value, 0);    // and the eighteenth
  EXPECT_EQ(c_.Params[18].Value, 200);  // P018, 20.0 %: read again after it
  const std::string log = log_.text();
  std::size_t lines = 0;
  for (std::size_t p = 0; (p = log.find("ошибка чтения параметра: ", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 2u) << log;
}

TEST_F(LinkTest, WriteRegsWritesEveryGoodRecord) {
  start("H700");
  ASSERT_FALSE(connectInverter(c_));
  const std::vector<std::vector<std::string>> records = {
      {"P0.00", "0", "2"}, {"P0.01", "x1", "3"}, {"P0.02", "2", "y"}, {"P0.03", "70000", "-1"}};
  EXPECT_EQ(writeRegs(c_, records).text(), "во время записи возникала ошибка");
  const std::string log = log_.text();
  EXPECT_NE(log.find("ошибка в адресе регистра: P0.01 parsing \"x1\": invalid syntax\n"), std::string::npos);
  EXPECT_NE(log.find("ошибка в значении регистра: P0.02 parsing \"y\": invalid syntax\n"), std::string::npos);
  EXPECT_EQ(*readReg(c_, 0), 2);
  EXPECT_EQ(*readReg(c_, 4464), 65535);  // low 16 bits of both
}

TEST_F(LinkTest, StatusFollowsTheDrive) {
  start("H700");
  ASSERT_FALSE(connectInverter(c_));
  EXPECT_EQ(*readStatusReg(c_), TextList{"Остановлен"});
  ASSERT_TRUE(writeReg(c_, c_.FreqConf.Address, 5000));  // 50 % of P0.10
  ASSERT_TRUE(writeReg(c_, c_.Operations.Address, 1));   // forward
  EXPECT_EQ(*readStatusReg(c_), TextList{"Вращение вперед"});
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(readMonitorRegs(c_));
  EXPECT_GT(c_.MonRegs[0].Value, 0);

  ASSERT_TRUE(writeReg(c_, c_.ErrReg.Address, 3));
  EXPECT_EQ(*readErrorsReg(c_), TextList{"oC2 Перегрузка по току при торможении"});
  ASSERT_TRUE(writeReg(c_, c_.WarnReg.Address, 99));
  EXPECT_EQ(*readWarningsReg(c_), TextList{});

  // A limit naming another parameter takes its current register value.
  Param p = *getParamByCode(c_, "P0.10");
  p.Max = "P0.10";
  p.Min = "0";
  p.Value = 5001;
  EXPECT_EQ(checkValue(c_, p).text(), "значение параметра P0.10 (5001) больше доступного максимума P0.10 (5000)");
}

TEST_F(LinkTest, NoReadEverAnswersWithAnotherRegistersValue) {
  // Late and doubled replies on every third request: whatever fails, a read
  // that succeeds carries its own register's value.
  for (const std::string fault : {"delay=150@every=3", "delay=250@every=3", "late=50@every=3", "double=2@every=3",
                                  "double=40@every=3"}) {
    SCOPED_TRACE(fault);
    start("H700", {"--fault", fault});
    c_.Mb.Timeout = std::chrono::nanoseconds(100ms).count();
    ASSERT_FALSE(connectInverter(c_));
    std::vector<std::pair<std::uint16_t, std::uint16_t>> regs;  // address, distinct value
    for (std::size_t i = 10; regs.size() < 20; ++i) {
      const std::uint16_t a = c_.Params[i].Address;
      if (std::none_of(regs.begin(), regs.end(), [&](const auto& r) { return r.first == a; })) {
        regs.emplace_back(a, static_cast<std::uint16_t>(1000 + 37 * regs.size()));
      }
    }
    // The drive stores a write whatever becomes of its reply.
    for (const auto& [a, v] : regs) writeReg(c_, a, v);
    std::shuffle(regs.begin(), regs.end(), std::mt19937(7));
    int good = 0;
    for (const auto& [a, v] : regs) {
      Result<std::uint16_t> got = readReg(c_, a);
      if (!got) continue;
      ++good;
      EXPECT_EQ(*got, v) << "register " << a;
    }
    EXPECT_GE(good, 10);
    const LinkStatsSnapshot stats = linkStats(c_);
    EXPECT_GT(stats.errors(), 0u);  // the faults did happen
    ASSERT_FALSE(disconnectInverter(c_));
  }
}

// The faults that once shifted every later reply by one: a reply sent twice
// at the line's pace, and a late reply from a drive deaf meanwhile. Every
// parameter holds a value of its own, and a table read at the line's pace
// ends with each row holding its own register's value, or failed; never
// another row's. The link's figures say what happened.
TEST_F(LinkTest, ATableReadTakesNoRowFromAnotherRegister) {
  for (const char* fault : {"double=40@req=100", "double=16@every=30", "busy=150@every=40", "late=20@req=50"}) {
    start("M110", {"--distinct", "--line-speed", "--fault", fault});
    c_.Mb.Timeout = std::chrono::nanoseconds(100ms).count();  // the one the simulator's late faults count from
    ASSERT_FALSE(connectInverter(c_));
    ASSERT_FALSE(readParams(c_)) << fault;
    std::set<std::uint16_t> anyRows;
    for (const Param& p : c_.Params) anyRows.insert(static_cast<std::uint16_t>(p.Address * 7 + 1000));
    int own = 0;
    for (const Param& p : c_.Params) {
      if (!p.Known_) continue;
      if (p.Value == static_cast<std::uint16_t>(p.Address * 7 + 1000)) {
        ++own;
      } else {
        // A register the drive keeps moving (its monitor values) holds its own.
        EXPECT_EQ(anyRows.count(p.Value), 0u) << fault << ": " << p.Code << " holds another row's " << p.Value;
      }
    }
    EXPECT_GE(own, static_cast<int>(c_.Params.size()) - 5) << fault;
    const LinkStatsSnapshot st = linkStats(c_);
    EXPECT_GT(st.errors() + st.StaleDropped, 0u) << fault;
    ASSERT_FALSE(disconnectInverter(c_));
  }
}

TEST_F(LinkTest, StatisticsCountWhatHappened) {
  // Each fault on a register of its own, so that every try of a read meets
  // it: a read in doubt is tried twice, a refusal once.
  start("H700", {"--fault", "noreply@reg=11", "--fault", "crc@reg=12", "--fault", "slave@reg=13", "--fault",
                 "exception=2@reg=14", "--fault", "double=1@reg=15", "--fault", "count=3@reg=16", "--fault",
                 "delay=300@reg=17"});
  // Wide of any delay a loaded machine adds, so that only the faults time out.
  c_.Mb.Timeout = std::chrono::nanoseconds(200ms).count();
  ASSERT_FALSE(connectInverter(c_));
  EXPECT_EQ(linkStats(c_).Requests, 0u);
  for (std::uint16_t reg : {10, 11, 12, 13, 14, 15, 16, 17, 10}) readReg(c_, reg);
  const LinkStatsSnapshot s = linkStats(c_);
  EXPECT_EQ(s.Requests, 15u);
  EXPECT_EQ(s.Ok, 3u);  // register 10 twice, and 15 at its second try (its copy drained)
  const auto count = [&](LinkFault f) { return s.Errors[static_cast<int>(f)]; };
  EXPECT_EQ(count(LinkFault::kTimeout), 4u);  // no reply, and one 300 ms late for 200, twice each
  EXPECT_EQ(count(LinkFault::kCrc), 2u);
  EXPECT_EQ(count(LinkFault::kSlave), 2u);
  EXPECT_EQ(count(LinkFault::kException), 1u);
  EXPECT_EQ(count(LinkFault::kStale), 1u);
  EXPECT_EQ(count(LinkFault::kFrame), 2u);
  EXPECT_EQ(count(LinkFault::kIo), 0u);
  EXPECT_GE(s.StaleDropped, 3u);  // register 15's copies, register 17's late replies
  EXPECT_EQ(s.RttCount, 6u);      // the good replies, the exception and the malformed ones
  EXPECT_TRUE(s.Answering.has_value() && *s.Answering);
  EXPECT_TRUE(s.LastOkAt.has_value());
  EXPECT_EQ(s.LastError, "serial: timeout");  // register 17
  ASSERT_FALSE(connectInverter(c_));  // a connect starts the count again
  EXPECT_EQ(linkStats(c_).Requests, 0u);
}

TEST_F(LinkTest, ReplugIsFoundWithoutAReconnect) {
  // The adapter is pulled out while reads go on, and plugged in again at the
  // same path (as another device node): the link reopens it by itself.
  TempDir dir;
  const std::string link = dir.path() + "/drive";
  start("H700", {"--link", link, "--fault", "vanish=1500@req=3"});
  c_.Mb.Port = link;
  ASSERT_FALSE(connectInverter(c_));
  std::vector<std::string> outcomes;
  bool lost = false, back = false;
  for (int i = 0; i < 24 && !back; ++i) {
    Result<std::uint16_t> v = readReg(c_, 10);
    outcomes.push_back(v ? "ok" : v.error().text());
    if (!v) lost = true;
    if (v && lost) back = true;
    // The port's fault is that of the read that failed there, and goes with
    // the read that gets through.
    EXPECT_EQ(linkState(c_).PortFault, v.error().is(ErrorKind::kIo) ? v.error().text() : "");
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(lost);
  EXPECT_TRUE(back) << joinStrings(outcomes, ", ");
  EXPECT_TRUE(c_.Connected);
  EXPECT_GE(linkStats(c_).Reopens, 1u);
  // While the device was away, reads said so: the line is gone, then the path.
  const bool saidGone = std::any_of(outcomes.begin(), outcomes.end(), [](const std::string& o) {
    return o == "input/output error" || o == "no such file or directory";
  });
  EXPECT_TRUE(saidGone) << joinStrings(outcomes, ", ");
}

// What the connection card shows of the port: why a connect could not open
// it, until one does; a port that works while the drive is silent is no
// fault of the port.
TEST_F(LinkTest, TheLinkStateSaysWhatIsWrongWithThePort) {
  start("H700", {"--fault", "noreply@reg=11"});
  const std::string device = c_.Mb.Port;
  c_.Mb.Port = "/dev/torvenix-no-such-port";
  EXPECT_TRUE(connectInverter(c_));
  EXPECT_FALSE(c_.Connected);
  EXPECT_EQ(linkState(c_).OpenError, "no such file or directory");

  c_.Mb.Port = device;
  ASSERT_FALSE(connectInverter(c_));
  LinkState s = linkState(c_);
  EXPECT_EQ(s.OpenError, "");
  EXPECT_EQ(s.PortFault, "");
  EXPECT_FALSE(s.Stats.Answering.has_value());

  EXPECT_EQ(readReg(c_, 11).error().text(), "serial: timeout");
  s = linkState(c_);
  EXPECT_EQ(s.Stats.Answering, false);
  EXPECT_EQ(s.PortFault, "");
}
