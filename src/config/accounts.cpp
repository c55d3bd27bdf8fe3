/*
 * Validates, edits and verifies the web panel's sign-in accounts. checkAccounts runs the older
 * single user and then each list entry through checkAccountName, parseRole and checkPasswordHash,
 * stopping at the first fault. applyAccountChange edits a WebConfig's Users in place, doing every
 * check and the hashing before it touches the list. hashPassword makes Argon2id strings with a
 * fresh random salt, and passwordMatches verifies a password against one. decode and write map a
 * WebAccount to and from the JSON keys "name", "role" and "hash".
 */
#include "config/accounts.h"

#include <argon2.h>
#include <openssl/rand.h>

#include <algorithm>
#include <map>

#include "base/text.h"
#include "config/config.h"

namespace {

// Indexed by the Role enum's value, so the order must stay kViewer, kOperator, kEngineer, kAdmin.
constexpr const char* kRoleNames[] = {"viewer", "operator", "engineer", "admin"};

// Counted in code points, not bytes.
constexpr std::size_t kNameMaxChars = 32;

// What one sign-in may cost: a hash beyond these would let config.json make
// every request of the panel take seconds or the box's memory.
constexpr std::uint64_t kMaxMemoryKiB = 256 * 1024;
constexpr std::uint64_t kMaxPasses = 32;
constexpr std::uint64_t kMaxLanes = 16;

// Sizes for new hashes: 16 salt bytes encode as 22 base64 characters, and 32 digest bytes as 43.
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

// A whole decimal number without sign or leading zeros, at most `max`.
bool decimalWithin(std::string_view s, std::uint64_t max, std::uint64_t* out) {
  // At most ten digits keeps v within 64 bits in the loop below; "0" alone is allowed, "07" is
  // not.
  if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return false;
  std::uint64_t v = 0;
  for (const char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

// The length in bytes of base64 text without fill; none when it is not such
// text.
std::optional<std::size_t> unpaddedBase64Bytes(std::string_view s) {
  for (const char ch : s) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' ||
                    ch == '/';
    if (!ok) return std::nullopt;
  }
  // One leftover character cannot encode a byte, while two or three leftover characters carry one
  // or two bytes, so 22 characters give 5*3+1 = 16 bytes.
  if (s.size() % 4 == 1) return std::nullopt;
  return s.size() / 4 * 3 + (s.size() % 4 == 0 ? 0 : s.size() % 4 - 1);
}

}  // namespace

// r must be one of the four enumerators, because its value indexes the table unchecked.
const char* roleName(Role r) { return kRoleNames[static_cast<int>(r)]; }

std::optional<Role> parseRole(std::string_view name) {
  // The comparison is exact and case-sensitive: "Admin" is no role.
  for (int i = 0; i < 4; ++i) {
    if (name == kRoleNames[i]) return static_cast<Role>(i);
  }
  return std::nullopt;
}

Error decode(const Json& v, WebAccount& out, const std::string& path) {
  return layObject(v, path, {field("name", out.Name), field("role", out.Role), field("hash", out.Hash)});
}

void write(JsonOut& o, const WebAccount& a) {
  o.beginObject();
  o.key("name").value(a.Name);
  o.key("role").value(a.Role);
  o.key("hash").value(a.Hash);
  o.endObject();
}

Error checkAccountName(std::string_view name) {
  if (name.empty()) return Error("имя пользователя пусто");
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8Decode(name, i, &cp);
    if (n == 0) return Error("имя пользователя " + goQuote(name) + " не в кодировке UTF-8");
    // Refuses C0 controls, DEL and the C1 range 0x80–0x9F.
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
      return Error("имя пользователя " + goQuote(name) + " содержит управляющий символ");
    }
    if (cp == ':') return Error("имя пользователя " + goQuote(name) + " содержит двоеточие");
    i += n;
    ++chars;
  }
  // Length is checked after the walk, so invalid UTF-8 or a control character is reported first.
  if (chars > kNameMaxChars) {
    return Error("имя пользователя " + goQuote(name) + " длиннее " + std::to_string(kNameMaxChars) + " символов");
  }
  return Error();
}

Error checkPasswordHash(std::string_view hash) {
  const Error bad("хеш пароля не в стандартном виде Argon2id ($argon2id$v=19$m=ПАМЯТЬ,t=ПРОХОДЫ,p=ПОТОКИ$СОЛЬ$ХЕШ)");
  const std::vector<std::string> parts = splitString(hash, "$");
  // "", "argon2id", "v=19", "m=...,t=...,p=...", salt, hash
  if (parts.size() != 6 || !parts[0].empty() || parts[1] != "argon2id" || parts[2] != "v=19") return bad;
  const std::vector<std::string> costs = splitString(parts[3], ",");
  std::uint64_t m = 0, t = 0, p = 0;
  // Each cost must be a plain decimal within 32 bits, in the order m, t, p.
  if (costs.size() != 3 || !costs[0].starts_with("m=") || !costs[1].starts_with("t=") || !costs[2].starts_with("p=") ||
      !decimalWithin(costs[0].substr(2), UINT32_MAX, &m) || !decimalWithin(costs[1].substr(2), UINT32_MAX, &t) ||
      !decimalWithin(costs[2].substr(2), UINT32_MAX, &p)) {
    return bad;
  }
  const std::optional<std::size_t> salt = unpaddedBase64Bytes(parts[4]);
  const std::optional<std::size_t> out = unpaddedBase64Bytes(parts[5]);
  // Byte lengths come from the base64 text; the lower bounds are the library's own minimums, and
  // 1024 caps both.
  if (!salt || !out || *salt < ARGON2_MIN_SALT_LENGTH || *out < ARGON2_MIN_OUTLEN || *salt > 1024 || *out > 1024) {
    return bad;
  }
  // Argon2 needs at least one pass, one lane and 8 KiB of memory per lane.
  if (t < 1 || p < 1 || m < 8 * p) return bad;
  // Kept apart from the format errors so that the message can state the costs found and the caps.
  if (m > kMaxMemoryKiB || t > kMaxPasses || p > kMaxLanes) {
    return Error("хеш пароля требует слишком много: m=" + std::to_string(m) + ", t=" + std::to_string(t) +
                 ", p=" + std::to_string(p) + " (не больше m=" + std::to_string(kMaxMemoryKiB) +
                 ", t=" + std::to_string(kMaxPasses) + ", p=" + std::to_string(kMaxLanes) + ")");
  }
  return Error();
}

Error checkAccounts(const WebConfig& web) {
  // Seeded with the older user, so a list entry with that name is refused, and the first holder of
  // a name is the one reported.
  std::map<std::string, std::string> seen;  // name -> the entry that has it
  if (!web.User.empty()) {
    if (Error err = checkAccountName(web.User)) return Error("web.user: " + err.text());
    seen[web.User] = "web.user";
  }
  for (std::size_t i = 0; i < web.Users.size(); ++i) {
    const WebAccount& a = web.Users[i];
    const std::string entry = "web.users[" + std::to_string(i) + "]";
    if (Error err = checkAccountName(a.Name)) return Error(entry + ": " + err.text());
    const std::string named = entry + " (" + goQuote(a.Name) + ")";
    if (const auto it = seen.find(a.Name); it != seen.end()) {
      return Error(named + ": это имя уже есть в " + it->second + ", у двух учётных записей одно имя");
    }
    seen[a.Name] = entry;
    // The role is checked after the duplicate check, so a repeated name is reported first even
    // when its role is also bad.
    if (!parseRole(a.Role)) {
      return Error(named + ": неизвестная роль " + goQuote(a.Role) + " (допустимы viewer, operator, engineer, admin)");
    }
    if (Error err = checkPasswordHash(a.Hash)) return Error(named + ": " + err.text());
  }
  return Error();
}

bool accountsOn(const WebConfig& web) { return !web.User.empty() || !web.Users.empty(); }

Result<std::string> hashPassword(std::string_view password, const HashCost& cost) {
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) return Error("хеш пароля: нет случайных чисел");
  // argon2_encodedlen leaves room for the encoded text and its terminating zero.
  std::string encoded(argon2_encodedlen(cost.Passes, cost.MemoryKiB, cost.Lanes, kSaltBytes, kHashBytes, Argon2_id),
                      '\0');
  const int rc = argon2id_hash_encoded(cost.Passes, cost.MemoryKiB, cost.Lanes, password.data(), password.size(), salt,
                                       sizeof salt, kHashBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return Error(std::string("хеш пароля: ") + argon2_error_message(rc));
  // Cuts the buffer at the terminator the library wrote, keeping only the encoded text.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

bool passwordMatches(const std::string& hash, std::string_view password) {
  // The library compares the digests in constant time.
  return argon2_verify(hash.c_str(), password.data(), password.size(), Argon2_id) == ARGON2_OK;
}

Result<std::string> applyAccountChange(WebConfig& web, const AccountChange& change) {
  if (Error err = checkAccountName(change.Name)) return err;
  const std::string quoted = goQuote(change.Name);
  // The older user's name cannot be taken, changed or removed through the list.
  if (change.Name == web.User) return Error("имя " + quoted + " занято учётной записью web.user");
  // An empty role means "keep", so the role is only checked when it is given.
  if (!change.Role.empty() && !parseRole(change.Role)) {
    return Error("неизвестная роль " + goQuote(change.Role) + " (допустимы viewer, operator, engineer, admin)");
  }
  const auto it =
      std::find_if(web.Users.begin(), web.Users.end(), [&](const WebAccount& a) { return a.Name == change.Name; });
  if (change.Remove) {
    if (it == web.Users.end()) return Error("учётной записи " + quoted + " нет");
    web.Users.erase(it);
    return "учётная запись " + quoted + " удалена";
  }
  if (it == web.Users.end() && (change.Role.empty() || change.Password.empty())) {
    return Error("для новой учётной записи " + quoted + " нужны роль и пароль");
  }
  // The hash is made before the list is touched, so a failed hash leaves the list as it was.
  std::string hash;
  if (!change.Password.empty()) {
    Result<std::string> made = hashPassword(change.Password);
    if (!made) return made.error();
    hash = *made;
  }
  if (it == web.Users.end()) {
    web.Users.push_back({change.Name, change.Role, hash});
    return "учётная запись " + quoted + " заведена, роль " + change.Role;
  }
  std::vector<std::string> done;
  if (!change.Role.empty()) {
    it->Role = change.Role;
    done.push_back("роль " + change.Role);
  }
  if (!hash.empty()) {
    it->Hash = hash;
    done.push_back("новый пароль");
  }
  // An existing account given neither a role nor a password is refused rather than reported as
  // changed.
  if (done.empty()) return Error("для учётной записи " + quoted + " не задано ни роли, ни пароля");
  return "учётная запись " + quoted + ": " + joinStrings(done, ", ");
}

bool hasAdmin(const WebConfig& web) {
  // The older user counts as having the role admin.
  if (!web.User.empty()) return true;
  return std::any_of(web.Users.begin(), web.Users.end(), [](const WebAccount& a) { return a.Role == "admin"; });
}
