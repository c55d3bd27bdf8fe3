// A line of several drives of different models on the simulator: the drives
// route, the current drive and its table, "drive=NAME" on the state routes,
// the list route, and the background poller with a silent drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/json.h"
#include "config/accounts.h"
#include "drive/audit_trail.h"
#include "drive/connection.h"
#include "drive/station.h"
#include "drive/table.h"
#include "drive/snapshots.h"
#include "support/simulator.h"
#include "support/temp_dir.h"
#include "support/web_fixture.h"

namespace {

using namespace std::chrono_literals;

class DrivesApiTest : public WebTest {
 protected:
  void start(std::vector<std::string> simArgs = {}) {
    std::string line;
    for (const DriveEntry& d : list_) line += (line.empty() ? "" : ",") + std::to_string(d.SlaveId) + ":" + d.Type;
    simArgs.insert(simArgs.begin(), {"--drives", line});
    sim_ = std::make_unique<Simulator>(simArgs);
    ASSERT_FALSE(sim_->device().empty());
    serve(list_.front().Type);
    signIn("engineer");
    ASSERT_EQ(body("/connect/"), "ok");
  }
  // Accounts, when the configuration has any: the name signed in with.
  void signIn(const std::string& user) {
    if (locked([&] { return !c_.Web.Users.empty(); })) client_->set_basic_auth(user, "пароль");
  }
  void configure(Config& c) override {
    c.Mb.Port = sim_->device();
    c.Mb.Timeout = std::chrono::nanoseconds(50ms).count();
    c.Mb.SlaveID = static_cast<std::uint8_t>(list_.front().SlaveId);
    c.Drives = list_;
  }
  Json drives() { return *jsonParse(body("/drives/")); }
  Json drive(const std::string& name) {
    for (const Json& d : drives()) {
      if (d["name"] == name) return d;
    }
    return Json();
  }

  std::unique_ptr<Simulator> sim_;
  std::vector<DriveEntry> list_{{"Насос", 1, "V520"}, {"Вентилятор", 2, "M110"}, {"Конвейер", 7, "H700"}};
};

// The same line with an operator's account, signed in.
class DrivesRolesTest : public DrivesApiTest {
 protected:
  void configure(Config& c) override {
    DrivesApiTest::configure(c);
    for (const std::string role : {"engineer", "operator"}) {
      c.Web.Users.push_back({role, role, *hashPassword("пароль", HashCost{64, 1, 1})});
    }
  }
};

}  // namespace

TEST_F(DrivesApiTest, EveryDriveIsShownAndOneIsCurrent) {
  start();
  const Json list = drives();
  ASSERT_EQ(list.size(), 3u) << list.dump();
  const struct {
    std::string name, model;
    int id;
    bool current;
  } want[] = {{"Насос", "V520", 1, true}, {"Вентилятор", "M110", 2, false}, {"Конвейер", "H700", 7, false}};
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& d = list[i];
    EXPECT_EQ(d["name"], want[i].name);
    EXPECT_EQ(d["model"], want[i].model) << want[i].name;
    EXPECT_EQ(d["slave_id"], want[i].id) << want[i].name;
    EXPECT_EQ(d["current"], want[i].current) << want[i].name;
    EXPECT_EQ(d["answering"], true) << d.dump();
    EXPECT_TRUE(d["error"].is_null()) << d.dump();
    EXPECT_TRUE(d["last_ok"].is_string()) << d.dump();
    EXPECT_EQ(d["back_off_ms"], 0);
    EXPECT_TRUE(d["status"].is_array());
    EXPECT_TRUE(d["fault_code"].is_number()) << d.dump();
    ASSERT_FALSE(d["monitor"].empty()) << d.dump();
    for (const char* key : {"address", "name", "unit", "value"}) EXPECT_TRUE(d["monitor"][0].contains(key)) << key;
  }
  // Each drive's monitored values are its own model's.
  EXPECT_NE(list[0]["monitor"].dump(), list[1]["monitor"].dump());

  // "drive=NAME" reads that drive, by its own model, and leaves the current one.
  EXPECT_EQ(body("/statusreg/?drive=вентилятор"), list[1]["status"].dump());
  EXPECT_EQ(body("/errorsreg/?drive=Конвейер"), list[2]["fault"].dump());
  EXPECT_EQ(jsonParse(body("/monitregs/?drive=Вентилятор"))->size(), list[1]["monitor"].size());
  EXPECT_EQ(locked([&] { return c_.Mb.SlaveID; }), 1);
  for (const char* route : {"/statusreg/", "/errorsreg/", "/warningsreg/", "/monitregs/"}) {
    EXPECT_EQ(body(std::string(route) + "?drive=Мельница"), "нет такого привода на линии: Мельница") << route;
  }
}

TEST_F(DrivesApiTest, ADriveMadeCurrentBringsItsOwnTableAndKeepsTheOthers) {
  start();
  ASSERT_EQ(body("/readregs/"), "ok");
  const std::string firstTable = body("/params/");

  const struct {
    std::string name, answer, model;
    int id;
    std::string current;
  } steps[] = {
      {"Мельница", "нет такого привода на линии: Мельница", "V520", 1, "Насос"},
      {"вентилятор", "ok", "M110", 2, "Вентилятор"},
      {"7", "ok", "H700", 7, "Конвейер"},  // a slave ID names the drive too
      {"Насос", "ok", "V520", 1, "Насос"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(post("/setdrive/", R"({"name":")" + s.name + R"("})")->body, s.answer) << s.name;
    EXPECT_EQ(locked([&] { return c_.Type; }), s.model) << s.name;
    EXPECT_EQ(locked([&] { return c_.Mb.SlaveID; }), s.id) << s.name;
    EXPECT_EQ(drive(s.current)["current"], true) << s.name;
  }
  // Back on the first drive, the values of its read are there again.
  EXPECT_EQ(body("/params/"), firstTable);
}

TEST_F(DrivesApiTest, TheListIsCheckedAsAtStartAndTheCurrentDriveFollowsIt) {
  start();
  ASSERT_EQ(post("/setdrive/", R"({"name":"Вентилятор"})")->body, "ok");
  const struct {
    std::string list, answer;
    std::size_t drives;
    int current;
  } cases[] = {
      {R"([{"name":"А","slave_id":1,"type":"V520"},{"name":"а","slave_id":2,"type":"M110"}])",
       "ошибка в списке приводов, запись 2 (а): имя уже у записи 1", 3, 2},
      {"[]", "ошибка в списке приводов: список пуст", 3, 2},
      {R"({"name":"А"})", "json: cannot unmarshal object into drives of type array", 3, 2},
      // The current drive stays while it is on the list...
      {R"([{"name":"Первый","slave_id":1,"type":"V520"},{"name":"Второй","slave_id":2,"type":"M110"}])", "ok", 2, 2},
      // ...and gives way to the first when it is not.
      {R"([{"name":"Третий","slave_id":7,"type":"H700"}])", "ok", 1, 7},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(post("/setdrives/", tc.list)->body, tc.answer) << tc.list;
    EXPECT_EQ(drives().size(), tc.drives) << tc.list;
    EXPECT_EQ(locked([&] { return c_.Mb.SlaveID; }), tc.current) << tc.list;
  }
  EXPECT_EQ(locked([&] { return c_.Type; }), "H700");
  ASSERT_TRUE(c_.Drives);
  EXPECT_EQ(c_.Drives->front().Name, "Третий");
}

// The connection's slave ID and the model name the current drive on a
// line of listed drives: another drive's ID makes it current with its own
// table, an ID off the list is refused, and a model chosen is the current
// drive's entry's, as the poller and the saved list see it.
TEST_F(DrivesApiTest, TheSlaveIdAndTheModelOfTheConnectionNameTheCurrentDrive) {
  start();
  const auto current = [&] { return locked([&] { return std::to_string(c_.Mb.SlaveID) + " " + c_.Type; }); };
  const struct {
    std::string body;
    bool refused;
    std::string current;
  } cases[] = {
      {R"({"slave_id":7})", false, "7 H700"},
      {R"({"slave_id":9})", true, "7 H700"},
      {R"({"slave_id":2,"baud_rate":"fast"})", true, "7 H700"},  // refused whole, the ID too
      {R"({"slave_id":2})", false, "2 M110"},
  };
  for (const auto& tc : cases) {
    const std::string answer = post("/setmbconfig/", tc.body)->body;
    EXPECT_EQ(!answer.empty(), tc.refused) << tc.body << ": " << answer;
    EXPECT_EQ(current(), tc.current) << tc.body;
  }
  EXPECT_EQ(post("/setmbconfig/", R"({"slave_id":9})")->body, "нет такого привода на линии: 9");
  ASSERT_EQ(post("/settype/", R"({"type":"M120"})")->body, "ok");
  EXPECT_EQ(drive("Вентилятор")["model"], "M120");
  EXPECT_EQ(locked([&] { return (*c_.Drives)[1].Type; }), "M120");
  EXPECT_EQ(drive("Насос")["model"], "V520");
}

TEST_F(DrivesApiTest, ASilentDriveIsBackedOffWhileTheOthersKeepTheirPace) {
  start({"--fault", "noreply@id=7"});
  locked([&] { c_.Mb.PollMs = 0; });
  const LinkStatsSnapshot before = linkStats(c_);
  stationOf(c_).startPoller();
  // Until its third miss (asked at 0, 1 and 3 s) has doubled its back-off
  // to 4 s: counted in misses, so a slow machine only makes it take longer.
  Json silent;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    std::this_thread::sleep_for(100ms);
    silent = drive("Конвейер");
  } while (silent["back_off_ms"] < 4000 && std::chrono::steady_clock::now() < deadline);
  stationOf(c_).stopPoller();
  const LinkStatsSnapshot after = linkStats(c_);

  EXPECT_EQ(silent["answering"], false);
  EXPECT_EQ(silent["back_off_ms"], 4000) << silent.dump();
  EXPECT_TRUE(silent["error"].is_string());
  EXPECT_EQ(drive("Насос")["answering"], true);
  EXPECT_EQ(drive("Вентилятор")["answering"], true);
  // Three misses, one time-out each (the first read ever tries twice),
  // against the many transactions of the two that answer.
  const std::uint64_t timeouts =
      after.Errors[static_cast<int>(LinkFault::kTimeout)] - before.Errors[static_cast<int>(LinkFault::kTimeout)];
  const std::uint64_t requests = after.Requests - before.Requests;
  EXPECT_GE(timeouts, 3u);
  EXPECT_LE(timeouts, 4u) << requests;
  EXPECT_GE(requests - timeouts, 10 * timeouts) << timeouts;

  // The figures per slave address put the time-outs where they happen.
  const Json slaves = (*jsonParse(body("/linkstats/")))["slaves"];
  ASSERT_EQ(slaves.size(), 3u) << slaves.dump();
  EXPECT_EQ(slaves["7"]["ok"], 0);
  EXPECT_GE(slaves["7"]["errors"]["timeout"], 1);
  EXPECT_EQ(slaves["7"]["answering"], false);
  for (const char* id : {"1", "2"}) {
    EXPECT_EQ(slaves[id]["errors"]["timeout"], 0) << id;
    EXPECT_EQ(slaves[id]["ok"], slaves[id]["requests"]) << id;
    EXPECT_GT(slaves[id]["ok"], 10 * slaves["7"]["requests"].get<int>()) << id;
  }
}

TEST_F(DrivesApiTest, WhileThePollerRunsTheStateComesFromItsFreshReadings) {
  start();
  locked([&] { c_.Mb.PollMs = 60000; });  // one round, then fresh for a minute
  stationOf(c_).startPoller();
  // Until its first round is over: the line quiet for a while.
  std::uint64_t before = linkStats(c_).Requests;
  for (std::uint64_t now = 0; (now = linkStats(c_).Requests) != before || now == 0;) {
    before = now;
    std::this_thread::sleep_for(300ms);
  }
  for (const char* route : {"/statusreg/", "/errorsreg/", "/warningsreg/", "/monitregs/", "/drives/",
                            "/statusreg/?drive=Вентилятор", "/metrics"}) {
    const std::string answer = body(route);
    EXPECT_FALSE(answer.empty()) << route;
  }
  EXPECT_NE(body("/metrics").find("torvenix_drive_answering{drive=\"Насос\",slave_id=\"1\"} 1"), std::string::npos);
  EXPECT_EQ(linkStats(c_).Requests, before);  // nothing of their own on the line
  stationOf(c_).stopPoller();

  // As fast as the line allows, a reading stands until the next one is
  // due: the readers do not ask the line again beside the poller.
  locked([&] { c_.Mb.PollMs = 0; });
  stationOf(c_).startPoller();
  const std::shared_ptr<Drive> fan = *stationOf(c_).find("Вентилятор");
  const std::uint64_t polls = fan->lastPoll().Polls;
  while (fan->lastPoll().Polls < polls + 3) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stationOf(c_).fresh(fan->lastPoll()));
  stationOf(c_).stopPoller();
}

TEST_F(DrivesApiTest, SnapshotsNameTheirDriveAndAreFilteredByIt) {
  TempDir dir;
  start();
  locked([&] { c_.Snapshots = std::make_shared<SnapshotStore>(dir.file("torvenix.db"), 200); });
  ASSERT_EQ(body("/readregs/"), "ok");
  ASSERT_EQ(post("/setdrive/", R"({"name":"Вентилятор"})")->body, "ok");
  ASSERT_EQ(body("/readregs/"), "ok");
  const struct {
    std::string query;
    std::vector<std::string> drives;
  } cases[] = {
      {"", {"Вентилятор", "Насос"}},
      {"?drive=насос", {"Насос"}},
      {"?drive=Вентилятор", {"Вентилятор"}},
      {"?drive=2", {"Вентилятор"}},
      {"?drive=Конвейер", {}},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> got;
    const Json list = *jsonParse(body("/snapshots/" + tc.query));
    for (const Json& s : list) got.push_back(s["drive"]);
    EXPECT_EQ(got, tc.drives) << tc.query;
  }
  locked([&] { c_.Snapshots->close(); });
}

// Register 9 is P009 of the M110 (0.1 to 3600 s) and P0.09 of the H700 (0 to
// 2): each drive's write is checked against its own model's limits, lands
// in its own table, and its record names it.
TEST_F(DrivesApiTest, RegisterRoutesActOnTheNamedDriveAndItsRecordNamesIt) {
  TempDir dir;
  start();
  locked([&] { c_.Audit = std::make_shared<AuditTrail>(dir.file("torvenix.db"), 100); });
  const struct {
    std::string drive, body, answer;
  } writes[] = {
      {"Конвейер", R"({"address":9,"value":2})", "ok"},
      {"конвейер", R"({"address":9,"value":5})", "значение параметра P0.09 (5) больше доступного максимума 2 (2)"},
      {"2", R"({"address":9,"value":5})", "ok"},  // 0.5 s on the M110
      {"Мельница", R"({"address":9,"value":1})", "нет такого привода на линии: Мельница"},
  };
  for (const auto& w : writes) {
    EXPECT_EQ(post("/writereg/?drive=" + w.drive, w.body)->body, w.answer) << w.drive << " " << w.body;
  }
  EXPECT_EQ(body("/readreg/9/?drive=Конвейер"), "2");
  EXPECT_EQ(body("/readreg/9/?drive=Вентилятор"), "5");
  EXPECT_EQ(body("/readreg/9/?drive=Мельница"), "нет такого привода на линии: Мельница");
  // The current drive and its table are untouched.
  EXPECT_EQ(locked([&] { return std::make_pair(c_.Mb.SlaveID, c_.Type); }), std::make_pair(std::uint8_t{1}, std::string("V520")));
  ASSERT_EQ(post("/setdrive/", R"({"name":"Конвейер"})")->body, "ok");
  EXPECT_EQ(locked([&] {
              const Param* p = rowByCode(c_, "P0.09");
              return p != nullptr && p->Known_ ? p->Value : -1;
            }),
            2);

  const struct {
    std::string query;
    std::vector<std::string> records;  // drive, model, slave ID, result, newest first
  } cases[] = {
      {"",
       {"Вентилятор M110 2 ok", "Конвейер H700 7 значение параметра P0.09 (5) больше доступного максимума 2 (2)",
        "Конвейер H700 7 ok"}},
      {"?drive=КОНВЕЙЕР",
       {"Конвейер H700 7 значение параметра P0.09 (5) больше доступного максимума 2 (2)", "Конвейер H700 7 ok"}},
      {"?drive=Вентилятор&limit=1", {"Вентилятор M110 2 ok"}},
      {"?drive=7&limit=1", {"Конвейер H700 7 значение параметра P0.09 (5) больше доступного максимума 2 (2)"}},
      {"?drive=Насос", {}},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> got;
    const Json list = *jsonParse(body("/audit/" + tc.query));
    for (const Json& r : list) {
      got.push_back(r["drive"].get<std::string>() + " " + r["model"].get<std::string>() + " " +
                    std::to_string(r["slave_id"].get<int>()) + " " + r["result"].get<std::string>());
    }
    EXPECT_EQ(got, tc.records) << tc.query;
  }
  // The console's and the spreadsheet's forms gain the drive's column.
  EXPECT_NE(body("/audit/?format=csv").find(";привод;"), std::string::npos);
  locked([&] { c_.Audit->close(); });
}

// The table routes with "drive=NAME": the named drive's table is read,
// taken from a file, written, exported and kept as a snapshot, while the
// current drive and its table stay as they were.
TEST_F(DrivesApiTest, TableRoutesActOnTheNamedDriveAndLeaveTheCurrentOne) {
  TempDir dir;
  start();
  locked([&] { c_.Snapshots = std::make_shared<SnapshotStore>(dir.file("torvenix.db"), 200); });
  const std::string pumpBefore = body("/readreg/9/");
  const auto currentKnown = [&] {
    return locked([&] {
      return std::count_if(c_.Params.begin(), c_.Params.end(), [](const Param& p) { return p.Known_; });
    });
  };

  for (const std::string route : {"/readregs/", "/writeregs/", "/exportp/"}) {
    EXPECT_EQ(body(route + "?drive=Мельница"), "нет такого привода на линии: Мельница") << route;
  }
  EXPECT_EQ(post("/importp/?drive=Мельница", "Code;Address;Value\nP009;9;77\n")->body,
            "нет такого привода на линии: Мельница");
  EXPECT_EQ(post("/snapshot/?drive=Мельница", R"({"name":"x"})")->body, "нет такого привода на линии: Мельница");

  ASSERT_EQ(body("/readregs/?drive=Вентилятор"), "ok");
  EXPECT_EQ(currentKnown(), 0);

  auto exported = get("/exportp/?drive=Вентилятор");
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->get_header_value("Content-Disposition").rfind("attachment; filename=export-M110-", 0), 0u);
  EXPECT_EQ(exported->body.rfind("Code;Address;Value\n", 0), 0u);
  // The fan's rows, known from its read: an export leaves unread rows out.
  EXPECT_NE(exported->body.find("\nP009;9;"), std::string::npos);
  EXPECT_EQ(exported->body.find("P0."), std::string::npos);

  ASSERT_EQ(post("/importp/?drive=вентилятор", "Code;Address;Value\nP009;9;77\n")->body, "ok");
  const std::string written = body("/writeregs/?drive=Вентилятор");
  EXPECT_EQ(written.substr(written.size() - 2), "ok") << written;
  EXPECT_EQ(body("/readreg/9/?drive=Вентилятор"), "77");
  EXPECT_EQ(body("/readreg/9/"), pumpBefore);

  const std::string taken = post("/snapshot/?drive=Конвейер", R"({"name":"конвейер"})")->body;
  ASSERT_EQ(taken.rfind("{\"id\":", 0), 0u) << taken;
  const Json kept = *jsonParse(body("/snapshots/?drive=Конвейер"));
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  EXPECT_EQ(kept[0]["model"], "H700");
  EXPECT_EQ(kept[0]["slave_id"], 7);
  EXPECT_EQ(locked([&] { return std::make_pair(c_.Mb.SlaveID, c_.Type); }), std::make_pair(std::uint8_t{1}, std::string("V520")));
  EXPECT_EQ(currentKnown(), 0);
  locked([&] { c_.Snapshots->close(); });
}

TEST_F(DrivesApiTest, ADriveTakenOffTheListWhileItsTableIsReadEndsTheRead) {
  // A slow line (1200 bit/s), so that the list changes while the read runs.
  start({"--line-speed", "--baud", "1200"});
  ASSERT_EQ(post("/setmbconfig/", R"({"baud_rate":1200})")->body, "");
  locked([&] { c_.Mb.Timeout = std::chrono::nanoseconds(1s).count(); });
  ASSERT_EQ(body("/connect/"), "ok");
  const std::string others = R"({"name":"Вентилятор","slave_id":2,"type":"M110"})";
  const struct {
    std::string what, list;
  } cases[] = {
      {"removed", "[" + others + "]"},
      {"renamed", R"([{"name":"Насос 2","slave_id":1,"type":"V520"},)" + others + "]"},
  };
  for (const auto& tc : cases) {
    ASSERT_EQ(post("/setdrives/", R"([{"name":"Насос","slave_id":1,"type":"V520"},)" + others + "]")->body, "ok");
    ASSERT_EQ(post("/setdrive/", R"({"name":"Насос"})")->body, "ok");
    const std::uint64_t before = linkStats(c_).Requests;
    std::string answer;
    std::thread reader([&] {
      httplib::Client other("127.0.0.1", server_->port());
      other.set_read_timeout(120, 0);
      auto r = other.Get("/readregs/");
      answer = r ? r->body : "no answer";
    });
    while (linkStats(c_).Requests < before + 2) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(post("/setdrives/", tc.list)->body, "ok") << tc.what;
    reader.join();
    EXPECT_EQ(answer, "привод Насос удалён из списка во время чтения таблицы") << tc.what;
  }
}

// Two drives of one model: one's last complete read is a set the other is
// compared with and restored from (a commissioned drive cloned onto a new
// one), with the plan and the verified writes of any restore.
TEST_F(DrivesApiTest, ADriveIsComparedWithAnotherAndRestoredFromItsRead) {
  list_ = {{"Насос", 1, "M110"}, {"Резерв", 2, "M110"}, {"Конвейер", 7, "H700"}};
  start();
  const struct {
    std::string spec, answer;
  } refused[] = {
      {"drive:Резерв", "значения привода Резерв неизвестны: сначала прочитайте всю его таблицу"},
      {"drive:Конвейер", "привод Конвейер другой модели: H700, а выбрана M110"},
      {"drive:Мельница", "нет такого привода на линии: Мельница"},
  };
  for (const auto& r : refused) EXPECT_EQ(body("/compare/?a=factory&b=" + r.spec), r.answer) << r.spec;

  // The commissioned drive: two parameters set and its table read.
  ASSERT_EQ(post("/writereg/", R"({"address":9,"value":123})")->body, "ok");  // P009, 12.3 s
  ASSERT_EQ(post("/writereg/", R"({"address":1,"value":2})")->body, "ok");    // P001
  ASSERT_EQ(body("/readregs/"), "ok");
  // The new one, current now.
  ASSERT_EQ(post("/setdrive/", R"({"name":"Резерв"})")->body, "ok");
  ASSERT_EQ(body("/readregs/"), "ok");
  const auto differing = [&](const std::string& query) {
    std::vector<std::string> codes;
    const Json cmp = *jsonParse(body("/compare/" + query));
    for (const Json& r : cmp["rows"]) codes.push_back(r["code"]);
    return codes;
  };
  EXPECT_EQ(differing("?a=drive&b=drive:насос"), (std::vector<std::string>{"P001", "P009"}));
  EXPECT_EQ(differing("?a=drive:Резерв&b=drive"), std::vector<std::string>{});  // the current drive by name

  const Json plan = *jsonParse(post("/restoreplan/", R"({"source":"drive:Насос"})")->body);
  ASSERT_TRUE(plan.is_object()) << plan.dump();
  EXPECT_EQ(plan["write"], 2) << plan.dump();
  const std::string summary = post("/restore/", R"({"plan":)" + std::to_string(plan["id"].get<std::int64_t>()) + "}")->body;
  EXPECT_EQ(summary.rfind("записано 2,", 0), 0u) << summary;
  // Read again, the new drive holds what the commissioned one holds.
  ASSERT_EQ(body("/readregs/"), "ok");
  EXPECT_EQ(differing("?a=drive&b=drive:Насос"), std::vector<std::string>{});
  EXPECT_EQ(body("/readreg/9/?drive=Резерв"), "123");
}

// An operator runs a drive through its own control registers: a write to a
// named drive is judged by that drive's model, not the current one's (the
// V520's command register is 1, the H700's 8192, a parameter on the V520).
TEST_F(DrivesRolesTest, AnOperatorsWriteIsJudgedByTheNamedDrivesModel) {
  start();
  signIn("operator");
  const struct {
    std::string query;
    std::uint16_t address;
    int status;
  } cases[] = {
      {"?drive=Конвейер", 8192, 200},
      {"", 8192, 403},
      {"?drive=Конвейер", 1, 403},
      {"", 1, 200},
  };
  for (const auto& tc : cases) {
    auto res = post("/writereg/" + tc.query, R"({"address":)" + std::to_string(tc.address) + R"(,"value":0})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status) << tc.query << " " << tc.address << " " << res->body;
  }
}
