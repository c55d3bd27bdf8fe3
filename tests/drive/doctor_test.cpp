// The doctor against the simulator over a pseudo-terminal: each cause the
// simulator can inject is told apart by the probe, and a missing device is
// found before any probe. The advice on the port's rights, case by case.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "config/config.h"
#include "drive/connection.h"
#include "drive/doctor.h"
#include "drive/model_select.h"
#include "drive/port_access.h"
#include "drive/registers.h"
#include "support/drive_record.h"
#include "support/log_capture.h"
#include "support/simulator.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Lays an H700 drive record on the given port and hands the same config back so a caller can use
// it in one expression; a failure to lay the record is reported but does not stop the test.
Config& freshConfig(Config& c, const std::string& port) {
  EXPECT_FALSE(layDriveRecord(c, "H700", port, 50ms));
  return c;
}

// Linear search that returns the first check with this name, or nullptr when the doctor did not
// run it; the pointer points into `checks` and is valid only while that vector lives.
const DoctorCheck* named(const std::vector<DoctorCheck>& checks, const std::string& name) {
  for (const DoctorCheck& ch : checks) {
    if (ch.Name == name) return &ch;
  }
  return nullptr;
}

// One probe scenario: the simulator's extra arguments, the level the probe check must reach, and a
// piece of text its message must contain.
struct ProbeCase {
  std::vector<std::string> SimArgs;
  CheckLevel Level;
  std::string Says;
};

}  // namespace

// Each case starts its own simulator, so an injected fault or changed setting never carries into
// the next case; the two cases with no arguments check two different sentences of the same healthy
// answer.
TEST(DoctorTest, ProbeTellsEachCauseApart) {
  LogCapture log;
  // The program's side: 9600 bit/s, no parity, slave 1, as the built-in configuration has it.
  const ProbeCase cases[] = {
      {{}, CheckLevel::kOk, "ПЧ ответил; время ответа"},
      {{}, CheckLevel::kOk, ": ПЧ отвечает почти так быстро, как позволяет линия"},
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
    // The model goes after the case's own arguments, so every simulator plays an H700 like the
    // record that freshConfig lays.
    args.insert(args.end(), {"--model", "H700"});
    Simulator sim(args);
    ASSERT_FALSE(sim.device().empty());
    Config c;
    freshConfig(c, sim.device());
    // The doctor runs on a config that was never connected, so the probe opens the port itself.
    const std::vector<DoctorCheck> checks = runDoctor(c);
    const DoctorCheck* probe = named(checks, "Пробный запрос");
    ASSERT_NE(probe, nullptr) << testing::PrintToString(pc.SimArgs);
    EXPECT_EQ(probe->Level, pc.Level) << testing::PrintToString(pc.SimArgs) << ": " << probe->Text;
    EXPECT_NE(probe->Text.find(pc.Says), std::string::npos) << testing::PrintToString(pc.SimArgs) << ": " << probe->Text;
    // A remedy is given exactly when the level is not kOk, so the busy-drive warning must carry
    // advice too, while a good answer carries none.
    EXPECT_EQ(pc.Level == CheckLevel::kOk, probe->Remedy.empty()) << probe->Remedy;
    // The simulator holds the line's far end: that is no other program.
    EXPECT_EQ(named(checks, "Другие программы")->Level, CheckLevel::kOk);
  }
}

// With a CRC fault on every second reply, the link's own counters must show up in the statistics
// check.
TEST(DoctorTest, ConnectedLinkIsProbedAndItsFiguresReported) {
  LogCapture log;
  Simulator sim({"--model", "H700", "--fault", "crc@every=2"});
  Config c;
  freshConfig(c, sim.device());
  ASSERT_FALSE(connectInverter(c));
  // The results are ignored: these reads only fill the link's counters before the doctor reports
  // them.
  for (int i = 0; i < 4; ++i) readReg(c, c.StatReg.Address);
  const std::vector<DoctorCheck> checks = runDoctor(c);
  const DoctorCheck* stats = named(checks, "Статистика связи");
  ASSERT_NE(stats, nullptr);
  // The expected figures work out as 3 errors in 7 requests, 3 / 7 = 0.4286, shown rounded to one
  // decimal as 42.9 %.
  EXPECT_EQ(stats->Level, CheckLevel::kFail) << stats->Text;
  // Every damaged reply is asked for once more, and its second try is good.
  EXPECT_NE(stats->Text.find("запросов 7, ошибок 3 (42.9 %); контрольная сумма: 3"), std::string::npos) << stats->Text;
  // The port stays the link's: the doctor neither closed nor replaced it.
  EXPECT_TRUE(lineOf(c).handler()->isOpen());
  // The JSON has one entry per check, and with a failed check among them its overall status is
  // "fail".
  const Json j = doctorJson(checks);
  EXPECT_EQ(j["status"], "fail");
  EXPECT_EQ(j["checks"].size(), checks.size());
}

// A path that does not exist fails the device check first, the port opening is still tried and
// fails, and the probe is never reached.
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

// In emulation the doctor gives back a single warning and touches no port, so /dev/null is never
// opened here.
TEST(DoctorTest, EmulationIsNoLink) {
  Config c;
  freshConfig(c, "/dev/null");
  c.Emulate = true;
  const std::vector<DoctorCheck> checks = runDoctor(c);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Level, CheckLevel::kWarning);
}

namespace {

// The port's facts as a test lays them down: a person called ivan, in his
// own groups, on /dev/ttyUSB0 with the package installed.
PortAccess portFacts(NodeKind kind, unsigned mode, std::string owner, std::string group, bool mayOpen,
                     std::string user = "ivan", std::vector<std::string> groups = {"ivan", "plugdev"},
                     bool ruleInstalled = true) {
  // Builds the facts by hand so no real device or account is needed; a missing node gets an empty
  // path, as the test for a missing path expects.
  PortAccess a;
  a.Kind = kind;
  a.Node = kind == NodeKind::kMissing ? "" : "/dev/ttyUSB0";
  a.Mode = mode;
  a.Owner = std::move(owner);
  a.Group = std::move(group);
  a.MayOpen = mayOpen;
  a.User = std::move(user);
  a.Groups = std::move(groups);
  a.RuleInstalled = ruleInstalled;
  return a;
}

}  // namespace

// Table of port facts against the advice the doctor must give: which levels come out, which
// phrases must appear and which must not.
TEST(DoctorTest, AccessAdviceFollowsTheModeAndTheGroup) {
  using K = NodeKind;
  const CheckLevel ok = CheckLevel::kOk, fail = CheckLevel::kFail;
  const std::string rule = kUdevRuleFile;
  // The expected commands name /dev/ttyUSB0 and the user ivan, the defaults that portFacts lays
  // down.
  const std::string chmod = "sudo chgrp dialout /dev/ttyUSB0 && sudo chmod 0660 /dev/ttyUSB0";
  const std::string join = "sudo usermod -aG dialout ivan, затем войдите в систему заново";
  const struct {
    const char* what;
    PortAccess facts;
    std::vector<CheckLevel> levels;  // "Устройство", then "Права доступа" for a device
    std::vector<std::string> says;
    std::vector<std::string> never;
  } cases[] = {
      {"0600 root:root", portFacts(K::kDevice, 0600, "root", "root", false), {ok, fail},
       {"владелец root, группа root, права 0600", "не дают группе root читать и писать", rule, chmod, join},
       {"usermod -aG root"}},
      {"0600 root:root, no package", portFacts(K::kDevice, 0600, "root", "root", false, "ivan", {"ivan"}, false),
       {ok, fail}, {"установите пакет", rule, chmod}, {}},
      {"0600 root:dialout, in dialout", portFacts(K::kDevice, 0600, "root", "dialout", false, "ivan", {"ivan", "dialout"}),
       {ok, fail}, {rule, chmod}, {"usermod"}},
      {"0660 root:dialout", portFacts(K::kDevice, 0660, "root", "dialout", false), {ok, fail},
       {"права 0660 дают читать и писать группе dialout", join}, {"udev", "chmod"}},
      {"0660 root:dialout, the service", portFacts(K::kDevice, 0660, "root", "dialout", false, "torvenix", {"torvenix"}),
       {ok, fail}, {"sudo systemctl edit torvenix", "SupplementaryGroups=dialout", "sudo systemctl restart torvenix"},
       {"usermod", "войдите"}},
      {"0660 root:uucp, the service", portFacts(K::kDevice, 0660, "root", "uucp", false, "torvenix", {"torvenix", "dialout"}),
       {ok, fail}, {"SupplementaryGroups=uucp"}, {"usermod"}},
      {"0660 root:root", portFacts(K::kDevice, 0660, "root", "root", false), {ok, fail},
       {"системной группе root", rule, chmod, join}, {"usermod -aG root"}},
      {"0660 root:dialout, in it, refused all the same",
       portFacts(K::kDevice, 0660, "root", "dialout", false, "ivan", {"ivan", "dialout"}), {ok, fail},
       {"getfacl /dev/ttyUSB0"}, {"usermod", "udev"}},
      {"0660 root:dialout, in it", portFacts(K::kDevice, 0660, "root", "dialout", true, "ivan", {"ivan", "dialout"}),
       {ok, ok}, {"доступ на чтение и запись есть (владелец root, группа dialout, права 0660)"}, {}},
      {"0666 root:root", portFacts(K::kDevice, 0666, "root", "root", true), {ok, ok}, {"доступ на чтение и запись есть"}, {}},
      {"a directory", portFacts(K::kDirectory, 0755, "ivan", "ivan", true), {fail},
       {"/dev/ttyUSB0 — каталог, а не устройство", "ls /dev/ttyUSB*"}, {"есть"}},
      {"a regular file", portFacts(K::kFile, 0644, "ivan", "ivan", true), {fail},
       {"/dev/ttyUSB0 — обычный файл, а не устройство"}, {"есть"}},
      {"a missing path", portFacts(K::kMissing, 0, "", "", false), {fail}, {"устройство /dev/ttyUSB0 не найдено"}, {}},
  };
  for (const auto& c : cases) {
    // The node check always runs; the access check is added only for a device, so directories,
    // files and missing paths yield one level and devices two.
    std::vector<DoctorCheck> checks = {nodeCheck("/dev/ttyUSB0", c.facts)};
    if (c.facts.Kind == K::kDevice) checks.push_back(accessCheck(c.facts));
    std::vector<CheckLevel> levels;
    std::string said;
    for (const DoctorCheck& ch : checks) {
      levels.push_back(ch.Level);
      said += ch.Text + "\n" + ch.Remedy + "\n";
      // Same rule as for the probe: a remedy exactly when the check is not kOk.
      EXPECT_EQ(ch.Level == CheckLevel::kOk, ch.Remedy.empty()) << c.what << ": " << ch.Remedy;
    }
    EXPECT_EQ(levels, c.levels) << c.what << ":\n" << said;
    for (const std::string& s : c.says) EXPECT_NE(said.find(s), std::string::npos) << c.what << ": no \"" << s << "\" in\n" << said;
    std::vector<std::string> never = c.never;
    // Every case also forbids advice to join the root group and the literal "$USER", so the advice
    // must always write out the user's own name.
    never.insert(never.end(), {"группу root", "$USER"});
    for (const std::string& s : never) EXPECT_EQ(said.find(s), std::string::npos) << c.what << ": \"" << s << "\" in\n" << said;
  }
}

// The same advice from the facts of real paths: a directory and a file given
// as the port are no device, and the doctor goes no further with them.
TEST(DoctorTest, ADirectoryOrAFileGivenAsThePortIsNoDevice) {
  LogCapture log;
  TempDir dir;
  // An empty regular file stands as the port for the second case; the temporary directory itself
  // is the first.
  dir.write("port", "");
  for (const auto& [port, says] : {std::pair<std::string, std::string>{dir.path(), " — каталог, а не устройство"},
                                   {dir.file("port"), " — обычный файл, а не устройство"}}) {
    Config c;
    freshConfig(c, port);
    const std::vector<DoctorCheck> checks = runDoctor(c);
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ(checks[0].Name, "Устройство");
    EXPECT_EQ(checks[0].Level, CheckLevel::kFail) << checks[0].Text;
    // The whole text is compared, so the message must be exactly the given path followed by the
    // kind's phrase.
    EXPECT_EQ(checks[0].Text, port + says);
    EXPECT_EQ(named(checks, "Права доступа"), nullptr);
    EXPECT_EQ(named(checks, "Пробный запрос"), nullptr) << doctorText(checks);
  }
  // A real device node on the running system: owned by root and openable, and the current user's
  // name and groups are filled in.
  const PortAccess null = inspectPortAccess("/dev/null");
  EXPECT_EQ(null.Kind, NodeKind::kDevice);
  EXPECT_EQ(null.Owner, "root");
  EXPECT_TRUE(null.MayOpen);
  EXPECT_FALSE(null.User.empty());
  EXPECT_FALSE(null.Groups.empty());
  EXPECT_EQ(nodeCheck("/dev/null", null).Level, CheckLevel::kOk);

  // The advice names the rule file where the package puts it.
  std::ifstream in(std::string(TORVENIX_SOURCE_DIR) + "/package/package.cmake");
  // Reads the packaging script whole so its install lines can be searched.
  std::stringstream cmake;
  cmake << in.rdbuf();
  const std::string file = kUdevRuleFile;
  // Splits the rule file's path at its last slash into the file name and its directory.
  const std::string base = file.substr(file.rfind('/') + 1), dirName = file.substr(0, file.rfind('/'));
  // The directory must start with "/usr/", so substr(5) strips exactly that prefix: a directory
  // /usr/a/b becomes a/b.
  ASSERT_EQ(dirName.rfind("/usr/", 0), 0u);
  // The package installs the rule under a path relative to the install prefix, which must match
  // the directory the advice names.
  EXPECT_NE(cmake.str().find("install(FILES package/" + base + " DESTINATION " + dirName.substr(5) + ")"), std::string::npos);
  // The prefix is /usr, so the relative install path above ends up at the full path named in
  // kUdevRuleFile.
  EXPECT_NE(cmake.str().find("set(CPACK_PACKAGING_INSTALL_PREFIX /usr)"), std::string::npos);
}
