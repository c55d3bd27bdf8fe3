// How long a sign-in takes with the right password, a wrong one and a name
// without an account, each pair seen for the first time, on an account of
// the console's default hash costs; the ratios say whether the answer's time
// tells them apart (1.00 each: it does not).
//
//   torvenix-bench-sign-in
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <httplib.h>

#include "base/log.h"
#include "config/config.h"
#include "web/server.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsOf(httplib::Client& client, const std::string& user, const std::string& pass, int expect) {
  client.set_basic_auth(user.c_str(), pass.c_str());
  const Clock::time_point start = Clock::now();
  auto res = client.Get("/account/");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!res || res->status != expect) std::fprintf(stderr, "unexpected answer for %s\n", user.c_str());
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  int quiet = ::open("/dev/null", O_WRONLY);
  logAttach(quiet, false);
  Config c;
  setDefaultConfig(&c);
  c.Web.Users = {{"ivanov", "operator", *hashPassword("correct horse")}};

  constexpr int kRounds = 15;
  std::vector<double> right, wrong, unknown;
  for (int i = 0; i < kRounds; ++i) {
    // A fresh server each round: the right pair is new to it too.
    WebServer server(&c);
    if (Error err = server.bind("127.0.0.1:0")) {
      std::fprintf(stderr, "%s\n", err.text().c_str());
      return 1;
    }
    server.start();
    httplib::Client client("127.0.0.1", server.port());
    millisecondsOf(client, "warm-up", "x", 401);  // the decoy is made once a server
    const std::string n = std::to_string(i);
    // The order turns with the round, so that no kind always comes first.
    for (int k = 0; k < 3; ++k) {
      switch ((i + k) % 3) {
        case 0: right.push_back(millisecondsOf(client, "ivanov", "correct horse", 200)); break;
        case 1: wrong.push_back(millisecondsOf(client, "ivanov", "wrong " + n, 401)); break;
        default: unknown.push_back(millisecondsOf(client, "petrov" + n, "correct horse", 401)); break;
      }
    }
    server.stop();
  }
  const double r = median(right), w = median(wrong), u = median(unknown);
  std::printf("sign-in, median of %d first checks: right %.1f ms, wrong password %.1f ms, unknown name %.1f ms\n",
              kRounds, r, w, u);
  std::printf("wrong/right %.2f, unknown/right %.2f\n", w / r, u / r);
  return 0;
}
