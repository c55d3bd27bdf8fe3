// The gateway on the simulator's line of three drives, asked by clients that
// are not ours: Debian's mbpoll and python3-pymodbus. Frames no client
// library would send go out as raw bytes on a socket.
#include "gateway/gateway.h"

#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/time_text.h"
#include "drive/audit_trail.h"
#include "drive/connection.h"
#include "drive/station.h"
#include "drive/write_path.h"
#include "support/broker.h"
#include "support/drive_record.h"
#include "support/log_capture.h"
#include "support/raw_client.h"
#include "support/simulator.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// What --distinct puts in a parameter register of the drive at `slave`.
std::uint16_t distinctValue(std::uint16_t address, int slave) {
  return static_cast<std::uint16_t>((address + 4681 * (slave - 1)) * 7 + 1000);
}

std::vector<std::uint16_t> distinctValues(std::uint16_t address, int count, int slave) {
  std::vector<std::uint16_t> out;
  for (int i = 0; i < count; ++i) out.push_back(distinctValue(static_cast<std::uint16_t>(address + i), slave));
  return out;
}

// A Modbus TCP frame as it goes on the socket; `length` other than the PDU's
// for frames that lie about it.
std::string frame(std::uint16_t transaction, std::uint8_t unit, const std::vector<std::uint8_t>& pdu,
                  std::uint16_t protocol = 0, int length = -1) {
  const auto n = static_cast<std::uint16_t>(length < 0 ? pdu.size() + 1 : length);
  std::string f{static_cast<char>(transaction >> 8), static_cast<char>(transaction & 0xFF),
                static_cast<char>(protocol >> 8),    static_cast<char>(protocol & 0xFF),
                static_cast<char>(n >> 8),           static_cast<char>(n & 0xFF),
                static_cast<char>(unit)};
  for (std::uint8_t b : pdu) f.push_back(static_cast<char>(b));
  return f;
}

std::string readFrame(std::uint16_t transaction, std::uint8_t unit, std::uint16_t address, std::uint16_t count,
                      std::uint8_t function = 3) {
  return frame(transaction, unit,
               {function, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address & 0xFF),
                static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count & 0xFF)});
}

// The next answer on the connection, empty when none comes in time.
std::string answer(RawClient& client, std::chrono::milliseconds wait = 5s) {
  std::string a = client.receiveBytes(6, wait);
  if (a.size() < 6) return "";
  const std::size_t length = static_cast<std::uint8_t>(a[4]) << 8 | static_cast<std::uint8_t>(a[5]);
  a += client.receiveBytes(length, wait);
  return a.size() == 6 + length ? a : "";
}

std::uint16_t transactionOf(const std::string& a) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(a[0]) << 8 | static_cast<std::uint8_t>(a[1]));
}

// The register values of a read's answer.
std::vector<std::uint16_t> valuesOf(const std::string& a) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 9; i + 1 < a.size(); i += 2) {
    out.push_back(static_cast<std::uint16_t>(static_cast<std::uint8_t>(a[i]) << 8 | static_cast<std::uint8_t>(a[i + 1])));
  }
  return out;
}

class GatewayTest : public testing::Test {
 protected:
  // Drives 1 and 2 (M110) and 7 (H700) on the simulator, every parameter
  // register of each holding a value of its own, listed in the record and
  // connected, with an audit trail; then the gateway on a free loopback
  // port with these settings (loopback clients allowed unless they say).
  void start(GatewayConfig settings = {}, ModbusGateway::Limits limits = {}, std::vector<std::string> simArgs = {}) {
    simArgs.insert(simArgs.end(), {"--drives", "1:M110,2:M110,7:H700", "--distinct"});
    sim_ = std::make_unique<Simulator>(simArgs);
    ASSERT_FALSE(sim_->device().empty());
    ASSERT_FALSE(layDriveRecord(c_, "M110", sim_->device(), 100ms));
    c_.Drives = std::vector<DriveEntry>{{"Вентилятор 1", 1, "M110"}, {"Вентилятор 2", 2, "M110"}, {"Конвейер", 7, "H700"}};
    ASSERT_FALSE(checkDriveList(c_));
    c_.Audit = std::make_shared<AuditTrail>(dir_.file("torvenix.db"), 1000);
    ASSERT_FALSE(connectInverter(c_));
    port_ = freeLoopbackPort();
    settings.Listen = "127.0.0.1:" + std::to_string(port_);
    if (settings.Allow.empty()) settings.Allow = {"127.0.0.0/8"};
    gateway_ = std::make_unique<ModbusGateway>(c_, settings, limits);
    ASSERT_FALSE(gateway_->start());
  }
  void TearDown() override {
    if (gateway_) gateway_->stop();
    stationOf(c_).stopPoller();
    disconnectInverter(c_);
  }

  // pymodbus's answers to the requests (see pymodbus_client.py), sent on one
  // connection from `from`.
  Json pymodbus(const Json& requests, const std::string& from = "") {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(TORVENIX_SOURCE_DIR) + "/tests/gateway/pymodbus_client.py",
                                  std::to_string(port_), requests.dump()};
    if (!from.empty()) argv.push_back(from);
    const RunResult r = runProcess(ProcessSpec{argv, "", {}});
    Result<Json> j = jsonParse(r.Out);
    EXPECT_TRUE(j) << r.Out << r.Err;
    return j ? *j : Json();
  }

  // mbpoll with these options against the gateway, writing `values` when
  // there are any.
  RunResult mbpoll(std::vector<std::string> args, const std::vector<std::string>& values = {}) {
    args.insert(args.begin(), {"/usr/bin/mbpoll", "-m", "tcp", "-p", std::to_string(port_), "-1", "-o", "5"});
    args.push_back("127.0.0.1");
    args.insert(args.end(), values.begin(), values.end());
    return runProcess(ProcessSpec{args, "", {}});
  }

  std::vector<AuditRecord> trail() {
    Result<std::vector<AuditRecord>> r = c_.Audit->newest(100);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<AuditRecord>{};
  }

  std::size_t count(const std::string& text) {
    const std::string log = log_.text();
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  TempDir dir_;
  LogCapture log_;
  std::unique_ptr<Simulator> sim_;
  Config c_;
  std::unique_ptr<ModbusGateway> gateway_;
  int port_ = 0;
};

}  // namespace

TEST_F(GatewayTest, EachRequestReachesTheDriveItsUnitIdNamesOrIsRefusedWithItsException) {
  // Drive 1 refuses register 100 with an exception of its own; drive 7
  // never answers for register 4000. (Registers 2, 3 and 5 of an M110 are
  // its control registers, which the simulator keeps.)
  start({}, {}, {"--fault", "exception=6@reg=100,id=1", "--fault", "noreply@reg=4000,id=7"});
  const struct {
    Json request;
    Json answer;
  } cases[] = {
      {{{"function", 3}, {"unit", 1}, {"address", 6}, {"count", 10}}, {{"values", distinctValues(6, 10, 1)}}},
      {{{"function", 4}, {"unit", 2}, {"address", 6}, {"count", 10}}, {{"values", distinctValues(6, 10, 2)}}},
      {{{"function", 3}, {"unit", 7}, {"address", 5}, {"count", 3}}, {{"values", distinctValues(5, 3, 7)}}},
      {{{"function", 3}, {"unit", 1}, {"address", 6}, {"count", 18}}, {{"values", distinctValues(6, 18, 1)}}},
      {{{"function", 3}, {"unit", 9}, {"address", 0}, {"count", 1}}, {{"exception", 10}}},   // no drive at 9
      {{{"function", 1}, {"unit", 1}, {"address", 0}, {"count", 8}}, {{"exception", 1}}},    // coils
      {{{"function", 6}, {"unit", 1}, {"address", 9}, {"value", 200}}, {{"exception", 1}}},  // writes are off
      {{{"function", 16}, {"unit", 1}, {"address", 9}, {"values", {200, 300}}}, {{"exception", 1}}},
      {{{"function", 3}, {"unit", 7}, {"address", 65535}, {"count", 2}}, {{"exception", 2}}},  // past 65535
      {{{"function", 3}, {"unit", 1}, {"address", 100}, {"count", 1}}, {{"exception", 6}}},   // the drive's own
      {{{"function", 3}, {"unit", 7}, {"address", 4000}, {"count", 1}}, {{"exception", 11}}},  // the drive is silent
      {{{"function", 3}, {"unit", 2}, {"address", 0}, {"count", 2}}, {{"values", distinctValues(0, 2, 2)}}},  // and on
  };
  Json requests = Json::array();
  for (const auto& c : cases) requests.push_back(c.request);
  const Json answers = pymodbus(requests);
  ASSERT_EQ(answers.size(), std::size(cases)) << answers.dump();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(answers[i], cases[i].answer) << cases[i].request.dump();
  }
  EXPECT_TRUE(trail().empty());  // nothing was written

  // The most one read may ask for (registers 0 to 30 are the H700's first
  // parameters).
  const Json most = pymodbus(Json::array({{{"function", 3}, {"unit", 7}, {"address", 0}, {"count", 125}}}));
  ASSERT_EQ(most[0]["values"].size(), 125u) << most.dump();
  EXPECT_EQ(std::vector<std::uint16_t>(most[0]["values"].begin(), most[0]["values"].begin() + 31), distinctValues(0, 31, 7));

  // mbpoll counts registers from 1 and asks several drives in turn.
  const RunResult polled = mbpoll({"-a", "1,2,7", "-r", "3", "-c", "2"});
  EXPECT_EQ(polled.Status, 0) << polled.Out << polled.Err;
  for (int slave : {1, 2, 7}) {
    EXPECT_NE(polled.Out.find("-- Polling slave " + std::to_string(slave)), std::string::npos) << polled.Out;
  }
  EXPECT_NE(polled.Out.find("[3]: \t" + std::to_string(static_cast<std::int16_t>(distinctValue(2, 7)))), std::string::npos)
      << polled.Out;

  const GatewayStatus s = gateway_->status();
  EXPECT_EQ(s.Requests, std::size(cases) + 4);
  const std::map<int, std::uint64_t> exceptions{{1, 3}, {2, 1}, {6, 1}, {10, 1}, {11, 1}};
  EXPECT_EQ(s.Exceptions, exceptions);
}

TEST_F(GatewayTest, WritesGoThroughTheWritePathIntoTheAuditTrail) {
  GatewayConfig settings;
  settings.Writes = true;
  // Drive 2 acknowledges a write of P010 and keeps its old value.
  start(settings, {}, {"--fault", "nostore@reg=10,id=2"});
  const struct {
    Json request;
    Json answer;
    std::vector<std::string> results;  // of the records the request adds, oldest first
  } cases[] = {
      {{{"function", 6}, {"unit", 2}, {"address", 9}, {"value", 200}}, {{"value", 200}}, {"ok"}},
      {{{"function", 6}, {"unit", 2}, {"address", 9}, {"value", 0}},
       {{"exception", 3}},
       {"значение параметра P009 (0) меньше доступного минимума 0.1 (1)"}},
      {{{"function", 6}, {"unit", 1}, {"address", 22}, {"value", 5}}, {{"exception", 4}}, {"параметр P022 только для чтения"}},
      {{{"function", 6}, {"unit", 2}, {"address", 10}, {"value", 250}},
       {{"exception", 4}},
       {"ПЧ не принял значение параметра P010: записано 25.0 с, прочитано " +
        std::to_string(distinctValue(10, 2) / 10) + "." + std::to_string(distinctValue(10, 2) % 10) + " с"}},
      {{{"function", 16}, {"unit", 7}, {"address", 5}, {"values", {1, 100}}}, {{"count", 2}}, {"ok", "ok"}},
      // Register by register: the first refused ends the request, the ones
      // before it stay written.
      {{{"function", 16}, {"unit", 1}, {"address", 21}, {"values", {2, 5, 7}}},
       {{"exception", 4}},
       {"ok", "параметр P022 только для чтения"}},
      {{{"function", 6}, {"unit", 9}, {"address", 9}, {"value", 1}}, {{"exception", 10}}, {}},
  };
  std::size_t records = 0;
  for (const auto& c : cases) {
    const Json answers = pymodbus(Json::array({c.request}));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], c.answer) << c.request.dump();
    const std::vector<AuditRecord> all = trail();
    ASSERT_EQ(all.size(), records + c.results.size()) << c.request.dump();
    for (std::size_t i = 0; i < c.results.size(); ++i) {
      const AuditRecord& r = all[c.results.size() - 1 - i];
      EXPECT_EQ(r.Result, c.results[i]) << c.request.dump();
      EXPECT_EQ(r.Source, "gateway");
      EXPECT_EQ(r.Remote, "127.0.0.1");
      EXPECT_EQ(r.SlaveId, c.request["unit"].get<int>());
    }
    records = all.size();
  }
  // What the drives hold now, read back through the gateway by mbpoll.
  const RunResult polled = mbpoll({"-a", "2", "-r", "10", "-c", "1"});
  EXPECT_NE(polled.Out.find("[10]: \t200"), std::string::npos) << polled.Out << polled.Err;
  // mbpoll writes as well (function 6 for one value).
  const RunResult wrote = mbpoll({"-a", "1", "-r", "10"}, {"300"});
  EXPECT_EQ(wrote.Status, 0) << wrote.Out << wrote.Err;
  EXPECT_EQ(trail()[0].Readback, 300);
  EXPECT_EQ(trail()[0].Drive, "Вентилятор 1");
}

TEST_F(GatewayTest, RequestsInFlightAreAnsweredWithTheirOwnTransactionIds) {
  start();
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  std::string burst;
  const std::uint8_t units[] = {1, 2, 7};
  for (std::uint16_t i = 0; i < ModbusGateway::kMostInFlight; ++i) {
    burst += readFrame(static_cast<std::uint16_t>(1000 + i), units[i % 3], static_cast<std::uint16_t>(6 + i), 2, i % 2 == 0 ? 3 : 4);
  }
  ASSERT_TRUE(client.send(burst));
  for (std::uint16_t i = 0; i < ModbusGateway::kMostInFlight; ++i) {
    const std::string a = answer(client);
    ASSERT_FALSE(a.empty()) << "answer " << i;
    EXPECT_EQ(transactionOf(a), 1000 + i);
    EXPECT_EQ(static_cast<std::uint8_t>(a[6]), units[i % 3]);
    EXPECT_EQ(valuesOf(a), distinctValues(static_cast<std::uint16_t>(6 + i), 2, units[i % 3])) << "answer " << i;
  }
}

// Stopping with four clients' requests queued and one on the line: the stop
// waits for that one only, every connection is closed, and a gateway started
// after it is answered at once, so nothing was left holding the line.
TEST_F(GatewayTest, StoppingWithRequestsWaitingEndsAndLeavesTheLineFree) {
  start({}, {}, {"--line-speed"});
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int k = 0; k < 4; ++k) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->connected());
    std::string burst;
    for (std::uint16_t i = 0; i < ModbusGateway::kMostInFlight; ++i) burst += readFrame(i, 7, 6, 60);
    ASSERT_TRUE(clients.back()->send(burst));
  }
  ASSERT_FALSE(answer(*clients[0]).empty());
  gateway_->stop();
  std::size_t answered = 1;
  for (auto& client : clients) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    std::string rest;
    while (!client->closed() && std::chrono::steady_clock::now() < until) rest += client->receive(200ms, false);
    EXPECT_TRUE(client->closed());
    answered += rest.size() / (9 + 2 * 60);
  }
  EXPECT_LT(answered, 4 * ModbusGateway::kMostInFlight) << "the waiting requests were carried";

  port_ = freeLoopbackPort();
  GatewayConfig settings;
  settings.Listen = "127.0.0.1:" + std::to_string(port_);
  settings.Allow = {"127.0.0.0/8"};
  gateway_ = std::make_unique<ModbusGateway>(c_, settings);
  ASSERT_FALSE(gateway_->start());
  RawClient again(port_);
  ASSERT_TRUE(again.send(readFrame(77, 2, 6, 2)));
  const std::string a = answer(again);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(transactionOf(a), 77);
  EXPECT_EQ(valuesOf(a), distinctValues(6, 2, 2));
}

// Each frame on a connection of its own, beside a client that keeps asking:
// a frame out of step closes its own connection, one line in the log for
// each kind, and the other client is answered as before.
TEST_F(GatewayTest, MalformedFramesCloseTheirConnectionAndNoOther) {
  GatewayConfig settings;
  settings.Writes = true;
  start(settings);
  RawClient bystander(port_);
  const auto bystanderServed = [&] {
    if (!bystander.send(readFrame(77, 7, 3, 2))) return false;
    const std::string a = answer(bystander);
    return !a.empty() && transactionOf(a) == 77 && valuesOf(a) == distinctValues(3, 2, 7);
  };
  ASSERT_TRUE(bystanderServed());

  const struct {
    std::string name;
    std::string bytes;
    int exception;  // the answer's; 0: the connection is closed without one
    std::string log;
  } cases[] = {
      {"protocol 1", frame(1, 1, {3, 0, 0, 0, 1}, 1), 0, "кадр с идентификатором протокола 1 вместо 0"},
      // The same kind again: closed, and no line more.
      {"protocol 0x4854, an HTTP request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0, ""},
      {"length 1", frame(2, 1, {}, 0, 1), 0, "кадр с длиной 1 вне пределов 2–254"},
      {"length 255", frame(3, 1, {3, 0, 0, 0, 1}, 0, 255), 0, ""},
      {"a read one byte long", frame(4, 1, {3, 0, 0, 0, 1, 0}), 0, "кадр функции 3 с длиной 7, не согласной с её полями"},
      {"a write told short", frame(5, 1, {6, 0, 9, 0}), 0, ""},
      {"16 with a byte count past its end", frame(6, 1, {16, 0, 9, 0, 1, 4, 0, 1}), 0, ""},
      // Whole frames with bad fields are answered, and the connection stays.
      {"quantity 0", readFrame(7, 1, 0, 0), 3, ""},
      {"quantity 126", readFrame(8, 1, 0, 126), 3, ""},
      {"16 with a byte count other than twice its quantity", frame(9, 1, {16, 0, 9, 0, 2, 2, 0, 1}), 3, ""},
      {"16 of no register", frame(10, 1, {16, 0, 9, 0, 0, 0}), 3, ""},
      {"function 43", frame(11, 1, {43, 14, 1, 0}), 1, ""},
      {"function 0x83", frame(12, 1, {0x83, 0, 0, 0, 1}), 1, ""},
      {"unit 0", readFrame(13, 0, 0, 1), 10, ""},
  };
  for (const auto& c : cases) {
    RawClient client(port_);
    ASSERT_TRUE(client.send(c.bytes)) << c.name;
    const std::string a = answer(client, 3s);
    if (c.exception == 0) {
      EXPECT_EQ(a, "") << c.name;
      EXPECT_TRUE(client.closed()) << c.name;
      if (!c.log.empty()) {
        EXPECT_EQ(count("шлюз Modbus TCP: клиент 127.0.0.1 прислал " + c.log + ", соединение закрыто"), 1u) << c.name;
      }
    } else {
      ASSERT_EQ(a.size(), 9u) << c.name;
      EXPECT_EQ(static_cast<std::uint8_t>(a[7]), (static_cast<std::uint8_t>(c.bytes[7]) | 0x80)) << c.name;
      EXPECT_EQ(static_cast<int>(a[8]), c.exception) << c.name;
      EXPECT_FALSE(client.closed()) << c.name;
    }
    EXPECT_TRUE(bystanderServed()) << c.name;
  }
  // One line for each kind, not one a frame.
  EXPECT_EQ(count("прислал"), 3u) << log_.text();
  // Nothing was written.
  EXPECT_TRUE(trail().empty());

  // A frame that comes in pieces is one frame.
  const std::string whole = readFrame(14, 2, 4, 1);
  ASSERT_TRUE(bystander.send(whole.substr(0, 5)));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(bystander.send(whole.substr(5)));
  const std::string a = answer(bystander);
  EXPECT_EQ(transactionOf(a), 14);
  EXPECT_EQ(valuesOf(a), distinctValues(4, 1, 2));
}

TEST_F(GatewayTest, TheAllowListIsCheckedBeforeAnythingIsRead) {
  GatewayConfig settings;
  settings.Allow = {"127.0.0.1/32", "::1/128"};
  start(settings);
  const Json request = Json::array({{{"function", 3}, {"unit", 1}, {"address", 0}, {"count", 1}}});
  EXPECT_EQ(pymodbus(request, "127.0.0.1")[0], Json({{"values", distinctValues(0, 1, 1)}}));
  for (int i = 0; i < 2; ++i) {
    const Json refused = pymodbus(request, "127.0.0.2");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0].contains("error")) << refused.dump();
  }
  RawClient raw(port_, "127.0.0.3");
  raw.send(readFrame(1, 1, 0, 1));
  EXPECT_EQ(answer(raw, 3s), "");
  EXPECT_TRUE(raw.closed());
  EXPECT_EQ(count("шлюз Modbus TCP: соединение с адреса 127.0.0.2 закрыто: адрес не входит в разрешённые сети (allow)"), 1u)
      << log_.text();
  EXPECT_EQ(count("соединение с адреса 127.0.0.3 закрыто"), 1u);
  EXPECT_EQ(gateway_->status().Requests, 1u);
}

TEST_F(GatewayTest, SilentAndHalfSentClientsAreLetGoAndTheNewestBeyondTheCapIsClosed) {
  GatewayConfig settings;
  settings.MaxClients = 2;
  start(settings, ModbusGateway::Limits{1500ms, 500ms});
  RawClient busy(port_), halfSent(port_);
  ASSERT_TRUE(busy.send(readFrame(1, 1, 0, 1)));
  ASSERT_FALSE(answer(busy).empty());
  // Both are served: a third is one too many.
  RawClient third(port_);
  third.send(readFrame(1, 1, 0, 1));
  EXPECT_EQ(answer(third, 2s), "");
  EXPECT_TRUE(third.closed());
  EXPECT_EQ(count("шлюз Modbus TCP: соединение с адреса 127.0.0.1 закрыто: достигнут предел клиентов (max_clients = 2)"), 1u)
      << log_.text();
  EXPECT_EQ(gateway_->status().Clients.size(), 2u);

  // Half a frame and no more; the busy client asks every 300 ms meanwhile.
  ASSERT_TRUE(halfSent.send(readFrame(2, 1, 0, 1).substr(0, 9)));
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(busy.send(readFrame(static_cast<std::uint16_t>(10 + i), 2, 0, 1)));
    EXPECT_FALSE(answer(busy).empty()) << i;
  }
  EXPECT_EQ(answer(halfSent, 100ms), "");
  EXPECT_TRUE(halfSent.closed());
  EXPECT_EQ(count("шлюз Modbus TCP: клиент 127.0.0.1 не дослал кадр за 500 мс, соединение закрыто"), 1u);
  EXPECT_FALSE(busy.closed());

  // Now silent, the busy client goes too, and a new one takes its place.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(busy.receiveBytes(1, 100ms), "");
  EXPECT_TRUE(busy.closed());
  EXPECT_EQ(count("шлюз Modbus TCP: клиент 127.0.0.1 молчит 1500 мс, соединение закрыто"), 1u);
  EXPECT_TRUE(gateway_->status().Clients.empty());
  RawClient next(port_);
  ASSERT_TRUE(next.send(readFrame(3, 7, 1, 1)));
  EXPECT_EQ(valuesOf(answer(next)), distinctValues(1, 1, 7));
}

// The program itself with its gateway on: mbpoll and pymodbus read and
// write the drives through it while the panel reads and writes the same
// line and the poller keeps the drives' states, and the panel's routes tell
// how the gateway is.
TEST(GatewayRunTest, ClientsAndThePanelShareTheLine) {
  TempDir dir, elsewhere;
  std::filesystem::create_symlink(TORVENIX_BINARY, dir.file("torvenix"));
  Simulator sim({"--drives", "1:M110,2:M110,7:H700", "--distinct"});
  ASSERT_FALSE(sim.device().empty());
  const int webPort = freeLoopbackPort(), gatewayPort = freeLoopbackPort();
  const Json config = {
      {"mb", {{"port", sim.device()}, {"poll_ms", 200}}},
      {"drives", Json::array({{{"name", "Вентилятор 1"}, {"slave_id", 1}, {"type", "M110"}},
                              {{"name", "Вентилятор 2"}, {"slave_id", 2}, {"type", "M110"}},
                              {{"name", "Конвейер"}, {"slave_id", 7}, {"type", "H700"}}})},
      {"web", {{"address", "127.0.0.1:" + std::to_string(webPort)}}},
      {"gateway", {{"listen", "127.0.0.1:" + std::to_string(gatewayPort)}, {"writes", true}}}};
  dir.write("config.json", config.dump());
  Subprocess program(ProcessSpec{{dir.file("torvenix"), "-browser=false"}, elsewhere.path(), {{"EXTDATA", std::nullopt}}});
  ASSERT_TRUE(program.waitForStdout("для завершения работы программы нажмите", 30s)) << program.err();
  httplib::Client web("127.0.0.1", webPort);
  web.set_read_timeout(30, 0);
  const auto getJson = [&web](const std::string& path) {
    auto r = web.Get(path.c_str());
    Result<Json> j = r ? jsonParse(r->body) : Result<Json>(Error("no answer"));
    return j ? *j : Json();
  };

  // The panel: the line's drives and a parameter of the conveyor written
  // again and again.
  std::atomic<bool> stop{false};
  std::atomic<int> panelWrites{0}, panelFailures{0};
  std::thread panel([&] {
    httplib::Client p("127.0.0.1", webPort);
    p.set_read_timeout(30, 0);
    for (int i = 0; !stop; ++i) {
      auto w = p.Post("/writereg/?drive=%D0%9A%D0%BE%D0%BD%D0%B2%D0%B5%D0%B9%D0%B5%D1%80", {},
                      R"({"Address": 6, "Value": )" + std::to_string(10 + i % 100) + "}", "application/json");
      (w && w->body == "ok" ? panelWrites : panelFailures)++;
      auto d = p.Get("/drives/");
      if (!d || d->status != 200) panelFailures++;
    }
  });

  const std::string script = std::string(TORVENIX_SOURCE_DIR) + "/tests/gateway/pymodbus_client.py";
  const Json requests = Json::array({{{"function", 6}, {"unit", 2}, {"address", 9}, {"value", 250}},
                                     {{"function", 3}, {"unit", 2}, {"address", 9}, {"count", 2}},
                                     {{"function", 4}, {"unit", 7}, {"address", 7}, {"count", 3}},
                                     {{"function", 3}, {"unit", 9}, {"address", 0}, {"count", 1}}});
  const RunResult py = runProcess(
      ProcessSpec{{"/usr/bin/python3", script, std::to_string(gatewayPort), requests.dump()}, "", {}});
  Result<Json> answers = jsonParse(py.Out);
  ASSERT_TRUE(answers) << py.Out << py.Err;
  EXPECT_EQ(*answers, Json::parse(R"([{"value": 250}, {"values": [250, )" + std::to_string(distinctValue(10, 2)) +
                                  R"(]}, {"values": )" + Json(distinctValues(7, 3, 7)).dump() +
                                  R"(}, {"exception": 10}])"));
  for (int i = 0; i < 3; ++i) {
    const RunResult polled = runProcess(ProcessSpec{{"/usr/bin/mbpoll", "-m", "tcp", "-p", std::to_string(gatewayPort),
                                                     "-1", "-o", "5", "-a", "1,7", "-r", "8", "-c", "2", "127.0.0.1"},
                                                    "", {}});
    EXPECT_EQ(polled.Status, 0) << polled.Out << polled.Err;
    EXPECT_NE(polled.Out.find("[8]: \t" + std::to_string(distinctValue(7, 1))), std::string::npos) << polled.Out;
  }

  // A client connected now is listed; the counts are the run's.
  RawClient held(gatewayPort);
  ASSERT_TRUE(held.send(readFrame(1, 1, 6, 1)));
  ASSERT_FALSE(answer(held).empty());
  const Json s = getJson("/gateway/");
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["listen"], "127.0.0.1:" + std::to_string(gatewayPort));
  EXPECT_EQ(s["writes"], true);
  EXPECT_EQ(s["error"], nullptr);
  EXPECT_EQ(s["requests"], 4 + 3 * 2 + 1);
  EXPECT_EQ(s["exceptions"], Json({{"10", 1}}));
  ASSERT_EQ(s["clients"].size(), 1u) << s.dump();
  EXPECT_TRUE(s["clients"][0]["address"].get<std::string>().starts_with("127.0.0.1:")) << s.dump();
  EXPECT_EQ(s["clients"][0]["requests"], 1);
  EXPECT_EQ(s["clients"][0]["exceptions"], 0);
  EXPECT_TRUE(parseRfc3339(s["clients"][0]["connected_since"].get<std::string>())) << s.dump();

  auto metrics = web.Get("/metrics");
  ASSERT_TRUE(metrics);
  for (const std::string line : {"\ntorvenix_gateway_requests_total 11\n", "\ntorvenix_gateway_exceptions_total{code=\"10\"} 1\n",
                                 "\ntorvenix_gateway_clients 1\n"}) {
    EXPECT_NE(metrics->body.find(line), std::string::npos) << line << metrics->body;
  }
  dir.write("metrics.txt", metrics->body);
  const RunResult promtool =
      runProcess(ProcessSpec{{"/bin/sh", "-c", "promtool check metrics < " + dir.file("metrics.txt")}, "", {}});
  EXPECT_EQ(promtool.Status, 0) << promtool.Out << promtool.Err;

  stop = true;
  panel.join();
  EXPECT_GT(panelWrites, 0);
  EXPECT_EQ(panelFailures, 0);
  // Both kinds of write in the one audit trail, each named by its source.
  const Json audit = getJson("/audit/?limit=1000");
  std::set<std::string> sources;
  for (const Json& r : audit) sources.insert(r["source"].get<std::string>());
  EXPECT_EQ(sources, (std::set<std::string>{"gateway", "web"}));

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(30s), 0);
  EXPECT_NE(program.out().find("шлюз Modbus TCP: приём запросов на 127.0.0.1:" + std::to_string(gatewayPort)),
            std::string::npos);
  EXPECT_NE(program.out().find("шлюз Modbus TCP: остановлен"), std::string::npos);
}
