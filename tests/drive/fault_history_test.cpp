// The fault history as the running program keeps it: a line of simulated
// drives on a real serial line, one of them tripping on plan, the real
// poller, the real store, the web routes over HTTP, the MQTT message on a
// real Mosquitto broker, the metric, and the console's table afterwards.
#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "drive/fault_history.h"
#include "support/broker.h"
#include "support/simulator.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Message = MqttClient::Message;

const std::string kTopic = "plant/line1";

class FaultHistoryTest : public testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_symlink(TORVENIX_BINARY, dir_.file("torvenix")); }
  void TearDown() override { stopProgram(); }

  // Starts the program on the simulator's line of three drives with these
  // "history" settings (and MQTT when a broker is given).
  void startProgram(const Simulator& sim, const Json& history, const Broker* broker = nullptr) {
    ASSERT_FALSE(sim.device().empty());
    webPort_ = freeLoopbackPort();
    Json config = Json::object();
    config["web"] = {{"address", "127.0.0.1:" + std::to_string(webPort_)}};
    config["mb"] = {{"slave_id", 1}, {"poll_ms", 100}};
    config["drives"] = Json::array({{{"name", "Вентилятор"}, {"slave_id", 1}, {"type", "M110"}},
                                    {{"name", "Насос"}, {"slave_id", 2}, {"type", "M110"}},
                                    {{"name", "Конвейер"}, {"slave_id", 3}, {"type", "M110"}}});
    config["history"] = history;
    if (broker != nullptr) config["mqtt"] = {{"url", broker->url()}, {"topic", kTopic}};
    dir_.write("config.json", config.dump());
    program_ = std::make_unique<Subprocess>(ProcessSpec{
        {dir_.file("torvenix"), "-browser=false", "-serialport", sim.device()}, dir_.path(), {{"EXTDATA", std::nullopt}}});
    ASSERT_TRUE(program_->waitForStdout("для завершения работы программы нажмите", 30s)) << program_->err();
    web_ = std::make_unique<httplib::Client>("127.0.0.1", webPort_);
    web_->set_read_timeout(30, 0);
  }
  int stopProgram() {
    if (!program_) return -1;
    program_->signal(SIGTERM);
    const int status = program_->wait(30s);
    program_.reset();
    return status;
  }

  httplib::Result get(const std::string& path) { return web_->Get(path.c_str()); }
  Json getJson(const std::string& path) {
    auto r = get(path);
    if (!r) return Json();
    Result<Json> j = jsonParse(r->body);
    return j ? *j : Json(r->body);
  }
  // Asks `path` until `match` takes its JSON; the last answer either way.
  Json waitFor(const std::string& path, const std::function<bool(const Json&)>& match) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    Json j;
    while (std::chrono::steady_clock::now() < deadline) {
      j = getJson(path);
      if (match(j)) break;
      std::this_thread::sleep_for(100ms);
    }
    return j;
  }

  // The console's "-faults" table, one row of cells per line (cells set
  // apart by two spaces or more).
  std::vector<std::vector<std::string>> consoleFaults(const Simulator& sim) {
    const RunResult r = runProcess(ProcessSpec{
        {dir_.file("torvenix"), "-web=false", "-showlog=false", "-serialport", sim.device(), "-faults", "5"},
        dir_.path(),
        {{"EXTDATA", std::nullopt}}});
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : splitString(r.Out, "\n")) {
      if (line.empty()) continue;
      std::vector<std::string> cells;
      for (std::string cell : splitString(line, "  ")) {
        if (!trimSpace(cell).empty()) cells.emplace_back(trimSpace(cell));
      }
      rows.push_back(cells);
    }
    return rows;
  }

  TempDir dir_;
  int webPort_ = 0;
  std::unique_ptr<Subprocess> program_;
  std::unique_ptr<httplib::Client> web_;
};

// Drive 2 trips three times: the first two clear before their records are
// saved, the third (its current raised two seconds before) after; two
// records are kept.
TEST_F(FaultHistoryTest, ATripIsKeptWithTheSecondsAroundItAndReadEveryWay) {
  Broker broker;
  ASSERT_TRUE(broker.listening());
  MqttClient watcher(broker.port(), kTopic + "/#");
  ASSERT_TRUE(watcher.ready());
  Simulator sim({"--drives", "1:M110,2:M110,3:M110",                       //
                 "--trip", "id=2,after=8000,code=2,clear=300",             // overcurrent
                 "--trip", "id=2,after=12000,code=16,clear=400",           // overvoltage
                 "--trip", "id=2,after=16000,code=128,raise=3:250,lead=2000,clear=2500"});  // motor overload
  startProgram(sim, {{"before_s", 3}, {"after_s", 1}, {"keep", 2}}, &broker);

  // A write to drive 2 before the trips: P004, the upper limit, 45.0 Hz.
  auto written = web_->Post("/writereg/?drive=2", R"({"Address":4,"Value":450})", "application/json");
  ASSERT_TRUE(written);

  const std::optional<Message> published = watcher.waitFor(
      [](const Message& m) { return m.Topic == kTopic + "/Насос/fault" && m.Payload.find("\"fault_code\":128") != std::string::npos; },
      60s);
  ASSERT_TRUE(published);
  EXPECT_FALSE(published->Retain);
  const Json message = *jsonParse(published->Payload);
  EXPECT_FALSE(message.contains("samples")) << message;
  EXPECT_EQ(message["fault"], "перегрузка двигателя OL");
  EXPECT_EQ(message["drive"], "Насос");

  // Listed newest first; the first trip went by age; the third clears once
  // its fault word is back at 0, after its record was saved.
  const Json list = waitFor("/faults/", [](const Json& j) {
    return j.is_array() && j.size() == 2 && !j[0]["cleared"].is_null();
  });
  ASSERT_EQ(list.size(), 2u) << list;
  EXPECT_EQ(list[0]["fault_code"], 128);
  EXPECT_EQ(list[1]["fault_code"], 16);
  for (const Json& e : list) {
    EXPECT_EQ(e["kind"], "fault");
    EXPECT_EQ(e["drive"], "Насос");
    EXPECT_EQ(e["slave_id"], 2);
    EXPECT_EQ(e["model"], "M110");
    EXPECT_FALSE(e["cleared"].is_null()) << e;
    EXPECT_LT(e["time"].get<std::string>(), e["cleared"].get<std::string>()) << e;
  }
  EXPECT_EQ(list[1]["fault"], "перенапряжение OU");

  // The other drives tripped never; filters by name and by slave ID.
  const struct {
    std::string Query;
    std::size_t Want;
  } filters[] = {
      {"/faults/?drive=1", 0}, {"/faults/?drive=Конвейер", 0}, {"/faults/?drive=2", 2},
      {"/faults/?drive=насос", 2}, {"/faults/?limit=1", 1}, {"/faults/?kind=trace", 0},
  };
  for (const auto& f : filters) EXPECT_EQ(getJson(f.Query).size(), f.Want) << f.Query;

  // The whole record.
  const std::int64_t id = list[0]["id"];
  const Json record = getJson("/fault/?id=" + std::to_string(id));
  ASSERT_TRUE(record.is_object()) << record;
  EXPECT_EQ(record["id"], id);
  EXPECT_EQ(record["fault_code"], 128);
  EXPECT_EQ(record["before_s"], 3);
  EXPECT_EQ(record["after_s"], 1);
  EXPECT_EQ(record["cleared"], list[0]["cleared"]);
  EXPECT_TRUE(record["status"].is_array()) << record;
  const Json& last = record["last_write"];
  ASSERT_TRUE(last.is_object()) << record;
  EXPECT_EQ(last["address"], 4);
  EXPECT_EQ(last["value"], 450);
  EXPECT_EQ(last["source"], "web");
  EXPECT_EQ(record["monitor_names"]["3"], (Json{{"name", "Потребляемый ток"}, {"unit", "А"}}));
  bool raisedBefore = false, quietBefore = false, after = false;
  double first = 0;
  for (const Json& s : record["samples"]) {
    const double t = s["t"];
    const double amps = s["monitor"]["3"];
    first = std::min(first, t);
    if (t < 0 && t > -1.9 && amps == 25.0) raisedBefore = true;
    if (t < -2.2 && amps != 25.0) quietBefore = true;
    if (t > 0) after = true;
    if (t < 0) {
      EXPECT_EQ(s["fault"], 0) << s;
    } else if (t <= 1) {
      EXPECT_EQ(s["fault"], 128) << s;
    }
  }
  EXPECT_TRUE(raisedBefore) << record["samples"];
  EXPECT_TRUE(quietBefore) << record["samples"];
  EXPECT_TRUE(after) << record["samples"];
  EXPECT_GE(first, -3.2);

  // The samples as a CSV file.
  auto csv = get("/fault/?id=" + std::to_string(id) + "&format=csv");
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->status, 200);
  EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv");
  EXPECT_EQ(csv->get_header_value("Content-Disposition").rfind("attachment; filename=fault-" + std::to_string(id) + "-", 0), 0u);
  const std::vector<std::string> lines = splitString(csv->body, "\r\n");
  ASSERT_GT(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "\xEF\xBB\xBFt;status;fault;warning;Выходная частота, Гц;Напряжение звена постоянного тока, В;"
            "Потребляемый ток, А");
  EXPECT_EQ(lines.size() - 2, record["samples"].size());  // a header, the rows, and the empty rest after the last
  EXPECT_NE(csv->body.find(";128;;"), std::string::npos) << csv->body;
  EXPECT_NE(csv->body.find(";25\r\n"), std::string::npos) << csv->body;

  // What is not there, and what cannot be asked.
  const struct {
    std::string Query;
    int Status;
    std::string Body;
  } refusals[] = {
      {"/fault/?id=999999", 404, "запись 999999 не найдена"},
      {"/fault/?id=x", 400, "id: parsing \"x\": invalid syntax"},
      {"/fault/?id=" + std::to_string(id) + "&format=xml", 400, "format: неизвестный формат «xml» (допустимо json или csv)"},
      {"/faults/?limit=0", 400, "limit: parsing \"0\": invalid syntax"},
      {"/faults/?kind=alarm", 400, "kind: неизвестный вид записей «alarm» (допустимо fault или trace)"},
  };
  for (const auto& r : refusals) {
    auto answer = get(r.Query);
    ASSERT_TRUE(answer) << r.Query;
    EXPECT_EQ(answer->status, r.Status) << r.Query;
    EXPECT_EQ(answer->body, r.Body) << r.Query;
  }

  // Every trip counts, also the one gone by age; the other drives show 0.
  const std::string metrics = get("/metrics")->body;
  EXPECT_NE(metrics.find("torvenix_faults_total{drive=\"Насос\"} 3\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("torvenix_faults_total{drive=\"Вентилятор\"} 0\n"), std::string::npos) << metrics;

  // After the run, the console reads the same records from the file.
  EXPECT_EQ(stopProgram(), 0);
  const std::vector<std::vector<std::string>> rows = consoleFaults(sim);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"N", "время", "привод", "ID", "модель", "код", "авария", "сброшена"}));
  EXPECT_EQ(rows[1][0], std::to_string(id));
  EXPECT_EQ(rows[1][2], "Насос");
  EXPECT_EQ(rows[1][5], "128");
  EXPECT_EQ(rows[1][7], list[0]["cleared"]);
  EXPECT_EQ(rows[2][5], "16");
}

// Drives at fault from power-up: recorded from the first poll with the
// samples there are, and, stopped before the after-seconds are up, saved at
// the stop with what they have.
TEST_F(FaultHistoryTest, AFaultFromTheStartIsKeptAtTheStop) {
  Simulator sim({"--drives", "1:M110,2:M110,3:M110", "--fault-value", "2"});
  startProgram(sim, {{"before_s", 60}, {"after_s", 300}, {"keep", 10}});
  const std::string counted = "torvenix_faults_total{drive=\"Конвейер\"} 1\n";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string metrics;
  while (metrics.find(counted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    metrics = get("/metrics")->body;
  }
  ASSERT_NE(metrics.find(counted), std::string::npos) << metrics;
  EXPECT_EQ(getJson("/faults/"), Json::array());  // still collecting

  EXPECT_EQ(stopProgram(), 0);
  const std::vector<std::vector<std::string>> rows = consoleFaults(sim);
  ASSERT_EQ(rows.size(), 4u);
  std::vector<std::string> drives;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    drives.push_back(rows[i][2]);
    EXPECT_EQ(rows[i][5], "2");
    EXPECT_EQ(rows[i][6], "сверхток OC");
    EXPECT_EQ(rows[i][7], "-");
  }
  std::sort(drives.begin(), drives.end());
  EXPECT_EQ(drives, (std::vector<std::string>{"Вентилятор", "Конвейер", "Насос"}));
}

// The CSV file takes a fault's samples and a trace's alike: the value
// columns come from "monitor" (named by "monitor_names") or "values".
TEST(HistoryCsvTest, TakesTheSamplesOfFaultsAndTraces) {
  const struct {
    const char* Name;
    const char* Record;
    std::string Csv;
  } cases[] = {
      {"fault",
       R"({"monitor_names":{"3":{"name":"Потребляемый ток","unit":"А"},"2":{"name":"Частота","unit":""}},)"
       R"("samples":[{"t":-0.25,"status":2,"fault":0,"warning":null,"monitor":{"2":50.5,"3":2.5}},)"
       R"({"t":0,"status":3,"fault":128,"warning":4,"monitor":{"2":0,"3":25}}]})",
       "\xEF\xBB\xBFt;status;fault;warning;Частота;Потребляемый ток, А\r\n"
       "-0,25;2;0;;50,5;2,5\r\n"
       "0;3;128;4;0;25\r\n"},
      {"trace",
       R"({"condition":"ток > 10","samples":[{"t":-1.5,"values":{"4097":12.25}},{"t":0.5,"values":{"4097":1,"8":3}}]})",
       "\xEF\xBB\xBFt;4097;8\r\n"
       "-1,5;12,25;\r\n"
       "0,5;1;3\r\n"},
      {"no samples", R"({"samples":[]})", "\xEF\xBB\xBFt;status;fault;warning\r\n"},
      {"not a record", R"("damaged")", "\xEF\xBB\xBFt;status;fault;warning\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(historyCsv(*jsonParse(c.Record)), c.Csv) << c.Name;
}

}  // namespace
