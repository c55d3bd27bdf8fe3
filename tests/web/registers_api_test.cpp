// Register and monitoring endpoints against the simulator on a real line.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "drive/table.h"
#include "base/text.h"
#include "drive/audit_trail.h"
#include "drive/connection.h"
#include "drive/snapshots.h"
#include "drive/registers.h"
#include "drive/table.h"
#include "drive/write_path.h"
#include "support/simulator.h"
#include "support/temp_dir.h"
#include "support/web_fixture.h"

namespace {

using namespace std::chrono_literals;

// Each test starts its own simulator, then serves the program connected to that simulator's
// device. start must build sim_ before it calls serve, because configure dereferences sim_.
class RegistersApiTest : public WebTest {
 protected:
  // A simulated drive of `model`, and the program with `selected` (the same
  // model unless given) connected to it.
  void start(const std::string& model, std::vector<std::string> simArgs = {}, const std::string& selected = "") {
    // The model arguments go after any fault or line options the caller passes.
    simArgs.insert(simArgs.end(), {"--model", model});
    sim_ = std::make_unique<Simulator>(simArgs);
    // An empty `selected` means the drive's own model. Passing another model produces a mismatched
    // table, which ModelWarningTest relies on.
    serve(selected.empty() ? model : selected);
    // A fatal assertion here only returns from start, not from the test that called it.
    ASSERT_EQ(body("/connect/"), "ok");
  }
  // This dereferences sim_, so it is valid only after start has created the simulator.
  void configure(Config& c) override { c.Mb.Port = sim_->device(); }

  std::uint16_t addressOf(const std::string& code) {
    // Reads the table row under the fixture lock. The result is dereferenced unchecked, so the
    // code must exist in the selected model.
    return locked([&] { return getParamByCode(c_, code)->Address; });
  }
  // Reads through the HTTP route, not the table. std::stoi throws if the body is an error text
  // instead of a number. The cast keeps the low 16 bits.
  std::uint16_t valueAt(std::uint16_t address) { return static_cast<std::uint16_t>(std::stoi(body("/readreg/" + std::to_string(address)))); }

  std::unique_ptr<Simulator> sim_;
};

}  // namespace

TEST_F(RegistersApiTest, ReadOneRegister) {
  start("M110");
  // An empty address answers with an empty body, not with a parse error.
  EXPECT_EQ(body("/readreg/"), "");
  EXPECT_EQ(body("/readreg/abc"), "parsing \"abc\": invalid syntax");
  // Extra path segments after the address are ignored.
  EXPECT_EQ(body("/readreg/4/x"), "500");  // P004, 50.0 Hz
  // 65540 = 65536 + 4, so only the low 16 bits are used and register 4 is read.
  EXPECT_EQ(body("/readreg/65540"), "500");  // the low 16 bits
  ASSERT_EQ(post("/writereg/", R"({"address":9,"value":123})")->body, "ok");  // P009, 12.3 s
  EXPECT_EQ(body("/readreg/9"), "123");
  // A single read also lands in the table.
  EXPECT_NE(body("/params/").find(R"("address":9,"value":123,)"), std::string::npos);
}

TEST_F(RegistersApiTest, CheckedWrites) {
  start("V500");
  // An empty logLine skips the log check for that case.
  const struct {
    std::string body, answer, logLine;
  } cases[] = {
      {R"({"address":272,"value":100})", "ok", "запись в регистр: 272 <- 100 (hex: 0110 <- 0064, bin: 100010000 <- 1100100)"},
      {R"({"Address":272,"Value":1})", "ok", "запись в регистр: 272 <- 1 (hex: 0110 <- 0001, bin: 100010000 <- 0001)"},
      {R"({"address":515,"value":101})", "значение параметра F1.03 (101) больше доступного максимума 100 (100)",
       "значение параметра F1.03 (101) больше доступного максимума 100 (100)"},
      {R"({"address":3584,"value":1})", "параметр F13.00 только для чтения", "параметр F13.00 только для чтения"},
      // The upper frequency limit is bounded by the maximum frequency the drive holds now.
      {R"({"address":268,"value":6000})", "значение параметра F0.12 (6000) больше доступного максимума F0.11 (5000)", ""},
      {R"({"address":8192,"value":0})", "ok", "запись в регистр: 8192 <- 0 (hex: 2000 <- 0000, bin: 10000000000000 <- 0000)"},
      {R"({"address":5,"value":70000})", "json: cannot unmarshal number 70000 into register.Value of type uint16", ""},
      {R"({"address":5,"value":-1})", "json: cannot unmarshal number -1 into register.Value of type uint16", ""},
      {"", "EOF", ""},
  };
  for (const auto& c : cases) {
    // Cases run in order against one drive, so later cases see earlier writes. The second case
    // leaves 1 in 272, which the readback after the loop expects.
    EXPECT_EQ(post("/writereg/", c.body)->body, c.answer) << c.body;
    if (!c.logLine.empty()) {
      // The leading space and trailing newline make only a whole log message match, not a prefix
      // of a longer one.
      EXPECT_NE(log_.text().find(" " + c.logLine + "\n"), std::string::npos) << c.logLine;
    }
  }
  EXPECT_EQ(valueAt(272), 1);
  // 515 (F1.03) was only ever sent 101, which was refused, so reading 0 shows the drive kept its
  // starting value.
  EXPECT_EQ(valueAt(515), 0);  // refused writes never reached the drive

  // EEPROM writing: the top bit on checked parameters of a listed model only.
  ASSERT_EQ(post("/seteeprom/", R"({"eeprom_enabled":true})")->body, "ok");
  EXPECT_EQ(post("/writereg/", R"({"address":272,"value":77})")->body, "ok");
  // 33040 = 0x8110 = 272 + 0x8000: in EEPROM mode the top bit is added to the logged address. 77
  // is 0x004D.
  EXPECT_NE(log_.text().find("запись в регистр: 33040 <- 77 (hex: 8110 <- 004D, bin: 1000000100010000 <- 1001101)\n"),
            std::string::npos);
  EXPECT_EQ(valueAt(272), 77);  // the simulated drive keeps RAM and EEPROM alike
  EXPECT_EQ(post("/writereg/", R"({"address":8192,"value":2})")->body, "ok");
  // 8192 (0x2000) is logged unchanged even in EEPROM mode: this address gets no top bit.
  EXPECT_NE(log_.text().find("запись в регистр: 8192 <- 2 "), std::string::npos);
}

TEST_F(RegistersApiTest, TheSetPointStopsAtItsMaximum) {
  // V500: the set-point is register 2, step 100, "max" 10000 (100 % of F0.11).
  start("V500");
  ASSERT_EQ(post("/writereg/", R"({"address":2,"value":820})")->body, "ok");  // 8.2 %
  const std::string refused = "задание частоты 150 (15000) больше доступного максимума 100 (10000)";
  // The set-point shows in units of the step: 15000 / 100 = 150, and 10001 becomes 100.01. Both
  // are checked against 10000.
  EXPECT_EQ(post("/writereg/", R"({"address":2,"value":15000})")->body, refused);
  EXPECT_NE(log_.text().find(" " + refused + "\n"), std::string::npos);
  EXPECT_EQ(post("/writereg/", R"({"address":2,"value":10001})")->body,
            "задание частоты 100.01 (10001) больше доступного максимума 100 (10000)");
  EXPECT_EQ(valueAt(2), 820);  // nothing refused reached the drive
  EXPECT_EQ(post("/writereg/", R"({"address":2,"value":10000})")->body, "ok");
  EXPECT_EQ(valueAt(2), 10000);
}

TEST_F(RegistersApiTest, WholeTableReadWriteAndViews) {
  start("M110");
  EXPECT_EQ(body("/readregs/"), "ok");
  EXPECT_NE(body("/params/").find(R"("code":"P004","name":)"), std::string::npos);
  // The table is changed directly under the lock, which bypasses the single-write checks.
  // /writeregs/ therefore has to check each row itself.
  locked([&] {
    for (Param& p : c_.Params) {
      if (p.Code == "P016") p.Value = 65000;  // out of 0.1 .. 3600.0
      if (p.Code == "P018") p.Value = 999;    // out of 0.0 .. 50.0
      if (p.Code == "P019") p.Value = 123;
    }
  });
  const std::string answer = body("/writeregs/");
  // The answer lists each refused row and still ends in "ok": refusals do not stop the table
  // write.
  EXPECT_EQ(answer.substr(answer.size() - 2), "ok");
  EXPECT_NE(answer.find("значение параметра P016 (65000) больше доступного максимума 3600.0 (36000)"), std::string::npos)
      << answer;
  EXPECT_NE(answer.find("значение параметра P018 (999) больше доступного максимума 50.0 (500)"), std::string::npos);
  EXPECT_NE(log_.text().find("запись регистров в ПЧ\n"), std::string::npos);
  EXPECT_EQ(valueAt(19), 123);
  // P016 was refused, so the drive never received 65000.
  EXPECT_NE(valueAt(16), 65000);

  auto r = get("/regshtml/");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The HTML view is a bare table: the body starts with the table tag and has no page around it.
  EXPECT_EQ(r->body.rfind("<table border=1", 0), 0u);
  r = get("/regscsv/");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/csv");
  EXPECT_EQ(r->get_header_value("Content-Disposition"), "attachment; filename=m110.csv");
  // The CSV download must match the model's file in dataSet byte for byte.
  EXPECT_EQ(r->body, std::string(*dataSet.read("m110.csv")));
  EXPECT_EQ(get("/params/")->get_header_value("Content-Type"), "application/javascript");
}

TEST_F(RegistersApiTest, ImportAndExport) {
  start("M110");
  ASSERT_EQ(body("/readregs/"), "ok");
  const struct {
    std::string body, answer;
  } cases[] = {
      {"", "ошибка импорта: EOF\n"},
      {"Code;Address;Value\n", "ok"},
      {"Code;Address;Value\nP004;4;451\nNOPE;1;2\nP005;5;11\n", "ok"},
      {"Code;Address;Value\nP006;6;452\nP007;7;12\nP008;8;x\nP009;9;13\n", "ошибка импорта: parsing \"x\": invalid syntax\n"},
      {"Code;Address;Value\nP1;1\n", "ошибка импорта: record on line 2: wrong number of fields\n"},
  };
  // Cases run in order on one table. A record with an unknown code (NOPE) is skipped without
  // error. Records before a bad one stay applied.
  for (const auto& c : cases) EXPECT_EQ(post("/importp/", c.body)->body, c.answer) << c.body;
  const auto value = [&](const std::string& code) { return locked([&] { return getParamByCode(c_, code)->Value; }); };
  EXPECT_EQ(value("P004"), 451);
  EXPECT_EQ(value("P006"), 452);
  // P007 came before the bad P008 record in the same import, so its 12 was kept.
  EXPECT_EQ(value("P007"), 12);
  EXPECT_EQ(value("P009"), 100);  // after the bad record nothing more is applied: the value read stays

  auto r = get("/exportp/?limit=true");
  const std::string disposition = r->get_header_value("Content-Disposition");
  EXPECT_EQ(disposition.rfind("attachment; filename=export-M110-limited-20", 0), 0u) << disposition;
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/csv");
  // `limit=true` leaves P209 out of the export.
  EXPECT_EQ(r->body.find("P209;"), std::string::npos);
  // Imported values are not the drive's: the export leaves them out.
  EXPECT_EQ(r->body.find("\nP004;"), std::string::npos);
  // The header lists rows whose table value came from an import, not from the drive: P004 to P007.
  // NOPE is not a row, so it does not appear.
  EXPECT_EQ(r->get_header_value("X-Unread-Codes"), "P004,P005,P006,P007");
  // P001 was only read, so its row is exported with the drive's value.
  EXPECT_NE(r->body.find("\nP001;1;1\n"), std::string::npos);
  // An empty `limit` counts as no limit, and the file name then lacks "limited".
  r = get("/exportp/?limit=");
  EXPECT_EQ(r->get_header_value("Content-Disposition").find("limited"), std::string::npos);
  EXPECT_NE(r->body.find("\nP209;209;"), std::string::npos);
  EXPECT_NE(log_.text().find("экспорт параметров в файл: export-M110-20"), std::string::npos);
  EXPECT_EQ(valueAt(4), 500);  // an import changes the table, not the drive
}

TEST_F(RegistersApiTest, AnExportNeverInventsTheValueOfARowThatWasNotRead) {
  // The fault makes the simulator leave register 5 unanswered during the whole table read.
  start("M110", {"--fault", "noreply@reg=5"});
  std::size_t rows = locked([&] { return c_.Params.size(); });
  // The answer counts unread rows against the full table size, read from c_.Params under the lock.
  EXPECT_EQ(body("/readregs/"), "ok: не прочитан 1 параметр из " + std::to_string(rows));
  EXPECT_NE(log_.text().find("ошибка чтения параметра: P005 serial: timeout\n"), std::string::npos);

  auto r = get("/exportp/");
  EXPECT_EQ(r->body.rfind("Code;Address;Value\nP000;0;", 0), 0u);
  EXPECT_EQ(r->body.find("\nP005;"), std::string::npos) << "a silent register got a value";
  // One silent register does not stop the read: the next row, P006, is exported with its value.
  EXPECT_NE(r->body.find("\nP006;6;500\n"), std::string::npos);
  EXPECT_EQ(r->get_header_value("X-Unread-Codes"), "P005");
  EXPECT_NE(log_.text().find(" в файл не записан 1 параметр без прочитанного из ПЧ значения: P005\n"),
            std::string::npos);

  // Nothing read since the model was chosen: nothing to export but the header.
  ASSERT_EQ(post("/settype/", R"({"type":"M120"})")->body, "ok");
  rows = locked([&] { return c_.Params.size(); });
  r = get("/exportp/");
  EXPECT_EQ(r->body, "Code;Address;Value\n");
  // Each row of the new model is listed once, comma-separated, so the number of codes equals the
  // number of rows.
  EXPECT_EQ(splitString(r->get_header_value("X-Unread-Codes"), ",").size(), rows);
  EXPECT_NE(log_.text().find(" в файл не записано " + std::to_string(rows) + " параметров без прочитанного из ПЧ значения: P000, P001, "),
            std::string::npos);
}

// A drive read as the model it is, and as another one.
struct ModelCase {
  // Drive is the model the simulator runs; Selected is the model the program is given.
  std::string Drive, Selected;
  // Whether the whole-table read should end with the model warning.
  bool Warned;
};

class ModelWarningTest : public RegistersApiTest, public testing::WithParamInterface<ModelCase> {
 protected:
  void configure(Config& c) override {
    RegistersApiTest::configure(c);
    // The timeout is in nanoseconds. A long one keeps unread rows, and their text, out of the
    // answer.
    c.Mb.Timeout = std::chrono::nanoseconds(1s).count();  // no row may go unread on a loaded machine
  }
};

TEST_P(ModelWarningTest, AReadOfADriveOfAnotherModelEndsWithAWarning) {
  const ModelCase& tc = GetParam();
  start(tc.Drive, {}, tc.Selected);
  const std::string answer = body("/readregs/");
  if (!tc.Warned) {
    // A matching model must answer a bare "ok", with no warning added.
    EXPECT_EQ(answer, "ok");
    return;
  }
  const std::string warning = "значения не соответствуют модели " + tc.Selected + ": ";
  EXPECT_EQ(answer.rfind("ok: " + warning, 0), 0u) << answer;
  EXPECT_NE(answer.find(" % вне диапазона; проверьте тип ПЧ"), std::string::npos) << answer;
  // The log holds the answer without its "ok: " prefix. substr(4) drops those four bytes, and
  // std::min keeps a short answer from throwing.
  EXPECT_NE(log_.text().find(" " + answer.substr(std::min<std::size_t>(4, answer.size())) + "\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Models, ModelWarningTest,
                         testing::Values(ModelCase{"H700", "M110", true}, ModelCase{"V500", "M400", true},
                                         ModelCase{"M110", "M110", false}, ModelCase{"H700", "H700", false},
                                         ModelCase{"V500", "V500", false}),
                         [](const testing::TestParamInfo<ModelCase>& i) { return i.param.Drive + "As" + i.param.Selected; });

TEST_F(RegistersApiTest, Monitoring) {
  start("H700");
  auto r = get("/statusreg/");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(r->body, R"(["Остановлен"])");
  // Writing 0 to 32768 through the write route sets the simulated fault register, which
  // /errorsreg/ then reads back.
  ASSERT_EQ(post("/writereg/", R"({"address":32768,"value":0})")->body, "ok");
  r = get("/errorsreg/");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/javascript");
  // The JSON content type here has no charset, unlike /statusreg/.
  EXPECT_EQ(r->body, R"([""])");  // the descriptor's "Аварий нет": no fault, so no text
  ASSERT_EQ(post("/writereg/", R"({"address":32768,"value":2})")->body, "ok");
  EXPECT_EQ(body("/errorsreg/"), R"(["oC1 Перегрузка по току при разгоне"])");
  EXPECT_EQ(body("/warningsreg/"), R"([""])");
  ASSERT_EQ(post("/writereg/", R"({"address":32769,"value":99})")->body, "ok");
  EXPECT_EQ(body("/warningsreg/"), "[]");
  // 4097 is 0x1001, the first monitored register, listed with its two decimals.
  EXPECT_EQ(body("/monitregs/").rfind(R"([{"address":4097,"name":"Выходная частота, Гц","decimal":2,"value":)", 0), 0u);

  EXPECT_EQ(body("/disconnect/"), "ok");
  for (const char* path : {"/statusreg/", "/errorsreg/", "/warningsreg/", "/monitregs/"}) {
    r = get(path);
    // After a disconnect, each monitoring route answers a plain text but keeps a JavaScript
    // content type.
    EXPECT_EQ(r->body, "нет соединения") << path;
    EXPECT_NE(r->get_header_value("Content-Type").find("application/javascript"), std::string::npos) << path;
  }
}

TEST_F(RegistersApiTest, PollsAreNotHeldBackByATableRead) {
  // A slow line (1200 bit/s: some 150 ms a transaction), so that what is
  // counted is transactions, not the machine's scheduling.
  start("M110", {"--line-speed", "--baud", "1200"});
  // The program is set to the simulator's 1200 baud. An empty answer means the setting was taken.
  ASSERT_EQ(post("/setmbconfig/", R"({"baud_rate":1200})")->body, "");
  locked([&] { c_.Mb.Timeout = std::chrono::nanoseconds(1s).count(); });
  // Reconnecting is what makes the new baud rate and timeout take effect.
  ASSERT_EQ(body("/connect/"), "ok");
  // The table read runs on its own client and thread, with a 120 s read timeout, so it stays in
  // progress while the polls run.
  std::thread reader([&] {
    httplib::Client other("127.0.0.1", server_->port());
    other.set_read_timeout(120, 0);
    auto r = other.Get("/readregs/");
    // The read must end cancelled, not finish: the cancel after the polls stops it.
    EXPECT_TRUE(r && r->body.rfind("чтение отменено: прочитано ", 0) == 0) << (r ? r->body : "no answer");
  });
  while (linkStats(c_).Requests < 2) std::this_thread::sleep_for(10ms);
  httplib::Client poller("127.0.0.1", server_->port());
  std::vector<std::uint64_t> counts;
  for (int i = 0; i < 6; ++i) {
    // Counts the line transactions that happened during one status poll.
    const std::uint64_t before = linkStats(c_).Requests;
    ASSERT_TRUE(poller.Get("/statusreg/"));
    counts.push_back(linkStats(c_).Requests - before);
  }
  // Cancelling ends the table read, so the reader thread can be joined.
  ASSERT_EQ(poller.Post("/cancel/", "", "application/json")->body, "ok");
  reader.join();
  // Each poll waits for the one table-read transaction in front of it at
  // most: its own, that one, and one more that may end before the count.
  for (std::uint64_t n : counts) EXPECT_LE(n, 3u);
}

TEST_F(RegistersApiTest, LinkStatisticsCountWhatWasInjected) {
  // The second read gets no reply, and its second try a damaged one.
  start("H700", {"--fault", "noreply@req=2", "--fault", "crc@req=3"});
  // Read 1 takes request 1. Read 2 fails twice (timeout on request 2, CRC on request 3). Reads 3
  // and 4 take requests 4 and 5. That gives 5 requests and 3 ok.
  for (int i = 0; i < 4; ++i) get("/readreg/10");
  Json j = *jsonParse(body("/linkstats/"));
  EXPECT_EQ(j["requests"], 5);
  EXPECT_EQ(j["ok"], 3);
  EXPECT_EQ(j["errors"]["timeout"], 1);
  EXPECT_EQ(j["errors"]["crc"], 1);
  EXPECT_EQ(j["errors"]["stale"], 0);
  EXPECT_EQ(j["answering"], true);
  EXPECT_EQ(j["last_error"]["text"].get<std::string>().rfind("modbus: response crc '", 0), 0u);
  EXPECT_TRUE(j["last_ok"].is_string());
  // Round-trip times are counted only for the three answered requests.
  EXPECT_EQ(j["rtt_ms"]["count"], 3);
  for (const char* key : {"stale_dropped", "reopens"}) EXPECT_TRUE(j[key].is_number()) << key;

  // A connect resets all figures: zero requests, and a null answering state and last error.
  ASSERT_EQ(body("/connect/"), "ok");  // a connect starts the figures again
  j = *jsonParse(body("/linkstats/"));
  EXPECT_EQ(j["requests"], 0);
  EXPECT_TRUE(j["answering"].is_null());
  EXPECT_TRUE(j["last_error"].is_null());
}

TEST_F(RegistersApiTest, PanelWritesAreInTheAuditTrail) {
  TempDir dir;
  start("H700");
  // The audit trail is attached after start, in a temporary database.
  locked([&] { c_.Audit = std::make_shared<AuditTrail>(dir.file("torvenix.db"), 100); });
  EXPECT_EQ(body("/audit/"), "[]");
  const std::uint16_t maxFreq = addressOf("P0.10");
  ASSERT_EQ(post("/writereg/", R"({"address":)" + std::to_string(maxFreq) + R"(,"value":6000})")->body, "ok");
  // 1 is below the minimum 5000, which is shown with two decimals as 50.00.
  ASSERT_EQ(post("/writereg/", R"({"address":)" + std::to_string(maxFreq) + R"(,"value":1})")->body,
            "значение параметра P0.10 (1) меньше доступного минимума 50.00 (5000)");

  Json list = *jsonParse(body("/audit/"));
  ASSERT_EQ(list.size(), 2u);
  // A refused write is still recorded. Its readback is null because nothing reached the drive.
  EXPECT_EQ(list[0]["written"], 1);  // newest first: the refused one
  EXPECT_TRUE(list[0]["readback"].is_null());
  const Json& ok = list[1];
  std::vector<std::string> keys;
  for (auto it = ok.begin(); it != ok.end(); ++it) keys.push_back(it.key());
  // Key order is part of the answer: clients get the fields in this sequence.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "source", "user", "remote", "drive", "model", "slave_id", "address",
                                            "code", "before", "written", "readback", "result"}));
  EXPECT_TRUE(ok["drive"].is_null());  // one drive, no list: no name
  EXPECT_EQ(ok["source"], "web");
  EXPECT_EQ(ok["remote"], "127.0.0.1");
  EXPECT_EQ(ok["code"], "P0.10");
  EXPECT_EQ(ok["written"], 6000);
  EXPECT_EQ(ok["readback"], 6000);
  EXPECT_EQ(ok["result"], "ok");

  EXPECT_EQ(jsonParse(body("/audit/?limit=1"))->size(), 1u);
  EXPECT_EQ(body("/audit/?limit=x"), "limit: parsing \"x\": invalid syntax");
  auto csv = get("/audit/?format=csv");
  EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv");
  EXPECT_EQ(csv->get_header_value("Content-Disposition").rfind("attachment; filename=audit-", 0), 0u);
  // The download is for a person with a spreadsheet (the CSV writer's own
  // test has the cases).
  EXPECT_EQ(csv->body.rfind("\xEF\xBB\xBFвремя;источник;пользователь;адрес клиента;модель;ID;регистр;параметр;было;записано;"
                            "прочитано;результат\r\n",
                            0),
            0u);
  const std::vector<std::string> lines = splitString(csv->body, "\r\n");
  // Splitting at CRLF gives the header, the two records, and an empty string after the final CRLF.
  ASSERT_EQ(lines.size(), 4u);  // header, two records, the end
  // lines[2] is the older, accepted write. 6000 is shown with a decimal comma as "60,00 Гц", the
  // "было" field is empty, and source "web" becomes "панель".
  EXPECT_NE(lines[2].find(";панель;;127.0.0.1;H700;1;" + std::to_string(maxFreq) + ";P0.10;;60,00 Гц;60,00 Гц;успешно"),
            std::string::npos)
      << lines[2];
}

TEST_F(RegistersApiTest, SnapshotsCompareAndRestoreFromThePanel) {
  TempDir dir;
  start("M110");
  locked([&] {
    c_.Audit = std::make_shared<AuditTrail>(dir.file("torvenix.db"), 100);
    c_.Snapshots = std::make_shared<SnapshotStore>(dir.file("torvenix.db"), 200);
  });
  EXPECT_EQ(body("/progress/"), R"({"op":""})");
  // A comparison against the drive needs a whole-table read first; until then the drive's values
  // are unknown.
  EXPECT_EQ(body("/compare/?a=drive&b=factory"), "значения ПЧ неизвестны: сначала прочитайте всю таблицу из ПЧ");
  Json marks = *jsonParse(body("/valuemarks/"));
  EXPECT_EQ(marks["read"], "none");
  // Rows follow the table from P000, so rows[9] is P009.
  EXPECT_EQ(marks["rows"][9]["known"], false);

  // Taking a snapshot reads the whole table, which is why value marks show a complete read
  // afterwards.
  const std::string taken = post("/snapshot/", R"({"name":"исходный"})")->body;
  const std::int64_t id = (*jsonParse(taken))["id"].get<std::int64_t>();
  Json list = *jsonParse(body("/snapshots/"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "исходный");
  EXPECT_EQ(list[0]["errors"], 0);
  marks = *jsonParse(body("/valuemarks/"));
  EXPECT_EQ(marks["read"], "complete");
  EXPECT_EQ(marks["rows"][9]["code"], "P009");
  EXPECT_EQ(marks["rows"][9]["known"], true);
  EXPECT_EQ(marks["rows"][9]["differs"], false);

  ASSERT_EQ(post("/writereg/", R"({"address":9,"value":123})")->body, "ok");  // P009, 12.3 s
  // After the write the table holds 123, so P009 now differs from the snapshot's 100.
  EXPECT_EQ((*jsonParse(body("/valuemarks/")))["rows"][9]["differs"], true);
  Json cmp = *jsonParse(body("/compare/?a=snapshot:" + std::to_string(id) + "&b=drive"));
  EXPECT_EQ(cmp["differ"], 1);  // the write, read back into the table
  EXPECT_EQ(cmp["rows"][0]["code"], "P009");

  // A file posted as the other set: the drive's table against it.
  httplib::MultipartFormDataItems form = {{"file", "Code;Address;Value\nP009;9;123\nP999;999;1\n", "mine.csv", "text/csv"}};
  // A multipart file posted as the second set is compared against the snapshot, and its file name
  // becomes b.
  auto r = client_->Post(("/compare/?a=snapshot:" + std::to_string(id)).c_str(), form);
  ASSERT_TRUE(r);
  cmp = *jsonParse(r->body);
  EXPECT_EQ(cmp["b"], "mine.csv");
  EXPECT_EQ(cmp["differ"], 1);
  EXPECT_EQ(cmp["only_b"], 1);  // P999, which the model does not have
  EXPECT_GT(cmp["only_a"], 100);  // the rows the file leaves out
  Json p009;
  for (const Json& row : cmp["rows"]) {
    if (row["code"] == "P009") p009 = row;
  }
  // Values are shown in display form: 100 and 123 with one decimal as 10.0 s and 12.3 s.
  EXPECT_EQ(p009, Json({{"code", "P009"}, {"name", "Время разгона 2"}, {"address", 9}, {"a", "10.0 с"}, {"b", "12.3 с"}}));

  // The plan restores the snapshot, so only P009 needs a write, from 12.3 s back to 10.0 s.
  Json plan = *jsonParse(post("/restoreplan/", R"({"source":"snapshot:)" + std::to_string(id) + R"("})")->body);
  EXPECT_EQ(plan["write"], 1);
  ASSERT_EQ(plan["rows"][9]["action"], "write");
  EXPECT_EQ(plan["rows"][9]["from"], "12.3 с");
  EXPECT_EQ(plan["rows"][9]["to"], "10.0 с");
  const std::string planId = std::to_string(plan["id"].get<std::int64_t>());
  EXPECT_EQ(post("/restore/", R"({"plan":)" + planId + "}")->body.rfind("записано 1, без изменений ", 0), 0u);
  // A plan is used up once applied; posting the same id again is refused.
  EXPECT_EQ(post("/restore/", R"({"plan":)" + planId + "}")->body, "нет плана восстановления " + planId);
  EXPECT_EQ(valueAt(9), 100);
  // /cancel/ accepts only POST. A POST answers "ok" even when nothing is running.
  EXPECT_EQ(body("/cancel/"), "no POST request");
  EXPECT_EQ(post("/cancel/", "")->body, "ok");
}
