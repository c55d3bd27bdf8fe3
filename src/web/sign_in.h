// Signing in to the panel: who sends a request, and a brake on an address
// that guesses passwords.
//
// Every request carries the Basic credentials again. A hash is checked
// against the password the first time a name and password arrive; what it
// gave is then remembered, under a key of the process's own, so that the
// panel's polls do not cost an Argon2id each. A name that no account has is
// checked against a hash of the same costs that nothing matches: a wrong
// name, a wrong password and the right one take the same time. Two hashes
// at most are checked at once; further checks wait their turn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/accounts.h"
#include "web/api.h"

struct Config;

// Failed sign-ins from one address that stop it for a while.
struct BrakeLimits {
  int Failures = 10;                                      // within Window
  std::chrono::milliseconds Window = std::chrono::minutes(1);
  std::chrono::milliseconds Hold = std::chrono::minutes(1);  // how long the address is refused
};

// Who sent a request.
struct SignedIn {
  std::string User;  // empty while the panel has no accounts
  Role Can = Role::kAdmin;
};

class SignInGate {
 public:
  // Takes the record's accounts as they are now.
  SignInGate(Config* c, const BrakeLimits& limits);

  // Takes the record's accounts again, after a change. The gate keeps its
  // own copy: signing in never waits for the record's lock, which a
  // handler may hold for a while.
  void reload();

  // Who sends the request. None when it is answered here: 429 with
  // Retry-After while its address is braked (whatever it sends), 401 for
  // credentials missing, malformed or wrong. Everyone is admin while the
  // record has no accounts.
  std::optional<SignedIn> check(const Request& req, Response& res);

  // Failed sign-ins since the start.
  std::uint64_t failures() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Address {
    std::deque<Clock::time_point> Failed;  // within the window
    Clock::time_point HeldUntil{};
  };

  // The role of the credentials, or none; takes the same time for every
  // answer the first time a pair is seen.
  std::optional<Role> verify(const std::string& user, const std::string& pass);
  // Counts a failure of `address`; true when it starts the hold.
  bool fail(const std::string& address, Clock::time_point now);
  // Seconds until the address may try again, or 0.
  std::int64_t heldFor(const std::string& address, Clock::time_point now);
  // A hash of the costs of `like` that no password matches.
  std::string decoyFor(const std::string& like);

  Config* cfg_;
  const BrakeLimits limits_;
  mutable std::mutex mu_;
  std::string legacyUser_, legacyPass_;  // the older "user" and "pass"
  std::vector<WebAccount> accounts_;
  std::unordered_map<std::string, Address> addresses_;
  std::uint64_t failures_ = 0;
  int checking_ = 0;  // hashes being checked
  std::condition_variable checkDone_;
  std::map<std::string, bool> verified_;     // keyed digest of hash, name, password -> matched
  std::map<std::string, std::string> decoys_;  // costs -> a hash of them
  unsigned char key_[32];
};

// Who sent the request the current thread serves: an empty name and the
// role admin outside a request and while the panel has no accounts.
const SignedIn& signedIn();

// Sets what signedIn() gives on this thread until the scope ends.
class SignedInScope {
 public:
  explicit SignedInScope(const SignedIn& who);
  ~SignedInScope();
  SignedInScope(const SignedInScope&) = delete;
  SignedInScope& operator=(const SignedInScope&) = delete;

 private:
  const SignedIn* before_;
};
