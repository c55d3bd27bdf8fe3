/*
 * Checks the web console's account rules. It covers the four role names and their order, the
 * limits on account names, and the Argon2id hash form that hashPassword writes and
 * checkPasswordHash accepts. It also checks how loadConfig reports a bad web.users entry by its
 * index and name. Other cases load a web.tls value from a temporary config.json and encode it
 * back. They confirm that hashes, users and tls appear only in the stored form (third argument
 * true) and not in the form shown at "/status/".
 */
#include "config/accounts.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/temp_dir.h"

namespace {

// Cheap to make: the tests check the form, not the cost.
constexpr HashCost kCheap{64, 1, 1};

// Hashes at kCheap so the tests stay fast. A failure records a non-fatal expectation and returns
// an empty string, so the calling test goes on and fails on its own checks.
std::string hashOf(const std::string& password) {
  Result<std::string> h = hashPassword(password, kCheap);
  EXPECT_TRUE(h) << h.error().text();
  return h ? *h : "";
}

}  // namespace

// Each role survives a roleName/parseRole round trip. parseRole matches exactly, so a change of
// case, a trailing space, a plural and the empty string are all refused. The two comparisons fix
// part of the enumeration's order: viewer before operator, engineer before admin.
TEST(AccountsTest, RoleNamesAreTheOnlyRoles) {
  for (const Role r : {Role::kViewer, Role::kOperator, Role::kEngineer, Role::kAdmin}) {
    EXPECT_EQ(parseRole(roleName(r)), r) << roleName(r);
  }
  for (const char* other : {"", "Admin", "root", "viewer ", "operators"}) EXPECT_FALSE(parseRole(other)) << other;
  EXPECT_LT(Role::kViewer, Role::kOperator);
  EXPECT_LT(Role::kEngineer, Role::kAdmin);
}

// The limit counts characters, not bytes: 32 Cyrillic letters take 64 bytes and pass, while 33
// ASCII letters fail. Control characters are refused both in ASCII (tab, DEL) and as the two-byte
// C1 code U+0085. The error escapes the ASCII ones but echoes the C1 bytes as they are. Invalid
// UTF-8 is escaped byte by byte.
TEST(AccountsTest, NamesAreShortPrintableUtf8WithoutAColon) {
  const struct {
    std::string name;
    std::string error;  // empty: accepted
  } cases[] = {
      {"ivanov", ""},
      {"Иванов И.И.", ""},
      {std::string(32, 'a'), ""},
      {"абвгдеёжзийклмнопрстуфхцчшщъыьэю", ""},  // 32 characters, 64 bytes
      {"", "имя пользователя пусто"},
      {std::string(33, 'a'), "имя пользователя \"" + std::string(33, 'a') + "\" длиннее 32 символов"},
      {"a:b", "имя пользователя \"a:b\" содержит двоеточие"},
      {"a\tb", "имя пользователя \"a\\tb\" содержит управляющий символ"},
      {"a\x7f", "имя пользователя \"a\\x7f\" содержит управляющий символ"},
      {"a\xc2\x85", "имя пользователя \"a\xc2\x85\" содержит управляющий символ"},
      {"\xcf\xf0\xe8", "имя пользователя \"\\xcf\\xf0\\xe8\" не в кодировке UTF-8"},  // cp1251
  };
  // An empty Error text means the name is accepted, so one comparison covers both outcomes.
  for (const auto& c : cases) EXPECT_EQ(checkAccountName(c.name).text(), c.error) << c.name;
}

TEST(AccountsTest, HashesAreArgon2idInTheStandardFormAndCheckThePassword) {
  const std::string h = hashOf("Секрет 1");
  // rfind(prefix, 0) tries only position 0, so a result of 0 means the hash starts with the cost
  // that kCheap sets.
  EXPECT_EQ(h.rfind("$argon2id$v=19$m=64,t=1,p=1$", 0), 0u) << h;
  // checkPasswordHash returns an Error that is empty on success, so EXPECT_FALSE means the freshly
  // made hash is accepted.
  EXPECT_FALSE(checkPasswordHash(h)) << h;
  EXPECT_TRUE(passwordMatches(h, "Секрет 1"));
  // Matching is exact: the empty string, a prefix, a trailing space or a change of case in the
  // password all fail.
  for (const char* wrong : {"", "Секрет", "Секрет 1 ", "секрет 1"}) EXPECT_FALSE(passwordMatches(h, wrong)) << wrong;
  EXPECT_NE(hashOf("Секрет 1"), h);  // a salt of its own each time
  // The default cost, as the console makes it.
  Result<std::string> standard = hashPassword("x");
  ASSERT_TRUE(standard);
  // With no cost given, hashPassword uses m=19456,t=2,p=1, and the result still verifies.
  EXPECT_EQ(standard->rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u);
  EXPECT_TRUE(passwordMatches(*standard, "x"));

  const std::string salt = "$c2FsdHNhbHRzYWx0$";
  const std::string tail = "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXowMTIzNDU";
  // Each refused row breaks one rule of the accepted form. The rules are: variant argon2id and
  // version 19; parameters present in the order m, t, p with no leading zero; t at least 1; m at
  // least 8 KiB per lane (p=4 needs 32, so 16 fails) and at most 262144; enough salt; and a hash
  // tail of unpadded base64 with nothing after it.
  const struct {
    std::string hash;
    bool ok;
  } cases[] = {
      {"$argon2id$v=19$m=65536,t=3,p=4" + salt + tail, true},
      {"$argon2i$v=19$m=65536,t=3,p=4" + salt + tail, false},
      {"$argon2id$v=16$m=65536,t=3,p=4" + salt + tail, false},
      {"$argon2id$m=65536,t=3,p=4" + salt + tail, false},
      {"$argon2id$v=19$t=3,m=65536,p=4" + salt + tail, false},
      {"$argon2id$v=19$m=65536,t=0,p=4" + salt + tail, false},
      {"$argon2id$v=19$m=16,t=3,p=4" + salt + tail, false},  // below 8 KiB a lane
      {"$argon2id$v=19$m=065536,t=3,p=4" + salt + tail, false},
      {"$argon2id$v=19$m=99999999999,t=3,p=4" + salt + tail, false},
      {"$argon2id$v=19$m=262145,t=3,p=4" + salt + tail, false},  // beyond 256 MiB
      {"$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$" + tail, false},   // 4 bytes of salt
      {"$argon2id$v=19$m=65536,t=3,p=4" + salt + tail + "=", false},
      {"$argon2id$v=19$m=65536,t=3,p=4" + salt + "YWJj!GVm", false},
      {"$argon2id$v=19$m=65536,t=3,p=4" + salt, false},
      {"$argon2id$v=19$m=65536,t=3,p=4" + salt + tail + "$", false},
      {"secret", false},
      {"", false},
  };
  // ok means an empty Error, hence the negation.
  for (const auto& c : cases) EXPECT_EQ(!checkPasswordHash(c.hash), c.ok) << c.hash;
  // A cost over the limit names the given values and the caps. 262145 KiB is one KiB past 256 MiB.
  EXPECT_EQ(checkPasswordHash("$argon2id$v=19$m=262145,t=3,p=4" + salt + tail).text(),
            "хеш пароля требует слишком много: m=262145, t=3, p=4 (не больше m=262144, t=32, p=16)");
}

// The start refuses a file whose accounts it cannot work with, naming the
// entry; the same file with the entry mended loads.
TEST(AccountsTest, ALoadRefusesBadAccountsNamingTheEntry) {
  // One valid hash serves every entry, so each failing row differs from the first only in the
  // field under test.
  const std::string good = hashOf("pw");
  // Builds one web.users element as JSON text. Values are pasted in unescaped, so the cases keep
  // to characters that need no escaping.
  const auto account = [](const std::string& name, const std::string& role, const std::string& hash) {
    return R"({"name":")" + name + R"(","role":")" + role + R"(","hash":")" + hash + R"("})";
  };
  // Errors name the entry as web.users[index] with the name in parentheses. A duplicate also names
  // the earlier holder, including the separate web.user account. A name refused by the name check
  // is shown without the parenthesised name. A missing hash fails like a malformed one, but a hash
  // of the wrong JSON type fails while decoding, before any account check.
  const struct {
    std::string web;
    std::string error;  // empty: loads
  } cases[] = {
      {R"("users":[)" + account("ann", "admin", good) + "," + account("bob", "viewer", good) + "]", ""},
      {R"("users":[)" + account("ann", "admin", good) + "," + account("bob", "root", good) + "]",
       "web.users[1] (\"bob\"): неизвестная роль \"root\" (допустимы viewer, operator, engineer, admin)"},
      {R"("users":[)" + account("ann", "admin", good) + "," + account("bob", "viewer", "bob's password") + "]",
       "web.users[1] (\"bob\"): хеш пароля не в стандартном виде Argon2id "
       "($argon2id$v=19$m=ПАМЯТЬ,t=ПРОХОДЫ,p=ПОТОКИ$СОЛЬ$ХЕШ)"},
      {R"("users":[)" + account("ann", "admin", good) + "," + account("ann", "viewer", good) + "]",
       "web.users[1] (\"ann\"): это имя уже есть в web.users[0], у двух учётных записей одно имя"},
      {R"("user":"ann","pass":"x","users":[)" + account("ann", "admin", good) + "]",
       "web.users[0] (\"ann\"): это имя уже есть в web.user, у двух учётных записей одно имя"},
      {R"("users":[)" + account("a:b", "admin", good) + "]", "web.users[0]: имя пользователя \"a:b\" содержит двоеточие"},
      {R"("users":[{"name":"ann","role":"admin"}])",
       "web.users[0] (\"ann\"): хеш пароля не в стандартном виде Argon2id "
       "($argon2id$v=19$m=ПАМЯТЬ,t=ПРОХОДЫ,p=ПОТОКИ$СОЛЬ$ХЕШ)"},
      {R"("users":[{"name":"ann","role":"admin","hash":5}])",
       "json: cannot unmarshal number 5 into web.users[0].hash of type string"},
  };
  // One directory serves every row. Each write replaces config.json and a fresh Config is loaded,
  // so no row sees another row's values.
  TempDir dir;
  for (const auto& c : cases) {
    dir.write("config.json", R"({"web":{)" + c.web + "}}");
    Config loaded;
    EXPECT_EQ(loadConfig(&loaded, dir.file("config.json")).text(), c.error) << c.web;
  }
}

// web.tls takes three forms: empty or null for off, "auto", or an object holding both cert and
// key. The object's keys match regardless of case and are stored in lower case. A single file, any
// other string and booleans are refused. Off is stored as an empty string even when it was read as
// null.
TEST(AccountsTest, TlsIsOffAutoOrTwoFiles) {
  const struct {
    std::string value;
    std::string error;
    bool on, automatic;
    std::string stored;
  } cases[] = {
      {R"("")", "", false, false, R"("")"},
      {"null", "", false, false, R"("")"},
      {R"("auto")", "", true, true, R"("auto")"},
      {R"({"cert":"/etc/ssl/box.pem","key":"/etc/ssl/box.key"})", "", true, false,
       R"({"cert":"/etc/ssl/box.pem","key":"/etc/ssl/box.key"})"},
      {R"({"CERT":"a.pem","Key":"a.key"})", "", true, false, R"({"cert":"a.pem","key":"a.key"})"},
      {R"({"cert":"a.pem"})", "web.tls: нужны оба файла, cert и key", false, false, ""},
      {R"("on")", R"(web.tls: нужно "auto", {"cert": ФАЙЛ, "key": ФАЙЛ} или "")", false, false, ""},
      {"true", R"(web.tls: нужно "auto", {"cert": ФАЙЛ, "key": ФАЙЛ} или "")", false, false, ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    dir.write("config.json", R"({"web":{"tls":)" + c.value + "}}");
    Config loaded;
    EXPECT_EQ(loadConfig(&loaded, dir.file("config.json")).text(), c.error) << c.value;
    // After a refused load the record's contents are not checked.
    if (!c.error.empty()) continue;
    EXPECT_EQ(loaded.Web.Tls.on(), c.on) << c.value;
    EXPECT_EQ(loaded.Web.Tls.Auto, c.automatic) << c.value;
    // The last argument selects the stored form, which keeps tls; the form without it is the one
    // "/status/" shows.
    const std::string saved = encodeConfig(loaded, 0, true);
    EXPECT_NE(saved.find(R"("tls":)" + c.stored), std::string::npos) << saved;
    EXPECT_EQ(encodeConfig(loaded, 0, false).find("tls"), std::string::npos);  // not in "/status/"
  }
}

// The saved file keeps the hashes; "/status/" shows neither them nor the
// accounts.
TEST(AccountsTest, HashesAreSavedAndNeverShown) {
  // Starts from the defaults so that the record encodes fully, with one account carrying a real
  // hash.
  Config c;
  setDefaultConfig(&c);
  c.Web.Users = {{"ann", "admin", hashOf("pw")}};
  const std::string saved = encodeConfig(c, 0, true);
  EXPECT_NE(saved.find(R"("users":[{"name":"ann","role":"admin","hash":"$argon2id$)"), std::string::npos) << saved;
  const std::string shown = encodeConfig(c, 0, false);
  EXPECT_EQ(shown.find("argon2"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("users"), std::string::npos) << shown;
}
