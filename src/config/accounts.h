// Who may sign in to the web panel: the accounts of "web"."users", each a
// name, a role and the Argon2id hash of its password (never the password),
// and the older "user" and "pass", which stay one account with the role
// admin for the files written before accounts existed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

struct WebConfig;

// What a signed-in user may do; each role may do all that the ones before it
// may.
enum class Role { kViewer, kOperator, kEngineer, kAdmin };

// "viewer", "operator", "engineer", "admin".
const char* roleName(Role r);
// The role of a name as roleName gives it, exactly; none for any other text.
std::optional<Role> parseRole(std::string_view name);

// An entry of "web"."users".
struct WebAccount {
  std::string Name;  // "name"
  std::string Role;  // "role": a name parseRole takes
  std::string Hash;  // "hash": Argon2id in its standard encoded form
  bool operator==(const WebAccount&) const = default;
};

Error decode(const Json& v, WebAccount& out, const std::string& path);
void write(JsonOut& o, const WebAccount& a);

// A name a Basic header can carry and a log line can show: 1 to 32
// characters of UTF-8, none of them a control character or ":" (the colon
// ends the name in the header). The error says what is wrong.
Error checkAccountName(std::string_view name);

// Argon2id in the standard encoded form of the reference library:
// "$argon2id$v=19$m=MEMORY,t=PASSES,p=LANES$SALT$HASH", SALT and HASH in
// base64 without fill, within the costs a small box can pay on every
// sign-in (memory up to 256 MiB). The error says what is wrong.
Error checkPasswordHash(std::string_view hash);

// The accounts of the record as the program can work with them: each name
// valid and given once, the older "user" counted among them, each
// role known and each hash well formed. The error names the entry
// ("web.users[2] (\"bob\"): ...").
Error checkAccounts(const WebConfig& web);

// True when anyone must sign in: an account of the list, or the
// older "user".
bool accountsOn(const WebConfig& web);

// The costs of a new hash: memory in KiB, passes, lanes. The default is the
// lightest of the published recommendations (19 MiB, 2 passes): a verify
// takes about 50 ms on a desktop and some hundreds on a small ARM box.
struct HashCost {
  std::uint32_t MemoryKiB = 19456;
  std::uint32_t Passes = 2;
  std::uint32_t Lanes = 1;
};

// The password's Argon2id hash with a random salt, in the standard encoded
// form. Fails only when the library does (out of memory).
Result<std::string> hashPassword(std::string_view password, const HashCost& cost = {});

// True when the password is the one the hash was made from. Takes as long
// for a wrong password as for the right one. REQUIRES: checkPasswordHash
// accepts the hash (any other text simply never matches).
bool passwordMatches(const std::string& hash, std::string_view password);

// A change of "web"."users": a new account, a new role or password of one,
// or its removal.
struct AccountChange {
  std::string Name;
  std::string Role;      // empty: kept (a new account needs one)
  std::string Password;  // in clear, hashed here; empty: kept (a new account needs one)
  bool Remove = false;
};

// Applies the change to the record's list and returns what was done, for the
// log ("учётная запись \"ivanov\" заведена, роль operator"). Fails, leaving
// the list as it was, on a name checkAccountName refuses or that the
// older "user" has, an unknown role, a new account without role or
// password, a removal of an account that is not there, or a failed hash.
// REQUIRES: the caller holds whatever guards `web`; the hash is made with
// it held.
Result<std::string> applyAccountChange(WebConfig& web, const AccountChange& change);

// True when an account of the list, or the older "user", has the
// role admin.
bool hasAdmin(const WebConfig& web);
