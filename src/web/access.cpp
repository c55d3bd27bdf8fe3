/*
 * Decides who may use the web service and from where. parseBasicAuthorization turns an
 * Authorization field into a name and password, and sameSecret compares secrets. allowRequest
 * guards each request by its Host, Sec-Fetch-Site and Origin fields, with isLoopbackHost, which
 * uses hostOf to strip a port. takeAbsoluteTarget rewrites an absolute-form target into a path and
 * a Host field, so checks that read Host see the target's authority.
 */
#include "web/access.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <mutex>

#include "base/text.h"
#include "config/accounts.h"

// The digests are compared, every byte of them.
bool sameSecret(const std::string& a, const std::string& b) {
  // Both texts are hashed with SHA-256 first, so the compared buffers have a fixed length whatever
  // the texts' lengths; CRYPTO_memcmp takes the same time whichever byte differs.
  unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
  unsigned int la = 0, lb = 0;
  EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr);
  EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr);
  return CRYPTO_memcmp(da, db, la) == 0 && a == b;
}

namespace {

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

std::optional<BasicCredentials> parseBasicAuthorization(std::string_view field) {
  constexpr std::string_view kScheme = "basic ";
  // The length limit is applied before anything is copied or decoded.
  if (field.size() > kAuthorizationMax || field.size() < kScheme.size()) return std::nullopt;
  if (toLowerAscii(std::string(field.substr(0, kScheme.size()))) != kScheme) return std::nullopt;
  std::string decoded;
  // Example: "Basic dXNlcjpwYXNz" decodes to "user:pass". The split is at the first colon, so a
  // password may itself contain colons.
  if (!decodeBase64(trimSpace(field.substr(kScheme.size())), &decoded)) return std::nullopt;
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  BasicCredentials out{decoded.substr(0, colon), decoded.substr(colon + 1)};
  // A truthy result from checkAccountName means the name is refused, and then no credentials are
  // returned.
  if (checkAccountName(out.User)) return std::nullopt;
  return out;
}

bool isLoopbackHost(const std::string& hostAndPort) {
  const std::string host = toLowerAscii(hostOf(hostAndPort));
  if (host == "localhost" || host.ends_with(".localhost") || host == "::1") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

bool allowRequest(const Request& req, Response& res, bool navigable, bool loopbackOnly, bool secure) {
  const std::string host = req.get_header_value("Host");
  // An empty Host passes the loopback test, and so does any Host when loopbackOnly is false.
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
    // The server's own pages have an origin of its scheme, this host and
    // this port.
    const std::string scheme = secure ? "https://" : "http://";
    crossSite = toLowerAscii(req.get_header_value("Origin")) != scheme + toLowerAscii(host);
  }
  if (!crossSite) return true;
  // A cross-site request gets through only as a GET or HEAD on a navigable route.
  if (navigable && (req.method == "GET" || req.method == "HEAD")) return true;
  forbid(res, "запрос с другого сайта отклонён\n");
  return false;
}

std::string exposureWarning(const std::string& address, bool tls, bool accounts) {
  // A loopback listen address, or HTTPS together with accounts, gives no warning; otherwise one of
  // three texts names what is missing.
  if (isLoopbackHost(address) || (tls && accounts)) return "";
  const std::string where = "веб-панель доступна из сети (" + address + ") ";
  if (!tls && !accounts) {
    return where + "без учётных записей и без HTTPS: любой в сети может управлять ПЧ, а всё передаётся открытым текстом";
  }
  if (!accounts) return where + "без учётных записей: любой в сети может управлять ПЧ";
  return where + "без HTTPS: пароли и команды передаются по сети открытым текстом";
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
