/*
 * Fills httplib responses for the handlers: plain text, a body under a given content type, a
 * revalidated JSON answer that may be gzip-compressed, and the POST-only guard.
 */
#include "web/api.h"
#include "web/entity_tag.h"
#include "web/gzip.h"

void answerText(Response& res, std::string_view text) {
  // An empty text clears the body without setting a content type, so the answer has no body at
  // all.
  if (text.empty()) {
    res.body.clear();
    return;
  }
  res.set_content(std::string(text), kPlainText);
}

void answerAs(Response& res, std::string_view text, const char* contentType) {
  res.set_content(std::string(text), contentType);
}

void answerRevalidated(const Request& req, Response& res, const std::string& json) {
  // Vary is needed because the same URL is answered compressed or not depending on
  // Accept-Encoding.
  res.set_header("Vary", "Accept-Encoding");
  res.set_header("Cache-Control", "no-cache");
  const std::string tag = entityTag(json);
  const std::string gzipTag = entityTagOf(tag, "gzip");
  // Below a kilobyte the gzip header and the CPU cost more than they save.
  const bool gzip = json.size() >= 1024 && acceptsGzip(req.get_header_value("Accept-Encoding"));
  // A client holding either tag gets 304, along with the tag it would receive for this request's
  // encoding.
  if (ifNoneMatch(req.get_header_value("If-None-Match"), {tag, gzipTag})) {
    res.set_header("ETag", gzip ? gzipTag : tag);
    res.status = 304;
    return;
  }
  if (gzip) {
    const std::string packed = gzipText(json);
    // An empty result from gzipText falls back to the uncompressed body under the plain tag.
    if (!packed.empty()) {
      res.set_header("ETag", gzipTag);
      res.set_header("Content-Encoding", "gzip");
      return answerAs(res, packed, kJavascript);
    }
  }
  res.set_header("ETag", tag);
  answerAs(res, json, kJavascript);
}

bool requirePost(const Request& req, Response& res) {
  if (req.method == "POST") return true;
  answerText(res, "no POST request");
  return false;
}
