// The bus scan from the panel: a POST starts it and answers at once, the
// result follows on GET "/scan/".
#include <gtest/gtest.h>

#include <thread>

#include "support/simulator.h"
#include "support/web_fixture.h"

namespace {

using namespace std::chrono_literals;

class ScanApiTest : public WebTest {
 protected:
  void configure(Config& c) override {
    c.Mb.Port = sim_.device();
    c.Mb.BaudRate = 115200;
    c.Mb.Parity = "N";
    c.Mb.SlaveID = 1;
    c.Mb.BaudRateOpts = std::vector<std::int32_t>{115200};
  }

  Json scanState() { return *jsonParse(body("/scan/")); }

  Simulator sim_{{"--model", "H700", "--baud", "115200", "--slave-id", "5", "--line-check"}};
};

}  // namespace

TEST_F(ScanApiTest, APostAnswersAtOnceAndTheResultFollows) {
  serve();
  EXPECT_EQ(scanState(), Json({{"found", nullptr}, {"running", false}}));

  EXPECT_EQ(post("/scan/", "{}")->body, "ok");
  // The answer came while the scan holds the line: it has not ended.
  EXPECT_EQ(scanState(), Json({{"running", true}, {"found", nullptr}}));
  EXPECT_EQ((*jsonParse(body("/progress/")))["op"], "scan");
  EXPECT_EQ(post("/scan/", "{}")->body, "поиск устройств уже идёт");

  Json state = scanState();
  for (int i = 0; i < 1200 && state["running"] == true; ++i) {
    std::this_thread::sleep_for(50ms);
    state = scanState();
  }
  ASSERT_EQ(state["running"], false) << state.dump();
  ASSERT_EQ(state["found"].size(), 1u) << state.dump();
  EXPECT_EQ(state["found"][0]["slave_id"], 5);
  EXPECT_EQ(state["found"][0]["models"], Json::array({"H700"})) << state.dump();
  EXPECT_EQ(state["found"][0]["undecided"], false);
  EXPECT_EQ(state["found"][0]["ranking"][0]["model"], "H700");
  EXPECT_FALSE(state.contains("error"));

  // A second scan runs as the first, and a scan still running when the
  // server goes is stopped with it.
  EXPECT_EQ(post("/scan/", "{}")->body, "ok");
}

TEST_F(ScanApiTest, APortThatDoesNotOpenIsTheResultsError) {
  serve();
  locked([&] { c_.Mb.Port = "/nonexistent/tty"; });
  EXPECT_EQ(post("/scan/", "{}")->body, "ok");
  Json state = scanState();
  for (int i = 0; i < 200 && state["running"] == true; ++i) {
    std::this_thread::sleep_for(20ms);
    state = scanState();
  }
  EXPECT_EQ(state["running"], false);
  EXPECT_EQ(state["error"], "no such file or directory") << state.dump();
  EXPECT_NE(log_.text().find("ошибка поиска устройств: "), std::string::npos);
}
