#include "web/access.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <mutex>

#include "base/text.h"
#include "config/config.h"

namespace {

// Equal in time that depends on neither where the texts differ nor their
// lengths: their digests are compared, every byte of them.
bool sameSecret(const std::string& a, const std::string& b) {
  unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
  unsigned int la = 0, lb = 0;
  EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr);
  EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr);
  return CRYPTO_memcmp(da, db, la) == 0 && a == b;
}


std::string hostOf(const std::string& hostAndPort) {
  if (!hostAndPort.empty() && hostAndPort[0] == '[') {
    const std::size_t end = hostAndPort.find(']');
    return end == std::string::npos ? hostAndPort : hostAndPort.substr(1, end - 1);
  }
  const std::size_t colon = hostAndPort.rfind(':');
  return colon == std::string::npos ? hostAndPort : hostAndPort.substr(0, colon);
}

void forbid(Response& res, const char* text) {
  res.status = 403;
  res.set_content(text, kPlainText);
}

}  // namespace

void basicCredentials(const Request& req, std::string* user, std::string* pass) {
  user->clear();
  pass->clear();
  const std::string header = req.get_header_value("Authorization");
  const std::string scheme = "Basic ";
  if (header.size() < scheme.size()) return;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != std::tolower(static_cast<unsigned char>(scheme[i]))) return;
  }
  std::string decoded;
  if (!decodeBase64(header.substr(scheme.size()), &decoded)) return;
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return;
  *user = decoded.substr(0, colon);
  *pass = decoded.substr(colon + 1);
}

Handler basicAuth(Config* c, Handler handler) {
  return [c, handler = std::move(handler)](const Request& req, Response& res) {
    std::string user, pass;
    basicCredentials(req, &user, &pass);
    std::string wantUser, wantPass;
    {
      std::lock_guard<std::mutex> lock(c->Mu);
      wantUser = c->Web.User;
      wantPass = c->Web.Pass;
    }
    // Both are compared whatever the first gives, so that timing tells nothing.
    const bool userOk = sameSecret(user, wantUser);
    const bool passOk = sameSecret(pass, wantPass);
    if (userOk && passOk) return handler(req, res);
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"Restricted\"");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content("Unauthorized.\n", kPlainText);
  };
}

bool isLoopbackHost(const std::string& hostAndPort) {
  const std::string host = toLowerAscii(hostOf(hostAndPort));
  if (host == "localhost" || host.ends_with(".localhost") || host == "::1") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

bool allowRequest(const Request& req, Response& res, bool navigable, bool loopbackOnly) {
  const std::string host = req.get_header_value("Host");
  if (req.get_header_value_count("Host") > 1 || (loopbackOnly && !host.empty() && !isLoopbackHost(host))) {
    forbid(res, "запрос к недопустимому имени хоста отклонён\n");
    return false;
  }
  // A browser sends each of these once: of two, this check could read one
  // and a proxy or a later part the other.
  if (req.get_header_value_count("Sec-Fetch-Site") > 1 || req.get_header_value_count("Origin") > 1) {
    forbid(res, "запрос с другого сайта отклонён\n");
    return false;
  }
  bool crossSite = false;
  if (req.has_header("Sec-Fetch-Site")) {
    // Field values are compared without regard to letter case; a value that
    // no browser sends counts as another site.
    const std::string site = toLowerAscii(req.get_header_value("Sec-Fetch-Site"));
    crossSite = site != "same-origin" && site != "none";
  } else if (req.has_header("Origin")) {
    // The server speaks plain HTTP: its own pages have an origin of that
    // scheme, this host and this port.
    crossSite = toLowerAscii(req.get_header_value("Origin")) != "http://" + toLowerAscii(host);
  }
  if (!crossSite) return true;
  if (navigable && (req.method == "GET" || req.method == "HEAD")) return true;
  forbid(res, "запрос с другого сайта отклонён\n");
  return false;
}

void takeAbsoluteTarget(Request& req) {
  const std::size_t schemeEnd = req.path.find("://");
  if (schemeEnd == std::string::npos) return;
  const std::string scheme = toLowerAscii(req.path.substr(0, schemeEnd));
  if (scheme != "http" && scheme != "https") return;
  const std::size_t authorityStart = schemeEnd + 3;
  const std::size_t pathStart = req.path.find('/', authorityStart);
  std::string authority = req.path.substr(authorityStart, pathStart - authorityStart);
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  req.path = pathStart == std::string::npos ? "/" : req.path.substr(pathStart);
  // The target's authority stands for the host the request is for, whatever
  // the Host field says.
  req.headers.erase("Host");
  req.headers.emplace("Host", authority);
}
