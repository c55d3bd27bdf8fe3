// The route table: a pattern ending in "/" is a path prefix, and the longest
// matching pattern wins; a pattern without a final "/" names one path alone
// ("/metrics", where scrapers look by default). A prefix pattern's path
// without its final "/" and a path with ".", ".." or doubled slashes are
// redirected (301) to their proper form.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "web/api.h"

using Handler = std::function<void(const Request&, Response&)>;

// A decoded path made fit for a Location header and an HTML attribute:
// every byte outside the path characters of a URL is percent-encoded
// ("%" itself, "\\", quotes, "<", ">", "?", "#", controls, non-ASCII).
std::string escapeLocationPath(const std::string& path);
// A query as it came in the request line, with the bytes that could end an
// attribute or a header percent-encoded; its own escapes are kept.
std::string escapeLocationQuery(const std::string& query);
// Any text made fit for a header value: every byte but the unreserved
// characters of a URL percent-encoded, so that the page's
// decodeURIComponent gives it back byte for byte.
std::string escapeComponent(const std::string& text);

class Router {
 public:
  void add(std::string pattern, Handler handler);

  // Answers the request: a redirect, or the handler of the longest match.
  void serve(const Request& req, Response& res) const;

  // Every pattern, in the order added.
  std::vector<std::string> patterns() const;

  // The pattern that serves `path`, or empty when it is redirected.
  std::string patternFor(const std::string& path) const;

 private:
  struct Route {
    std::string Pattern;
    Handler Serve;
  };
  const Route* match(const std::string& path) const;
  std::vector<Route> routes_;
};

// The path with "." and ".." resolved and slashes single, keeping a final "/".
std::string cleanPath(const std::string& path);
