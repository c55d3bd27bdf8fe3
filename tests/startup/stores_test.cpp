// The program's SQLite file as the running program leaves it: a write's
// record is there however the process ends right after the write's answer,
// and after an orderly stop the file alone, without its journal files, holds
// everything.
#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "base/json.h"
#include "support/broker.h"
#include "support/simulator.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

class StoresTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_symlink(TORVENIX_BINARY, dir_.file("torvenix"));
    ASSERT_FALSE(sim_.device().empty());
  }

  // Starts the program serving the simulated drive and waits until it serves.
  void startProgram() {
    const int port = freeLoopbackPort();
    Json config = Json::object();
    config["web"] = {{"address", "127.0.0.1:" + std::to_string(port)}};
    dir_.write("config.json", config.dump());
    program_ = std::make_unique<Subprocess>(
        ProcessSpec{{dir_.file("torvenix"), "-browser=false", "-type", "M110", "-serialport", sim_.device()},
                    elsewhere_.path(),
                    {{"EXTDATA", std::nullopt}}});
    ASSERT_TRUE(program_->waitForStdout("для завершения работы программы нажмите", 30s)) << program_->err();
    web_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    web_->set_read_timeout(30, 0);
  }

  std::string post(const std::string& path, const std::string& body) {
    auto r = web_->Post(path.c_str(), body, "application/json");
    return r ? r->body : "(no answer)";
  }
  std::string get(const std::string& path) {
    auto r = web_->Get(path.c_str());
    return r ? r->body : "(no answer)";
  }

  TempDir dir_, elsewhere_;
  Simulator sim_{{"--model", "M110"}};
  std::unique_ptr<Subprocess> program_;
  std::unique_ptr<httplib::Client> web_;
};

// The first column of every row the query gives, as text; the error
// instead when the file cannot answer it.
std::vector<std::string> query(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    rows.push_back(std::string("open: ") + sqlite3_errmsg(db));
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    rows.push_back(std::string("prepare: ") + sqlite3_errmsg(db));
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      rows.push_back(text != nullptr ? text : "NULL");
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

}  // namespace

TEST_F(StoresTest, AWritesRecordIsKeptBeforeItsAnswerGoesOut) {
  // P009 (acceleration time) takes any of these; each run ends with kill -9
  // the moment the answer arrives.
  for (int value : {201, 202, 203, 204, 205}) {
    startProgram();
    ASSERT_EQ(post("/writereg/", R"({"address": 9, "value": )" + std::to_string(value) + "}"), "ok") << value;
    program_->signal(SIGKILL);
    program_->wait(10s);
    program_.reset();
    EXPECT_EQ(query(dir_.file("torvenix.db"),
                    "SELECT result FROM audit WHERE address = 9 AND written = " + std::to_string(value)),
              std::vector<std::string>{"ok"})
        << value;
  }
}

TEST_F(StoresTest, WritesWhileAnotherProcessHoldsTheFileAreRecordedOnceItIsFree) {
  startProgram();
  ASSERT_EQ(post("/writereg/", R"({"address": 9, "value": 110})"), "ok");  // the file exists now
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.file("torvenix.db").c_str(), &holder), SQLITE_OK);
  sqlite3_busy_timeout(holder, 10000);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto locked = std::chrono::steady_clock::now();
  std::vector<std::string> answers;
  for (int value : {111, 112, 113}) {
    answers.push_back(post("/writereg/", R"({"address": 9, "value": )" + std::to_string(value) + "}"));
  }
  // Held for longer than any store waits for a lock.
  std::this_thread::sleep_until(locked + 8s);
  sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  for (const std::string& a : answers) {
    // Done, and said to be kept aside for now.
    EXPECT_EQ(a.substr(0, 3), "ok\n") << a;
    EXPECT_NE(a.find("torvenix.db-pending.jsonl"), std::string::npos) << a;
  }
  // Moved into the trail once the file is free, each record once.
  std::vector<std::string> written;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    written = query(dir_.file("torvenix.db"), "SELECT written FROM audit ORDER BY id");
    if (written.size() >= 4) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(written, (std::vector<std::string>{"110", "111", "112", "113"}));
  EXPECT_NE(program_->out().find("torvenix.db-pending.jsonl"), std::string::npos) << program_->out();
}

TEST_F(StoresTest, AfterAnOrderlyStopTheFileAloneHoldsEveryRecord) {
  startProgram();
  ASSERT_EQ(get("/readregs/"), "ok");  // a table read: one snapshot
  ASSERT_EQ(post("/writereg/", R"({"address": 9, "value": 150})"), "ok");
  ASSERT_EQ(post("/writereg/", R"({"address": 9, "value": 100})"), "ok");
  program_->signal(SIGINT);
  ASSERT_EQ(program_->wait(30s), 0);
  EXPECT_NE(program_->out().find("выход из приложения"), std::string::npos) << program_->out();
  program_.reset();

  // What a backup that copies only torvenix.db takes away.
  TempDir copy;
  std::filesystem::copy_file(dir_.file("torvenix.db"), copy.file("torvenix.db"));
  EXPECT_EQ(query(copy.file("torvenix.db"), "SELECT written FROM audit ORDER BY id"),
            (std::vector<std::string>{"150", "100"}));
  EXPECT_EQ(query(copy.file("torvenix.db"), "SELECT count(*) FROM snapshot"), std::vector<std::string>{"1"});
  EXPECT_EQ(query(copy.file("torvenix.db"), "SELECT count(*) > 100 FROM snapshot_row"),
            std::vector<std::string>{"1"});
  // Nothing left in a journal beside it.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("torvenix.db-wal")) &&
               std::filesystem::file_size(dir_.file("torvenix.db-wal")) > 0);
}
