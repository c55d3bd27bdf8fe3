// What the server reads from a request before any handler runs: the target
// (absolute form included), the path cleaning and redirect encoding, the
// Basic credentials and the host and cross-site checks. The input's lines
// are the target, then the Authorization, Host, Origin and Sec-Fetch-Site
// fields.
#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "web/access.h"
#include "web/router.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> f = inputFields(inputText(data, size), 5);
  Request req;
  req.method = "POST";
  req.path = f[0];
  req.target = f[0];
  const char* names[] = {"Authorization", "Host", "Origin", "Sec-Fetch-Site"};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!f[i + 1].empty()) req.headers.emplace(names[i], f[i + 1]);
  }

  takeAbsoluteTarget(req);
  const std::string clean = cleanPath(req.path);
  if (clean.empty() || clean[0] != '/' || cleanPath(clean) != clean) std::abort();
  const std::string location = escapeLocationPath(clean) + escapeLocationQuery(req.target);
  for (const char ch : location) {
    const auto b = static_cast<unsigned char>(ch);
    if (b <= 0x20 || b >= 0x7F || ch == '"' || ch == '<' || ch == '>' || ch == '\\') std::abort();
  }

  parseBasicAuthorization(req.get_header_value("Authorization"));
  isLoopbackHost(req.get_header_value("Host"));
  Response res;
  for (const bool navigable : {false, true}) {
    for (const bool loopbackOnly : {false, true}) {
      for (const bool secure : {false, true}) {
        if (!allowRequest(req, res, navigable, loopbackOnly, secure) && res.status != 403) std::abort();
      }
    }
  }
  return 0;
}
