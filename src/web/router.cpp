/*
 * Cleans and escapes request paths and sends each request to the registered handler whose pattern
 * matches best. serve first redirects (301) any path that cleanPath would change, then a prefix
 * route's root named without its final "/", and only then looks up the longest match, answering
 * 404 when nothing matches. The three escape functions share percentEncode and differ only in
 * which bytes they let through.
 */
#include "web/router.h"

#include <string_view>

#include "base/text.h"

// Example: "/a/./b/../c//" splits into a, ., b, .., c and empty parts, keeps a and c, gives "/a/c"
// and then "/a/c/". A ".." above the root is dropped, so "/../x" gives "/x".
std::string cleanPath(const std::string& path) {
  if (path.empty()) return "/";
  std::vector<std::string> kept;
  for (const std::string& part : splitString(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string out = "/" + joinStrings(kept, "/");
  // The check on "/" keeps an input such as "///" from becoming "//".
  if (path.back() == '/' && out != "/") out += '/';
  return out;
}

namespace {

std::string percentEncode(const std::string& text, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (keep(b)) {
      out += ch;
    } else {
      out += '%';
      // The high nibble comes first, so a space (0x20) becomes "%20".
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

bool unreserved(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
         b == '_' || b == '~';
}

bool pathByte(unsigned char b) {
  return unreserved(b) || std::string_view("/!$&()*+,;=:@").find(static_cast<char>(b)) != std::string_view::npos;
}

// "%", "?", "&" and "=" pass through, so the query's own escapes and separators are kept.
bool queryByte(unsigned char b) {
  return b > 0x20 && b < 0x7F && std::string_view("\"'<>\\`{}|^#").find(static_cast<char>(b)) == std::string_view::npos;
}

}  // namespace

std::string escapeLocationPath(const std::string& path) { return percentEncode(path, pathByte); }

std::string escapeLocationQuery(const std::string& query) { return percentEncode(query, queryByte); }

std::string escapeComponent(const std::string& text) { return percentEncode(text, unreserved); }

void Router::add(std::string pattern, Handler handler) { routes_.push_back({std::move(pattern), std::move(handler)}); }

const Router::Route* Router::match(const std::string& path) const {
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    const bool prefix = r.Pattern.ends_with('/');
    const bool matches = prefix ? path.starts_with(r.Pattern) : path == r.Pattern;
    // The strict ">" means that of two matches of equal length, the first one added wins.
    // "/manual/images/a.png" matches "/", "/manual/" and "/manual/images/"; the last is chosen.
    if (matches && (best == nullptr || r.Pattern.size() > best->Pattern.size())) best = &r;
  }
  return best;
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  for (const Route& r : routes_) out.push_back(r.Pattern);
  return out;
}

std::string Router::patternFor(const std::string& path) const {
  const Route* r = match(path);
  // Empty when no pattern matches the path.
  return r == nullptr ? "" : r->Pattern;
}

void Router::serve(const Request& req, Response& res) const {
  const auto redirect = [&](const std::string& to) {
    // The path arrives decoded: it is encoded again, so that no byte of it
    // can end the header, leave the site or become markup.
    std::string location = escapeLocationPath(to);
    if (const std::size_t q = req.target.find('?'); q != std::string::npos) {
      // The substring starts at "?", which queryByte lets through unchanged.
      location += escapeLocationQuery(req.target.substr(q));
    }
    res.status = 301;
    res.set_header("Location", location);
    if (req.method == "GET" || req.method == "HEAD") {
      res.set_content("<a href=\"" + location + "\">Moved Permanently</a>.\n\n", "text/html; charset=utf-8");
    }
  };
  // An empty path counts as "/", so path.back() below always has a byte to read.
  const std::string& path = req.path.empty() ? std::string("/") : req.path;
  if (const std::string clean = cleanPath(path); clean != path) return redirect(clean);
  // A subtree's root named without its final "/" goes to the subtree.
  if (path.back() != '/') {
    for (const Route& r : routes_) {
      // Example: "/manual" is redirected to "/manual/".
      if (r.Pattern == path + "/") return redirect(r.Pattern);
    }
  }
  const Route* r = match(path);
  if (r == nullptr) {
    res.status = 404;
    answerText(res, "404 page not found\n");
    return;
  }
  r->Serve(req, res);
}
