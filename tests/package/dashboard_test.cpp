// The package's Grafana dashboard asked of real data: two boxes, one with a
// line of drives and one with a single drive and no list, each on its own
// simulated line, scraped by a real Prometheus; every query of the dashboard
// is run by promtool with the variables filled in as Grafana fills them.
#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "catalogue/descriptors.h"
#include "config/config.h"
#include "config/file_set.h"
#include "drive/model_select.h"
#include "support/broker.h"
#include "support/log_capture.h"
#include "support/simulator.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

Json dashboard() {
  std::ifstream in(std::string(TORVENIX_SOURCE_DIR) + "/package/torvenix-grafana.json");
  std::stringstream text;
  text << in.rdbuf();
  Result<Json> j = jsonParse(text.str());
  return j ? *j : Json();
}

const Json* variable(const Json& d, const std::string& name) {
  for (const Json& v : d["templating"]["list"]) {
    if (v["name"] == name) return &v;
  }
  return nullptr;
}

// One query of the dashboard: the panel's title, or the variable's name, and
// the expression.
struct Query {
  std::string Panel;
  std::string Expr;
};

// Every target of every panel, and each label_values() of a query variable
// as the PromQL that lists the same values: Grafana lists only the series
// that have the label.
std::vector<Query> queries(const Json& d) {
  std::vector<Query> out;
  for (const Json& p : d["panels"]) {
    for (const Json& t : p["targets"]) out.push_back({p["title"].get<std::string>(), t["expr"].get<std::string>()});
  }
  const std::regex labelValues(R"(^\s*label_values\(\s*(\w+)\s*,\s*(\w+)\s*\)\s*$)");
  for (const Json& v : d["templating"]["list"]) {
    if (v["type"] != "query") continue;
    const Json& query = v["query"].is_object() ? v["query"]["query"] : v["query"];
    const std::string q = query.get<std::string>();
    std::smatch m;
    if (!std::regex_match(q, m, labelValues)) {
      out.push_back({v["name"].get<std::string>(), q});  // not PromQL: promtool says so
      continue;
    }
    out.push_back({v["name"].get<std::string>(), "count by (" + m[2].str() + ") (" + m[1].str() + "{" + m[2].str() + "!=\"\"})"});
  }
  return out;
}

// The expression as Grafana sends it: $drive by the selection, and
// $__rate_interval by a minute, as Grafana makes it for a 15 s scrape (the
// boxes here are scraped every second). Anything else left is an unknown
// variable, which promtool would not see.
std::string filled(std::string expr, const std::string& drive) {
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"${drive}", drive}, {"$drive", drive}, {"$__rate_interval", "1m"}}) {
    for (std::size_t at; (at = expr.find(name)) != std::string::npos;) expr.replace(at, name.size(), value);
  }
  return expr;
}

// What a panel gives for one selection of drives: the number of series, and
// for a count the value of its one series.
struct Shape {
  std::size_t Series;
  std::optional<double> Value = std::nullopt;
};

struct PanelExpect {
  std::string Panel;
  std::string Unit;  // of the panel's values; empty for a variable
  Shape All;         // every drive
  Shape Chosen;      // Вентилятор and Конвейер of the line
};

// The line: Насос (V520) in fault, Вентилятор (M110) with its fault reset
// and its table read, Конвейер (H700) silent; the other box: one H700.
const PanelExpect kExpected[] = {
    {"Приводы в аварии", "none", {1, 1}, {1, 0}},
    {"Приводы без ответа", "none", {1, 1}, {1, 1}},
    {"Длительность чтения таблицы", "s", {1}, {1}},
    // Each drive that answers; the box without a list is among All.
    {"Выходная частота", "hertz", {3}, {1}},
    {"Ток", "amp", {3}, {1}},
    // The link is each box's, whatever drives are chosen: seven kinds of error.
    {"Транзакции Modbus", "reqps", {2}, {2}},
    {"Ошибки связи по видам", "cps", {14}, {14}},
    {"Время ответа ПЧ, 95-й процентиль", "s", {2}, {2}},
    // The line's drives; the box without a list has none to list.
    {"drive", "", {3}, {3}},
};

const PanelExpect* expected(const std::string& panel) {
  for (const PanelExpect& e : kExpected) {
    if (e.Panel == panel) return &e;
  }
  return nullptr;
}

// promtool's answer to an instant query: the result's series, or what went
// wrong.
struct Answer {
  std::string Error;
  Json Series;
};

Answer ask(int port, const std::string& expr) {
  RunResult r = runProcess(ProcessSpec{
      {"/usr/bin/promtool", "query", "instant", "-o", "json", "http://127.0.0.1:" + std::to_string(port), expr}, "", {}});
  if (r.Status != 0) return {"status " + std::to_string(r.Status) + ": " + r.Out + r.Err, Json()};
  Result<Json> j = jsonParse(r.Out);
  if (!j || !j->is_array()) return {"not a vector: " + r.Out, Json()};
  return {"", *j};
}

// What is wrong with a query's series, empty when they are what the panel
// should give.
std::string judge(const Shape& want, const Answer& a) {
  if (a.Series.size() != want.Series) {
    return std::to_string(a.Series.size()) + " series, not " + std::to_string(want.Series) + ": " + a.Series.dump();
  }
  if (want.Value && std::stod(a.Series[0]["value"][1].get<std::string>()) != *want.Value) {
    return "not " + std::to_string(*want.Value) + ": " + a.Series.dump();
  }
  return "";
}

// A box: the program on its own simulated line, serving on a free loopback
// port, started as the service starts it and stopped with SIGTERM.
class Box {
 public:
  Box(std::vector<std::string> line, Json config, std::vector<std::string> flags) : line_(std::move(line)) {
    port_ = freeLoopbackPort();
    config["web"] = {{"address", "127.0.0.1:" + std::to_string(port_)}};
    dir_.write("config.json", config.dump());
    std::vector<std::string> argv = {TORVENIX_BINARY, "-browser=false", "-wd", dir_.path(), "-serialport", line_.device()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    program_ = std::make_unique<Subprocess>(ProcessSpec{argv, dir_.path(), {{"EXTDATA", std::nullopt}}});
    serving_ = program_->waitForStdout("для завершения работы программы нажмите", 30s);
    web_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    web_->set_read_timeout(60, 0);
  }
  ~Box() {
    program_->signal(SIGTERM);
    program_->wait(30s);
  }

  bool serving() const { return serving_; }
  std::string err() { return program_->err(); }
  int port() const { return port_; }
  httplib::Client& web() { return *web_; }

 private:
  TempDir dir_;
  Simulator line_;
  int port_ = 0;
  std::unique_ptr<Subprocess> program_;
  bool serving_ = false;
  std::unique_ptr<httplib::Client> web_;
};

}  // namespace

TEST(GrafanaDashboardTest, EveryQueryRunsOnARealScrapeAndShowsTheDrivesItShould) {
  const Json d = dashboard();
  ASSERT_TRUE(d.is_object());
  EXPECT_EQ(d["uid"], "torvenix-drives");
  // The data source is chosen among Grafana's own, at import or later.
  const Json* source = variable(d, "datasource");
  ASSERT_TRUE(source);
  EXPECT_EQ((*source)["type"], "datasource");
  EXPECT_EQ((*source)["query"], "prometheus");
  const Json* drive = variable(d, "drive");
  ASSERT_TRUE(drive);
  EXPECT_EQ((*drive)["multi"], true);
  EXPECT_EQ((*drive)["includeAll"], true);
  ASSERT_TRUE((*drive)["allValue"].is_string());
  const std::vector<Query> all = queries(d);
  for (const Query& q : all) ASSERT_TRUE(expected(q.Panel)) << q.Panel << ": what should it show?";
  for (const Json& p : d["panels"]) {
    const PanelExpect* e = expected(p["title"].get<std::string>());
    ASSERT_TRUE(e) << p["title"] << ": what should it show?";
    EXPECT_EQ(p["fieldConfig"]["defaults"]["unit"], e->Unit) << e->Panel;
    EXPECT_EQ(p["datasource"]["uid"], "${datasource}") << e->Panel;
    for (const Json& t : p["targets"]) EXPECT_EQ(t["datasource"]["uid"], "${datasource}") << e->Panel;
  }

  // Насос and Вентилятор power up in fault, Конвейер does not answer.
  Box line({"--drives", "1:V520,2:M110,7:H700", "--fault", "noreply@id=7", "--fault-value", "2"},
           {{"mb", {{"slave_id", 1}}},
            {"drives", Json::array({{{"name", "Насос"}, {"slave_id", 1}, {"type", "V520"}},
                                    {{"name", "Вентилятор"}, {"slave_id", 2}, {"type", "M110"}},
                                    {{"name", "Конвейер"}, {"slave_id", 7}, {"type", "H700"}}})}},
           {});
  Box single({"--model", "H700"}, Json::object(), {"-type", "H700"});
  ASSERT_TRUE(line.serving()) << line.err();
  ASSERT_TRUE(single.serving()) << single.err();
  // Вентилятор's fault reset by its command ("Сброс ошибки"), and its table read.
  auto r = line.web().Post("/writereg/?drive=Вентилятор", R"({"address":8192,"value":16})", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->body, "ok");
  r = line.web().Get("/readregs/?drive=Вентилятор");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->body, "ok");

  TempDir dir;
  const int port = freeLoopbackPort();
  dir.write("prometheus.yml", "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                              "scrape_configs:\n  - job_name: torvenix\n    static_configs:\n"
                              "      - targets: ['127.0.0.1:" + std::to_string(line.port()) + "', '127.0.0.1:" +
                                  std::to_string(single.port()) + "']\n");
  Subprocess prometheus(ProcessSpec{{"/usr/bin/prometheus", "--config.file=" + dir.file("prometheus.yml"),
                                     "--storage.tsdb.path=" + dir.file("data"),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                                    dir.path(),
                                    {}});
  ASSERT_TRUE(waitForListener(port, 60s)) << prometheus.err();

  // Every query with every drive (the variable's All) and with two chosen,
  // as Grafana writes a choice of several; asked again until the scrapes
  // have shown what each should, or a query fails outright.
  const struct {
    std::string Name, Value;
    Shape PanelExpect::*Want;
  } selections[] = {{"All", (*drive)["allValue"].get<std::string>(), &PanelExpect::All},
                    {"Вентилятор, Конвейер", "(Вентилятор|Конвейер)", &PanelExpect::Chosen}};
  // A query that fails fails at once, and alone: the others may not have
  // their data yet.
  std::vector<std::string> failures, shortfalls;
  for (const auto deadline = std::chrono::steady_clock::now() + 120s;;) {
    failures.clear();
    shortfalls.clear();
    for (const auto& s : selections) {
      for (const Query& q : all) {
        const std::string expr = filled(q.Expr, s.Value);
        const Answer a = ask(port, expr);
        const std::string what = q.Panel + " (" + s.Name + "): " + expr + ": ";
        if (!a.Error.empty()) {
          failures.push_back(what + a.Error);
        } else if (const std::string problem = judge(expected(q.Panel)->*s.Want, a); !problem.empty()) {
          shortfalls.push_back(what + problem);
        }
      }
    }
    if (!failures.empty() || shortfalls.empty() || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(500ms);
  }
  const std::vector<std::string>& problems = failures.empty() ? shortfalls : failures;
  for (const std::string& p : problems) ADD_FAILURE() << p;

  // No series that the program does not export: Prometheus names every
  // series its scrapes found.
  httplib::Client api("127.0.0.1", port);
  api.set_read_timeout(10, 0);
  r = api.Get("/api/v1/label/__name__/values");
  ASSERT_TRUE(r);
  Result<Json> names = jsonParse(r->body);
  ASSERT_TRUE(names);
  std::set<std::string> scraped;
  for (const Json& name : (*names)["data"]) scraped.insert(name.get<std::string>());
  const std::regex series(R"(\btorvenix_\w+)");
  for (const Query& q : all) {
    for (std::sregex_iterator m(q.Expr.begin(), q.Expr.end(), series), end; m != end; ++m) {
      EXPECT_TRUE(scraped.count(m->str())) << q.Panel << ": " << m->str();
    }
  }
  prometheus.signal(SIGTERM);
  prometheus.wait(20s);
}

// The frequency and current panels take a drive's monitored value by its
// unit, whatever the model calls it: each model of the catalogue must have
// one in each such unit, or a panel would show two lines for a drive, or
// none.
TEST(GrafanaDashboardTest, EveryModelHasOneMonitoredValueInEachUnitThePanelsTake) {
  const Json d = dashboard();
  std::set<std::string> units;
  const std::regex unit(R"(unit="([^"]+)\")");
  for (const Query& q : queries(d)) {
    for (std::sregex_iterator m(q.Expr.begin(), q.Expr.end(), unit), end; m != end; ++m) units.insert((*m)[1]);
  }
  EXPECT_EQ(units, (std::set<std::string>{"Гц", "А"}));

  Config c;
  setDefaultConfig(&c);
  ASSERT_FALSE(layConfig(c, *jsonParse(*dataSet.read("config.json"))));
  LogCapture log;
  for (const auto& [model, file] : *c.TypeOpts) {
    ASSERT_FALSE(setInverterType(c, model)) << model;
    for (const std::string& u : units) {
      const auto n = std::count_if(c.MonRegs.begin(), c.MonRegs.end(),
                                   [&u](const MonitorReg& m) { return splitCaption(m.Name).Unit == u; });
      EXPECT_EQ(n, 1) << model << ": " << u;
    }
  }
}
