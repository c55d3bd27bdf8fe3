// The doctor against the simulator over a pseudo-terminal: each cause the
// simulator can inject is told apart by the probe, and a missing device is
// found before any probe.
#include <gtest/gtest.h>

#include "config/config.h"
#include "drive/connection.h"
#include "drive/doctor.h"
#include "drive/model_select.h"
#include "drive/registers.h"
#include "support/drive_record.h"
#include "support/log_capture.h"
#include "support/simulator.h"

namespace {

using namespace std::chrono_literals;

Config& freshConfig(Config& c, const std::string& port) {
  EXPECT_FALSE(layDriveRecord(c, "H700", port, 50ms));
  return c;
}

const DoctorCheck* named(const std::vector<DoctorCheck>& checks, const std::string& name) {
  for (const DoctorCheck& ch : checks) {
    if (ch.Name == name) return &ch;
  }
  return nullptr;
}

struct ProbeCase {
  std::vector<std::string> SimArgs;
  CheckLevel Level;
  std::string Says;
};

}  // namespace

TEST(DoctorTest, ProbeTellsEachCauseApart) {
  LogCapture log;
  // The program's side: 9600 bit/s, no parity, slave 1, as the built-in configuration has it.
  const ProbeCase cases[] = {
      {{}, CheckLevel::kOk, "ПЧ ответил; время ответа"},
      {{"--slave-id", "5"}, CheckLevel::kFail, "ответа нет совсем"},
      {{"--line-check", "--baud", "19200"}, CheckLevel::kFail, "ответа нет совсем"},
      {{"--adapter-echo"}, CheckLevel::kFail, "вернулся собственный запрос"},
      {{"--line-check", "--parity", "O"}, CheckLevel::kFail, "не складываются в кадр"},
      {{"--fault", "crc@all"}, CheckLevel::kFail, "не сходятся по контрольной сумме"},
      {{"--fault", "slave@all"}, CheckLevel::kFail, "ответило устройство с адресом 2"},
      {{"--fault", "exception=2@all"}, CheckLevel::kFail, "исключением 2 (illegal data address)"},
      {{"--fault", "exception=6@all"}, CheckLevel::kWarning, "исключением 6 (server device busy)"},
  };
  for (const ProbeCase& pc : cases) {
    std::vector<std::string> args = pc.SimArgs;
    args.insert(args.end(), {"--model", "H700"});
    Simulator sim(args);
    ASSERT_FALSE(sim.device().empty());
    Config c;
    freshConfig(c, sim.device());
    const std::vector<DoctorCheck> checks = runDoctor(c);
    const DoctorCheck* probe = named(checks, "Пробный запрос");
    ASSERT_NE(probe, nullptr) << testing::PrintToString(pc.SimArgs);
    EXPECT_EQ(probe->Level, pc.Level) << testing::PrintToString(pc.SimArgs) << ": " << probe->Text;
    EXPECT_NE(probe->Text.find(pc.Says), std::string::npos) << testing::PrintToString(pc.SimArgs) << ": " << probe->Text;
    EXPECT_EQ(pc.Level == CheckLevel::kOk, probe->Remedy.empty()) << probe->Remedy;
    // The simulator holds the line's far end: that is no other program.
    EXPECT_EQ(named(checks, "Другие программы")->Level, CheckLevel::kOk);
  }
}

TEST(DoctorTest, ConnectedLinkIsProbedAndItsFiguresReported) {
  LogCapture log;
  Simulator sim({"--model", "H700", "--fault", "crc@every=2"});
  Config c;
  freshConfig(c, sim.device());
  ASSERT_FALSE(connectInverter(c));
  for (int i = 0; i < 4; ++i) readReg(c, c.StatReg.Address);
  const std::vector<DoctorCheck> checks = runDoctor(c);
  const DoctorCheck* stats = named(checks, "Статистика связи");
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->Level, CheckLevel::kFail) << stats->Text;
  // Every damaged reply is asked for once more, and its second try is good.
  EXPECT_NE(stats->Text.find("запросов 7, ошибок 3 (42.9 %); контрольная сумма: 3"), std::string::npos) << stats->Text;
  // The port stays the link's: the doctor neither closed nor replaced it.
  EXPECT_TRUE(c.Mb.Handler->isOpen());
  const Json j = doctorJson(checks);
  EXPECT_EQ(j["status"], "fail");
  EXPECT_EQ(j["checks"].size(), checks.size());
}

TEST(DoctorTest, MissingDeviceIsSaidFirst) {
  LogCapture log;
  Config c;
  freshConfig(c, "/dev/ttyUSB-none-such");
  const std::vector<DoctorCheck> checks = runDoctor(c);
  ASSERT_GE(checks.size(), 2u);
  EXPECT_EQ(checks[0].Name, "Устройство");
  EXPECT_EQ(checks[0].Level, CheckLevel::kFail);
  EXPECT_NE(checks[0].Text.find("/dev/ttyUSB-none-such не найдено"), std::string::npos);
  const DoctorCheck* open = named(checks, "Открытие порта");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->Level, CheckLevel::kFail);
  EXPECT_EQ(named(checks, "Пробный запрос"), nullptr);
}

TEST(DoctorTest, EmulationIsNoLink) {
  Config c;
  freshConfig(c, "/dev/null");
  c.Emulate = true;
  const std::vector<DoctorCheck> checks = runDoctor(c);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Level, CheckLevel::kWarning);
}
