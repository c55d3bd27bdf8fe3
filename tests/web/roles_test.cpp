// Accounts and roles against the real server: every route of the server for
// every role, the writes an operator may make, the brake on guessing, and
// the accounts route.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <thread>

#include "base/globals.h"
#include "drive/audit_trail.h"
#include "support/temp_dir.h"
#include "support/web_fixture.h"
#include "web/roles.h"

namespace {

using namespace std::chrono_literals;

// Cheap to check: these tests are about who may do what, not the cost.
constexpr HashCost kCheap{64, 1, 1};

std::string hashOf(const std::string& password) { return *hashPassword(password, kCheap); }

std::string base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

const Role kRoles[] = {Role::kViewer, Role::kOperator, Role::kEngineer, Role::kAdmin};

class RolesTest : public WebTest {
 protected:
  void SetUp() override {
    ConfigFilename = dir_.file("config.json");
    extra_ = {{"/extra/", [](const void*, void* res) { static_cast<Response*>(res)->set_content("extra", "text/plain"); }}};
    serve();
  }
  void TearDown() override {
    WebTest::TearDown();
    ConfigFilename = "config.json";
  }
  void configure(Config& c) override {
    c.Emulate = true;
    for (const Role r : kRoles) c.Web.Users.push_back({roleName(r), roleName(r), hashOf(std::string("pw-") + roleName(r))});
  }
  void as(Role r) { client_->set_basic_auth(roleName(r), (std::string("pw-") + roleName(r)).c_str()); }

  TempDir dir_;
};

// Every route the server has, for every role: refused with 403 and the role
// it needs exactly when the table says so. The list comes from the server,
// so a route added without an entry in the table shows here.
TEST_F(RolesTest, EveryRouteAnswersEachRoleAsTheTableSays) {
  for (const std::string& pattern : server_->routes()) {
    if (pattern == "/extra/") continue;
    const auto entry = std::find_if(routeRoles().begin(), routeRoles().end(),
                                    [&](const RouteRole& r) { return r.Pattern == pattern; });
    EXPECT_NE(entry, routeRoles().end()) << pattern << " has no entry in the role table";
  }
  // The routes of a line of drives have theirs before they exist.
  EXPECT_EQ(roleOf("/drives/"), Role::kViewer);
  EXPECT_EQ(roleOf("/setdrive/"), Role::kOperator);
  EXPECT_EQ(roleOf("/setdrives/"), Role::kEngineer);

  for (const Role r : kRoles) {
    as(r);
    for (const std::string& pattern : server_->routes()) {
      const Role need = roleOf(pattern);
      auto res = get(pattern);
      ASSERT_TRUE(res) << roleName(r) << " " << pattern;
      if (r < need) {
        EXPECT_EQ(res->status, 403) << roleName(r) << " " << pattern;
        EXPECT_EQ(res->body, std::string("недостаточно прав: нужна роль ") + roleName(need) + "\n")
            << roleName(r) << " " << pattern;
      } else {
        EXPECT_TRUE(res->status != 403 && res->status != 401) << roleName(r) << " " << pattern << " " << res->status;
      }
    }
  }
  // A route without an entry is the admin's alone.
  as(Role::kEngineer);
  EXPECT_EQ(get("/extra/")->status, 403);
  as(Role::kAdmin);
  EXPECT_EQ(get("/extra/")->body, "extra");
}

// "/writereg/" is the operator's for the command register and the
// set-point, the engineer's for any other; a refused write reaches neither
// the drive nor the audit trail, and an accepted one is recorded under the
// account's name.
TEST_F(RolesTest, AnOperatorRunsTheDriveAndChangesNoParameter) {
  const std::uint16_t command = locked([&] { return c_.Operations.Address; });
  const std::uint16_t setpoint = locked([&] { return c_.FreqConf.Address; });
  const std::uint16_t other = setpoint + 1;
  ASSERT_NE(other, command);
  TempDir db;
  locked([&] { c_.Audit = std::make_shared<AuditTrail>(db.file("torvenix.db"), 100); });
  const auto write = [&](std::uint16_t address, int value) {
    return post("/writereg/", R"({"address":)" + std::to_string(address) + R"(,"value":)" + std::to_string(value) + "}");
  };
  const struct {
    Role who;
    std::uint16_t address;
    int status;
  } cases[] = {
      {Role::kViewer, command, 403},   {Role::kViewer, setpoint, 403},  {Role::kOperator, command, 200},
      {Role::kOperator, setpoint, 200}, {Role::kOperator, other, 403},  {Role::kEngineer, other, 200},
  };
  for (const auto& c : cases) {
    as(c.who);
    auto res = write(c.address, 1);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << roleName(c.who) << " " << c.address;
    if (c.status == 403) {
      EXPECT_EQ(res->body, std::string("недостаточно прав: нужна роль ") +
                               (c.who == Role::kViewer ? "operator" : "engineer") + "\n");
    }
  }
  // A body that names no register is refused like any write of a parameter.
  as(Role::kOperator);
  EXPECT_EQ(post("/writereg/", "not json")->status, 403);
  EXPECT_NE(log_.text().find("веб-сервер: пользователю \"operator\" (роль operator) отказано в /writereg/ с адреса "
                             "127.0.0.1: нужна роль engineer"),
            std::string::npos)
      << log_.text();

  as(Role::kEngineer);
  const Json trail = *jsonParse(body("/audit/"));
  ASSERT_EQ(trail.size(), 3u) << trail.dump();  // the three writes let through, no more
  EXPECT_EQ(trail[0]["user"], "engineer");
  EXPECT_EQ(trail[1]["user"], "operator");
  EXPECT_EQ(trail[2]["user"], "operator");
}

// A trace is started and cancelled by an engineer and watched by anyone:
// POST "/trace/" needs the engineer whatever its body, and an operator's
// "/cancel/" leaves a running trace alone.
TEST_F(RolesTest, AnEngineerStartsAndCancelsATrace) {
  const std::string never = R"({"registers":[1],"period_ms":50,"trigger":{"address":1,"op":"above","value":1e9}})";
  for (const Role r : kRoles) {
    as(r);
    auto res = post("/trace/", "{}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, r < Role::kEngineer ? 403 : 400) << roleName(r) << " " << res->body;
    EXPECT_EQ(get("/trace/")->status, 200) << roleName(r);
  }
  as(Role::kOperator);
  ASSERT_EQ(body("/connect/"), "ok");
  as(Role::kEngineer);
  ASSERT_EQ(post("/trace/", never)->status, 200);
  as(Role::kOperator);
  EXPECT_EQ(post("/cancel/", "")->body, "ok");
  EXPECT_EQ(jsonParse(body("/trace/"))->at("state"), "waiting");
  as(Role::kEngineer);
  EXPECT_EQ(post("/cancel/", "")->body, "ok");
  EXPECT_EQ(jsonParse(body("/trace/"))->at("state"), "cancelled");
}

// Authorization fields no browser sends are 401, and count as failures.
TEST_F(RolesTest, MalformedCredentialsAreRefused) {
  const auto basic = [](const std::string& text) { return "Basic " + base64(text); };
  const struct {
    std::string field;
    int status;
  } cases[] = {
      {basic("viewer:pw-viewer"), 200},
      {"bAsIc " + base64("viewer:pw-viewer"), 200},
      {basic("viewer:pw-viewer") + "  ", 200},
      {basic("viewer:pw-viewe"), 401},
      {basic("viewer"), 401},                           // no colon
      {"Basic !!!", 401},                               // not base64
      {"Bearer " + base64("viewer:pw-viewer"), 401},
      {"Basic", 401},
      {basic("\xcf\xf0\xe8:pw-viewer"), 401},          // a name in cp1251
      {basic("vi\x01ewer:pw-viewer"), 401},            // a control character
      {basic("viewer:" + std::string(4000, 'x')), 401},  // beyond 4 KB
      {basic(std::string(5000, 'v') + ":x"), 401},
  };
  for (const auto& c : cases) {
    auto res = get("/status/", {{"Authorization", c.field}});
    ASSERT_TRUE(res) << c.field.substr(0, 60);
    EXPECT_EQ(res->status, c.status) << c.field.substr(0, 60);
  }
  // Two fields: the check could read one and a proxy the other.
  const httplib::Headers fields = {{"Authorization", basic("viewer:pw-viewer")},
                                   {"Authorization", basic("admin:pw-admin")}};
  auto two = get("/status/", fields);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->status, 401);
}

// The accounts from the panel: names and roles only, changes saved to the
// file, the last admin kept.
TEST_F(RolesTest, AnAdminManagesTheAccounts) {
  as(Role::kAdmin);
  EXPECT_EQ(body("/users/"), R"([{"name":"viewer","role":"viewer"},{"name":"operator","role":"operator"},)"
                             R"({"name":"engineer","role":"engineer"},{"name":"admin","role":"admin"}])");
  const struct {
    std::string body;
    std::string answer;
  } steps[] = {
      {R"({"name":"ivanov","role":"operator","password":"Пароль 1"})", "ok"},
      {R"({"name":"ivanov","role":"engineer"})", "ok"},
      {R"({"name":"petrov","role":"operator"})", "для новой учётной записи \"petrov\" нужны роль и пароль"},
      {R"({"name":"petrov","role":"root","password":"x"})",
       "неизвестная роль \"root\" (допустимы viewer, operator, engineer, admin)"},
      {R"({"name":"a:b","role":"viewer","password":"x"})", "имя пользователя \"a:b\" содержит двоеточие"},
      {R"({"name":"admin","role":"engineer"})",
       "без учётной записи с ролью admin панель не сможет управлять учётными записями"},
      {R"({"name":"nobody","remove":true})", "учётной записи \"nobody\" нет"},
      {R"({"name":"viewer","remove":true})", "ok"},
  };
  for (const auto& s : steps) EXPECT_EQ(post("/users/", s.body)->body, s.answer) << s.body;

  client_->set_basic_auth("ivanov", "Пароль 1");
  EXPECT_EQ(get("/setmbconfig/")->status, 200);  // engineer now
  EXPECT_EQ(get("/users/")->status, 403);
  as(Role::kViewer);
  EXPECT_EQ(get("/status/")->status, 401);  // removed

  Config saved;
  ASSERT_FALSE(loadConfig(&saved, ConfigFilename));
  std::vector<std::string> names;
  for (const WebAccount& a : saved.Web.Users) names.push_back(a.Name + ":" + a.Role);
  EXPECT_EQ(names, (std::vector<std::string>{"operator:operator", "engineer:engineer", "admin:admin", "ivanov:engineer"}));
  EXPECT_TRUE(passwordMatches(saved.Web.Users.back().Hash, "Пароль 1"));
  EXPECT_EQ(dir_.read("config.json").find("Пароль 1"), std::string::npos);
}

class BrakeTest : public RolesTest {
 protected:
  void SetUp() override {
    brake_.Hold = 2s;
    RolesTest::SetUp();
  }
};

// Ten failures in a row are 401 each; then the address gets 429 whatever it
// sends, the right password too, until the hold ends; the log says so once
// and /metrics counts the failures.
TEST_F(BrakeTest, TenFailuresHoldTheAddress) {
  client_->set_basic_auth("operator", "wrong");
  std::vector<int> statuses;
  for (int i = 0; i < 12; ++i) statuses.push_back(get("/status/")->status);
  EXPECT_EQ(statuses, (std::vector<int>{401, 401, 401, 401, 401, 401, 401, 401, 401, 401, 429, 429}));
  const auto started = std::chrono::steady_clock::now();

  as(Role::kAdmin);
  auto held = get("/status/");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 429);
  EXPECT_EQ(held->get_header_value("Retry-After"), "2");
  EXPECT_EQ(get("/")->status, 429);
  std::string text = log_.text();
  const std::string line = "веб-сервер: 10 неудачных попыток входа за 60 секунд с адреса 127.0.0.1: адрес получает "
                           "отказ (429) 2 секунды";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line));

  while (get("/status/")->status == 429) std::this_thread::sleep_for(100ms);
  const auto lasted = std::chrono::steady_clock::now() - started;
  EXPECT_GE(lasted, 1800ms);
  EXPECT_EQ(get("/status/")->status, 200);
  const std::string metrics = body("/metrics");
  EXPECT_NE(metrics.find("\ntorvenix_web_signin_failures_total 10\n"), std::string::npos) << metrics;
}

}  // namespace
