// The triggered trace against a simulated drive on a pseudo-terminal, through
// the real web server: each trigger once, the samples before the trigger,
// the period achieved, one capture at a time, cancel, the kept record, and
// the requests refused.
#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "drive/history_store.h"
#include "support/simulator.h"
#include "support/temp_dir.h"
#include "support/web_fixture.h"

namespace {

using namespace std::chrono_literals;

// P0.17 of the H700: a time in tenths of a second, 0.0 to 6500.0 s.
constexpr int kRegister = 17;
constexpr int kFaultWord = 32768;

class TraceApiTest : public WebTest {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<Simulator>(std::vector<std::string>{"--model", "H700"});
    ASSERT_FALSE(sim_->device().empty());
  }
  void start() {
    serve("H700");
    ASSERT_EQ(body("/connect/"), "ok");
  }
  void configure(Config& c) override {
    c.Mb.Port = sim_->device();
    c.Mb.Timeout = std::chrono::nanoseconds(100ms).count();
    c.Records = std::make_shared<HistoryStore>(db_.file("torvenix.db"), 100);
  }
  void write(int address, int value) {
    auto r = post("/writereg/", "{\"address\":" + std::to_string(address) + ",\"value\":" + std::to_string(value) + "}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.substr(0, 2), "ok") << address << "=" << value << ": " << r->body;
  }
  Json trace() { return *jsonParse(body("/trace/")); }
  // The trace's state once `until` holds, or its last state after 20 s.
  template <class F>
  Json waitFor(F until) {
    Json t;
    for (int i = 0; i < 400; ++i) {
      t = trace();
      if (until(t)) break;
      std::this_thread::sleep_for(50ms);
    }
    return t;
  }

  TempDir db_;
  std::unique_ptr<Simulator> sim_;
};

// A start request: register 17 and the output frequency every 20 ms, half a
// second before the trigger and 0.3 s after it, unless `settings` (JSON
// members, each with a comma in front) says otherwise.
std::string request(const std::string& op, double value,
                    const std::string& settings = R"(,"period_ms":20,"pre_s":0.5,"post_s":0.3)") {
  return R"({"registers":[)" + std::to_string(kRegister) + R"(,4097])" + settings + "," +
         R"("trigger":{"address":)" + std::to_string(kRegister) + R"(,"op":")" + op + R"(","value":)" +
         std::to_string(value) + "}}";
}

}  // namespace

// Each trigger once: the register starts where the condition does not hold,
// the trace waits, a write through the program makes it hold. The trigger
// sample meets it, samples before it are kept, and the record is kept.
TEST_F(TraceApiTest, EachTriggerFiresOnTheChangeItWaitsFor) {
  start();
  const struct {
    std::string op;
    double value;
    int address, from, to;  // the register written: before the start, then to trigger
  } cases[] = {
      {"above", 30, kRegister, 100, 500},     // 10.0 s, then 50.0 s: compared in seconds
      {"below", 30, kRegister, 500, 100},
      {"rises", 30, kRegister, 100, 500},
      {"falls", 30, kRegister, 500, 100},
      {"bit_set", 2, kRegister, 0, 4},     // bits of the register value as sent
      {"bit_clear", 2, kRegister, 4, 0},
      {"fault", 0, kFaultWord, 0, 5},
  };
  for (const auto& c : cases) {
    write(c.address, c.from);
    auto r = post("/trace/", request(c.op, c.value));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << c.op << ": " << r->body;
    // A few samples before the change, so that some come ahead of the trigger.
    Json t = waitFor([](const Json& t) { return t["samples"].size() >= 5; });
    ASSERT_EQ(t["state"], "waiting") << c.op << ": " << t.dump();
    write(c.address, c.to);
    t = waitFor([](const Json& t) { return t["state"] != "waiting" && t["state"] != "triggered"; });
    ASSERT_EQ(t["state"], "done") << c.op << ": " << t.dump();
    ASSERT_TRUE(t["trigger_index"].is_number()) << c.op;
    const std::size_t at = t["trigger_index"].get<std::size_t>();
    ASSERT_GT(at, 0u) << c.op << ": no sample before the trigger";
    const Json& samples = t["samples"];
    const std::string key = std::to_string(c.address);
    const double before = samples[at - 1]["values"][key].get<double>();
    const double hit = samples[at]["values"][key].get<double>();
    const double want = c.address == kRegister ? c.to / 10.0 : c.to;
    EXPECT_EQ(hit, want) << c.op;
    EXPECT_EQ(before, c.address == kRegister ? c.from / 10.0 : c.from) << c.op;
    EXPECT_LT(samples[at - 1]["t"].get<double>(), samples[at]["t"].get<double>()) << c.op;
    // The samples after the trigger span post_s; before it at most pre_s.
    EXPECT_GE(samples.back()["t"].get<double>() - samples[at]["t"].get<double>(), 0.3 - 1e-9) << c.op;
    EXPECT_LE(samples[at]["t"].get<double>() - samples[0]["t"].get<double>(), 0.5 + 1e-9) << c.op;
    // The monitored output frequency rides along, in hertz.
    EXPECT_TRUE(samples[at]["values"].contains("4097")) << c.op;
    EXPECT_TRUE(t["period_ms"].is_number()) << c.op;
    EXPECT_GE(t["period_ms"].get<double>(), 20 - 1) << c.op;
    EXPECT_TRUE(t["id"].is_number()) << c.op << ": " << t.dump();
    EXPECT_EQ(t["error"], "") << c.op;
  }
  write(kFaultWord, 0);

  // Every capture is kept as a record of kind "trace", its condition as its
  // fault text; its body is the answer.
  const Json list = *jsonParse(body("/faults/?kind=trace"));
  ASSERT_EQ(list.size(), std::size(cases)) << list.dump();
  EXPECT_EQ(list[0]["kind"], "trace");
  EXPECT_EQ(list[0]["fault"], "авария ПЧ");
  EXPECT_EQ(list[std::size(cases) - 1]["fault"], "17 выше 30");
  EXPECT_EQ(list[0]["slave_id"], 1);
  const Json kept = *jsonParse(body("/fault/?id=" + std::to_string(list[0]["id"].get<std::int64_t>())));
  EXPECT_EQ(kept["state"], "done") << kept.dump();
  EXPECT_EQ(kept["settings"]["trigger"]["op"], "fault");
  EXPECT_FALSE(kept["samples"].empty());
  EXPECT_TRUE(jsonParse(body("/faults/"))->empty()) << "a trace is no fault";
}

// One capture at a time; "/cancel/" stops it and nothing is kept; then a
// new one may start.
TEST_F(TraceApiTest, OneAtATimeAndCancel) {
  start();
  write(kRegister, 100);
  const std::string never = request("above", 6000);
  auto first = post("/trace/", never);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  auto second = post("/trace/", never);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(second->body, "осциллограф уже запущен: дождитесь окончания записи или отмените её");
  Json t = waitFor([](const Json& t) { return t["period_ms"].is_number(); });
  EXPECT_EQ(t["state"], "waiting");
  EXPECT_TRUE(t["trigger_index"].is_null());
  EXPECT_EQ(t["settings"]["trigger"]["value"], 6000);

  ASSERT_EQ(post("/cancel/", "")->body, "ok");
  t = trace();
  EXPECT_EQ(t["state"], "cancelled");
  EXPECT_TRUE(t["id"].is_null());
  EXPECT_TRUE(jsonParse(body("/faults/?kind=trace"))->empty());
  auto again = post("/trace/", never);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  ASSERT_EQ(post("/cancel/", "")->body, "ok");
}

// What cannot run is refused with 400 and a text naming what is wrong, and
// nothing starts.
TEST_F(TraceApiTest, BadRequestsAreRefused) {
  serve("H700");
  auto closed = post("/trace/", request("above", 1));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 400);
  EXPECT_EQ(closed->body, "осциллограф: нет соединения с ПЧ");
  ASSERT_EQ(body("/connect/"), "ok");

  const struct {
    std::string body, says;
  } cases[] = {
      {"not json", "осциллограф: "},
      {R"({"registers":[],"trigger":{"address":17,"op":"above","value":1}})", "registers: от 1 до 8 адресов"},
      {R"({"registers":[1,2,3,4,5,6,7,8,9],"trigger":{"address":17,"op":"above","value":1}})", "registers: от 1 до 8"},
      {R"({"registers":[17,17],"trigger":{"address":17,"op":"above","value":1}})", "registers: адрес 17 повторяется"},
      {R"({"registers":[70000],"trigger":{"address":17,"op":"above","value":1}})", "registers: нужен адрес"},
      {R"({"registers":[17],"trigger":{"address":17,"op":"over","value":1}})", "trigger.op: неизвестное условие \"over\""},
      {R"({"registers":[17]})", "trigger: нужен объект"},
      {R"({"registers":[17],"trigger":{"op":"above","value":1}})", "trigger.address"},
      {R"({"registers":[17],"trigger":{"address":17,"op":"above"}})", "trigger.value: нужно число"},
      {R"({"registers":[17],"trigger":{"address":17,"op":"bit_set","value":16}})", "trigger.value: нужен номер бита"},
      {request("above", 1, R"(,"period_ms":0)"), "period_ms: нужно целое число от 1 до 10000"},
      {request("above", 1, R"(,"period_ms":10001)"), "period_ms"},
      {request("above", 1, R"(,"pre_s":-1)"), "pre_s: нужно число секунд от 0 до 60"},
      {request("above", 1, R"(,"post_s":0)"), "post_s: нужно число секунд от 0.1 до 60"},
      {request("above", 1, R"(,"post_s":61)"), "post_s"},
      {request("above", 1, R"(,"drive":"Нет такого")"), "нет такого привода на линии: Нет такого"},
  };
  for (const auto& c : cases) {
    auto r = post("/trace/", c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, 400) << c.body;
    EXPECT_NE(r->body.find(c.says), std::string::npos) << c.body << " -> " << r->body;
  }
  EXPECT_EQ(trace()["state"], "idle");
}
