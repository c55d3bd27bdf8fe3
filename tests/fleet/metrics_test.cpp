// "/metrics" from the real server on a simulated drive: read by Debian's
// promtool and scraped by a real Prometheus.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "drive/connection.h"
#include "drive/registers.h"
#include "drive/station.h"
#include "fleet/metrics_text.h"
#include "support/broker.h"
#include "support/simulator.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/web_fixture.h"

namespace {

using namespace std::chrono_literals;

class MetricsTest : public WebTest {
 protected:
  void start(const std::string& model, std::vector<std::string> simArgs = {}) {
    simArgs.insert(simArgs.end(), {"--model", model});
    sim_ = std::make_unique<Simulator>(simArgs);
    ASSERT_FALSE(sim_->device().empty());
    serve(model);
    ASSERT_FALSE(connectInverter(c_));
  }
  void configure(Config& c) override {
    c.Mb.Port = sim_->device();
    if (drives_) {
      c.Mb.SlaveID = drives_->front().SlaveId;
      c.Drives = drives_;
    }
    c.Mb.Timeout = std::chrono::nanoseconds(50ms).count();
    // Prometheus sends Basic authentication like any other client.
    c.Web.User = "prometheus";
    c.Web.Pass = "scrape-pass";
  }
  httplib::Headers auth() const { return {httplib::make_basic_authentication_header("prometheus", "scrape-pass")}; }
  std::string scrape() {
    auto r = get("/metrics", auth());
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return "";
    EXPECT_EQ(r->get_header_value("Content-Type"), kMetricsContentType);
    return r->body;
  }
  // Debian's promtool on the text: its problems, empty when there are none.
  std::string promtool(const std::string& text) {
    dir_.write("metrics.txt", text);
    RunResult r = runProcess(ProcessSpec{{"/bin/sh", "-c", "promtool check metrics < " + dir_.file("metrics.txt")}, "", {}});
    return r.Status == 0 ? r.Out + r.Err : "status " + std::to_string(r.Status) + ": " + r.Out + r.Err;
  }
  static bool has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

  TempDir dir_;
  std::unique_ptr<Simulator> sim_;
  std::optional<std::vector<DriveEntry>> drives_;  // "drives" of the configuration
};

}  // namespace

TEST_F(MetricsTest, ADriveThatAnswersIsDescribedInTheTextFormat) {
  start("M110");
  ASSERT_FALSE(readParams(c_));
  const std::string text = scrape();
  EXPECT_EQ(promtool(text), "");
  const std::string lines[] = {
      "torvenix_build_info{version=\"v0.24\"} 1\n",
      "torvenix_model_info{model=\"M110\"} 1\n",
      "torvenix_connected 1\n",
      "torvenix_emulation 0\n",
      "torvenix_drive_answering 1\n",
      // A stopped drive: the bit form of the status word, bit by bit.
      "torvenix_status_word 0\n",
      "torvenix_status_bit{bit=\"0\",text=\"Вращение назад\"} 0\n",
      "torvenix_status_bit{bit=\"1\",text=\"Запуск\"} 0\n",
      "torvenix_state_text{word=\"status\",text=\"Остановка\"} 1\n",
      "torvenix_fault_code 0\n",
      // By the parameter of the table at that address, when there is one.
      "torvenix_monitor_value{address=\"2\",code=\"P002\",name=\"Выходная частота\",unit=\"Гц\"} 0\n",
      "torvenix_monitor_value{address=\"5\",code=\"P005\",name=\"Напряжение звена постоянного тока\",unit=\"В\"} 540\n",
      "torvenix_link_errors_total{kind=\"timeout\"} 0\n",
      "torvenix_link_rtt_seconds_bucket{le=\"+Inf\"} ",
      "torvenix_table_read_complete 1\n",
      "torvenix_table_read_errors 0\n",
  };
  for (const std::string& line : lines) EXPECT_TRUE(has(text, line)) << line << "\n" << text;
  // A model without a warning register shows no warning code.
  EXPECT_FALSE(has(text, "torvenix_warning_code"));

  // Every transaction is in the histogram once.
  const LinkStatsSnapshot link = linkStats(c_);
  EXPECT_TRUE(has(text, "torvenix_link_rtt_seconds_count " + std::to_string(link.RttTotal) + "\n")) << text;
  EXPECT_EQ(link.RttTotal, link.Requests);
  std::uint64_t inBuckets = 0;
  for (std::uint64_t n : link.RttBuckets) inBuckets += n;
  EXPECT_EQ(inBuckets, link.RttTotal);  // nothing on this line takes two seconds
  const std::size_t rows = locked([&] { return c_.Params.size(); });
  EXPECT_TRUE(has(text, "torvenix_table_read_registers " + std::to_string(rows) + "\n"));

  // Without credentials, no metrics: the same access rule as every route.
  auto r = get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  // "/metrics" is one path, where scrapers look by default, not a subtree.
  r = get("/metrics/", auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "open metrics/: file does not exist");
}

TEST_F(MetricsTest, ADriveThatDoesNotAnswerShowsNoValuesAndATableReadItsErrors) {
  start("H700", {"--fault", "noreply@all"});
  locked([&] { c_.Mb.MaxErrors = 3; });
  EXPECT_TRUE(readParams(c_));  // stopped at the error limit
  std::string text = scrape();
  EXPECT_EQ(promtool(text), "");
  for (const char* line : {"torvenix_connected 1\n", "torvenix_drive_answering 0\n", "torvenix_table_read_complete 0\n",
                           "torvenix_table_read_errors 3\n", "torvenix_table_read_registers 3\n",
                           // the first read is tried twice; a line silent since gets one try a read
                           "torvenix_link_errors_total{kind=\"timeout\"} 5\n"}) {
    EXPECT_TRUE(has(text, line)) << line << "\n" << text;
  }
  // Nothing stale or made up: one time-out ends the reading.
  for (const char* family : {"torvenix_status_word", "torvenix_fault_code", "torvenix_monitor_value", "torvenix_state_text"}) {
    EXPECT_FALSE(has(text, family)) << family;
  }

  ASSERT_FALSE(disconnectInverter(c_));
  text = scrape();
  EXPECT_EQ(promtool(text), "");
  EXPECT_TRUE(has(text, "torvenix_connected 0\n"));
  EXPECT_FALSE(has(text, "torvenix_drive_answering"));
}

TEST_F(MetricsTest, ScrapersShareOneReadingASecond) {
  start("M110");
  // One request alone first: the HTTP engine sets up tables of its own on
  // first use, inside its library, where the thread sanitizer cannot see
  // that setup guarded.
  {
    httplib::Client client("127.0.0.1", server_->port());
    ASSERT_TRUE(client.Get("/status/", auth()));
  }
  // Status, fault and three monitored values: five transactions a reading.
  constexpr std::uint64_t kPerReading = 5;
  const std::uint64_t before = linkStats(c_).Requests;
  const auto started = std::chrono::steady_clock::now();
  std::atomic<int> answered{0};
  std::vector<std::thread> scrapers;
  for (int i = 0; i < 8; ++i) {
    scrapers.emplace_back([&] {
      httplib::Client client("127.0.0.1", server_->port());
      client.set_read_timeout(30, 0);
      for (int round = 0; round < 5; ++round) {
        auto r = client.Get("/metrics", auth());
        if (r && r->status == 200 && r->body.find("torvenix_drive_answering 1\n") != std::string::npos) ++answered;
      }
    });
  }
  for (std::thread& t : scrapers) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::uint64_t reads = linkStats(c_).Requests - before;
  EXPECT_EQ(answered, 40);
  // At most one reading per second begun, however many scrapers came.
  EXPECT_GE(reads, kPerReading);
  EXPECT_LE(reads, kPerReading * static_cast<std::uint64_t>(std::floor(seconds) + 1)) << seconds << " s";
  EXPECT_EQ(reads % kPerReading, 0u);
}

TEST_F(MetricsTest, ARealPrometheusScrapesItWithBasicAuthentication) {
  start("M110");
  const int port = freeLoopbackPort();
  dir_.write("prometheus.yml", "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                               "scrape_configs:\n  - job_name: torvenix\n"
                               "    basic_auth:\n      username: prometheus\n      password: scrape-pass\n"
                               "    static_configs:\n      - targets: ['127.0.0.1:" +
                                   std::to_string(server_->port()) + "']\n");
  Subprocess prometheus(ProcessSpec{{"/usr/bin/prometheus", "--config.file=" + dir_.file("prometheus.yml"),
                                     "--storage.tsdb.path=" + dir_.file("data"),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                                    dir_.path(),
                                    {}});
  ASSERT_TRUE(waitForListener(port, 60s)) << prometheus.err();
  httplib::Client api("127.0.0.1", port);
  api.set_read_timeout(10, 0);
  // The monitored values as Prometheus stored them, once it has scraped.
  Json result;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = api.Get("/api/v1/query?query=torvenix_monitor_value");
    if (r && r->status == 200) {
      Result<Json> j = jsonParse(r->body);
      if (j && (*j)["data"]["result"].size() == 3) {
        result = (*j)["data"]["result"];
        break;
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  prometheus.signal(SIGTERM);
  prometheus.wait(std::chrono::seconds(20));
  ASSERT_EQ(result.size(), 3u) << prometheus.err();
  std::set<std::string> names;
  for (const Json& series : result) {
    EXPECT_EQ(series["metric"]["job"], "torvenix");
    names.insert(series["metric"]["name"].get<std::string>() + ", " + series["metric"]["unit"].get<std::string>());
  }
  EXPECT_EQ(names, (std::set<std::string>{"Выходная частота, Гц", "Напряжение звена постоянного тока, В",
                                          "Потребляемый ток, А"}));
}

// With a list of drives every drive's series carry its name and slave ID and
// come from the poller; a drive that does not answer shows that, and no
// values. The box's own series (link, connection) stay unlabelled.
TEST_F(MetricsTest, EachDriveOfALineIsLabelledWithItsNameAndSlaveId) {
  sim_ = std::make_unique<Simulator>(
      std::vector<std::string>{"--drives", "1:V520,2:M110,7:H700", "--fault", "noreply@id=7"});
  ASSERT_FALSE(sim_->device().empty());
  drives_ = std::vector<DriveEntry>{{"Насос", 1, "V520"}, {"Вентилятор \"Б\"", 2, "M110"}, {"Конвейер", 7, "H700"}};
  serve("V520");
  ASSERT_FALSE(connectInverter(c_));
  ASSERT_FALSE(readParams(c_));  // the current drive's table read
  stationOf(c_).startPoller();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (bool polled = false; !polled && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    polled = true;
    for (const auto& d : stationOf(c_).drives()) polled = polled && d->lastPoll().Polled;
  }
  stationOf(c_).stopPoller();
  const std::uint64_t requests = linkStats(c_).Requests;
  const std::string text = scrape();
  EXPECT_EQ(promtool(text), "");

  const std::string lines[] = {
      "torvenix_model_info{drive=\"Насос\",slave_id=\"1\",model=\"V520\"} 1\n",
      "torvenix_model_info{drive=\"Вентилятор \\\"Б\\\"\",slave_id=\"2\",model=\"M110\"} 1\n",
      "torvenix_model_info{drive=\"Конвейер\",slave_id=\"7\",model=\"H700\"} 1\n",
      "torvenix_connected 1\n",
      "torvenix_drive_answering{drive=\"Насос\",slave_id=\"1\"} 1\n",
      "torvenix_drive_answering{drive=\"Вентилятор \\\"Б\\\"\",slave_id=\"2\"} 1\n",
      "torvenix_drive_answering{drive=\"Конвейер\",slave_id=\"7\"} 0\n",
      "torvenix_fault_code{drive=\"Вентилятор \\\"Б\\\"\",slave_id=\"2\"} 0\n",
      "torvenix_status_bit{drive=\"Вентилятор \\\"Б\\\"\",slave_id=\"2\",bit=\"0\",text=\"Вращение назад\"} 0\n",
      // By the parameter of the drive's own model at that address.
      "torvenix_monitor_value{drive=\"Вентилятор \\\"Б\\\"\",slave_id=\"2\",address=\"5\",code=\"P005\","
      "name=\"Напряжение звена постоянного тока\",unit=\"В\"} 540\n",
      "torvenix_table_read_complete{drive=\"Насос\",slave_id=\"1\"} 1\n",
      "torvenix_link_errors_total{kind=\"timeout\"} ",
  };
  for (const std::string& line : lines) EXPECT_TRUE(has(text, line)) << line << "\n" << text;
  // Nothing of a drive without its labels, no values of the silent one, and
  // no table read of a drive that has not had one.
  for (const char* absent :
       {"torvenix_drive_answering 1", "torvenix_model_info{model=", "torvenix_fault_code{drive=\"Конвейер\"",
        "torvenix_monitor_value{drive=\"Конвейер\"", "torvenix_table_read_complete{drive=\"Конвейер\"",
        "torvenix_table_read_complete 1"}) {
    EXPECT_FALSE(has(text, absent)) << absent << "\n" << text;
  }
  // The scrape took the poller's readings: the line carried nothing for it.
  EXPECT_EQ(linkStats(c_).Requests, requests);
}
