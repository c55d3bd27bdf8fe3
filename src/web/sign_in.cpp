#include "web/sign_in.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "web/access.h"

namespace {

// Pairs remembered at most; beyond, the memory starts afresh. A guesser
// fills it with wrong pairs no faster than the brake lets them in.
constexpr std::size_t kVerifiedMax = 1024;

// Hashes checked at once, one a core of a small box.
constexpr int kChecksAtOnce = 2;

void unauthorized(Response& res) {
  res.status = 401;
  res.set_header("WWW-Authenticate", "Basic realm=\"Restricted\"");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content("Unauthorized.\n", kPlainText);
}

// "$argon2id$v=19$m=19456,t=2,p=1" of an encoded hash: what its check costs.
std::string costsOf(const std::string& hash) {
  std::size_t at = 0;
  for (int i = 0; i < 4 && at != std::string::npos; ++i) at = hash.find('$', at + 1);
  return at == std::string::npos ? "" : hash.substr(0, at);
}

thread_local const SignedIn* current = nullptr;

}  // namespace

SignInGate::SignInGate(Config* c, const BrakeLimits& limits) : cfg_(c), limits_(limits) {
  // Without random bytes the key is still unknown outside: the digest only
  // keeps passwords out of memory in clear.
  if (RAND_bytes(key_, sizeof key_) != 1) std::fill(std::begin(key_), std::end(key_), 0x5c);
  reload();
}

void SignInGate::reload() {
  std::string user, pass;
  std::vector<WebAccount> accounts;
  {
    std::lock_guard<std::mutex> lock(cfg_->Mu);
    user = cfg_->Web.User;
    pass = cfg_->Web.Pass;
    accounts = cfg_->Web.Users;
  }
  std::lock_guard<std::mutex> lock(mu_);
  legacyUser_ = std::move(user);
  legacyPass_ = std::move(pass);
  accounts_ = std::move(accounts);
}

std::uint64_t SignInGate::failures() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failures_;
}

std::string SignInGate::decoyFor(const std::string& like) {
  const std::string costs = costsOf(like);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (const auto it = decoys_.find(costs); it != decoys_.end()) return it->second;
  }
  HashCost cost;
  unsigned m = 0, t = 0, p = 0;
  if (std::sscanf(costs.c_str(), "$argon2id$v=19$m=%u,t=%u,p=%u", &m, &t, &p) == 3) cost = {m, t, p};
  unsigned char secret[32];
  RAND_bytes(secret, sizeof secret);
  Result<std::string> decoy = hashPassword(std::string_view(reinterpret_cast<const char*>(secret), sizeof secret), cost);
  // Out of memory: a hash that never matches, checked in no time.
  const std::string made = decoy ? *decoy : std::string();
  std::lock_guard<std::mutex> lock(mu_);
  return decoys_.emplace(costs, made).first->second;
}

std::optional<Role> SignInGate::verify(const std::string& user, const std::string& pass) {
  std::string legacyUser, legacyPass, firstHash;
  std::optional<WebAccount> account;
  {
    std::lock_guard<std::mutex> lock(mu_);
    legacyUser = legacyUser_;
    legacyPass = legacyPass_;
    if (!accounts_.empty()) firstHash = accounts_.front().Hash;
    for (const WebAccount& a : accounts_) {
      if (a.Name == user) account = a;
    }
  }
  const bool legacy = !legacyUser.empty() && sameSecret(user, legacyUser);
  // The account's own hash, or for any other name a decoy of the same costs.
  const std::string hash = account && !legacy ? account->Hash : decoyFor(firstHash);

  std::string keyed = hash;
  keyed += '\0';
  keyed += user;
  keyed += '\0';
  keyed += pass;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_, sizeof key_, reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(), digest,
       &length);
  const std::string key(reinterpret_cast<const char*>(digest), length);
  std::optional<bool> matched;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (const auto it = verified_.find(key); it != verified_.end()) matched = it->second;
  }
  if (!matched) {
    {
      // Each check takes the hash's memory (19 MiB by default): a crowd of
      // requests with new passwords must not take the box's memory, so they
      // wait for their turn.
      std::unique_lock<std::mutex> lock(mu_);
      checkDone_.wait(lock, [this] { return checking_ < kChecksAtOnce; });
      ++checking_;
    }
    matched = !hash.empty() && passwordMatches(hash, pass);
    std::lock_guard<std::mutex> lock(mu_);
    --checking_;
    checkDone_.notify_one();
    if (verified_.size() >= kVerifiedMax) verified_.clear();
    verified_[key] = *matched;
  }
  if (legacy) return sameSecret(pass, legacyPass) ? std::optional<Role>(Role::kAdmin) : std::nullopt;
  if (!account || !*matched) return std::nullopt;
  return parseRole(account->Role);
}

std::int64_t SignInGate::heldFor(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = addresses_.find(address);
  if (it == addresses_.end() || it->second.HeldUntil <= now) return 0;
  return std::chrono::ceil<std::chrono::seconds>(it->second.HeldUntil - now).count();
}

bool SignInGate::fail(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  ++failures_;
  // Addresses that neither failed lately nor are held are forgotten, so that
  // a scan from many addresses cannot grow the table without end.
  if (addresses_.size() >= 4096) {
    std::erase_if(addresses_, [&](const auto& entry) {
      const Address& a = entry.second;
      return a.HeldUntil <= now && (a.Failed.empty() || a.Failed.back() + limits_.Window <= now);
    });
  }
  Address& a = addresses_[address];
  while (!a.Failed.empty() && a.Failed.front() + limits_.Window <= now) a.Failed.pop_front();
  a.Failed.push_back(now);
  if (static_cast<int>(a.Failed.size()) < limits_.Failures) return false;
  a.Failed.clear();
  a.HeldUntil = now + limits_.Hold;
  return true;
}

std::optional<SignedIn> SignInGate::check(const Request& req, Response& res) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (legacyUser_.empty() && accounts_.empty()) return SignedIn{};
  }
  const Clock::time_point now = Clock::now();
  if (const std::int64_t seconds = heldFor(req.remote_addr, now); seconds > 0) {
    res.status = 429;
    res.set_header("Retry-After", std::to_string(seconds));
    res.set_content("слишком много неудачных попыток входа; повторите через " +
                        pluralCount(seconds, "секунду", "секунды", "секунд") + "\n",
                    kPlainText);
    return std::nullopt;
  }
  if (!req.has_header("Authorization")) {
    unauthorized(res);
    return std::nullopt;
  }
  // Of two fields, this check could read one and a proxy the other.
  std::optional<BasicCredentials> credentials;
  if (req.get_header_value_count("Authorization") == 1) {
    credentials = parseBasicAuthorization(req.get_header_value("Authorization"));
  }
  if (credentials) {
    if (const std::optional<Role> role = verify(credentials->User, credentials->Pass)) {
      return SignedIn{credentials->User, *role};
    }
  }
  if (fail(req.remote_addr, now)) {
    const auto window = std::chrono::duration_cast<std::chrono::seconds>(limits_.Window).count();
    const auto hold = std::chrono::duration_cast<std::chrono::seconds>(limits_.Hold).count();
    logPrint("веб-сервер: " + pluralCount(limits_.Failures, "неудачная попытка", "неудачные попытки", "неудачных попыток") +
             " входа за " + pluralCount(window, "секунду", "секунды", "секунд") + " с адреса " + req.remote_addr +
             ": адрес получает отказ (429) " + pluralCount(hold, "секунду", "секунды", "секунд"));
  }
  unauthorized(res);
  return std::nullopt;
}

const SignedIn& signedIn() {
  static const SignedIn nobody;
  return current != nullptr ? *current : nobody;
}

SignedInScope::SignedInScope(const SignedIn& who) : before_(current) { current = &who; }

SignedInScope::~SignedInScope() { current = before_; }
