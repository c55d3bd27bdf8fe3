// The main page with its footer, and the static files of the web set.
#include <algorithm>
#include <ctime>
#include <mutex>

#include "base/globals.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "web/api.h"
#include "web/entity_tag.h"
#include "web/gzip.h"
#include "web/static_variants.h"

namespace {

// The files of the web set cannot change while the program runs, so they
// date from its start: a browser's If-Modified-Since holds until another
// program serves them. A date taken at each request would make every
// conditional request fail.
const std::time_t kServingSince = std::time(nullptr);

struct Extension {
  const char* Suffix;
  const char* Type;
};

// The usual table; anything else is told by its first bytes.
constexpr Extension kTypes[] = {
    {".avif", "image/avif"},       {".css", "text/css; charset=utf-8"},  {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"}, {".html", "text/html; charset=utf-8"}, {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},        {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"}, {".pdf", "application/pdf"}, {".png", "image/png"},
    {".svg", "image/svg+xml"},     {".wasm", "application/wasm"},         {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

bool startsWith(std::string_view data, std::string_view sig) { return data.substr(0, sig.size()) == sig; }

std::string sniff(std::string_view data) {
  using namespace std::string_view_literals;
  if (startsWith(data, "\x00\x00\x01\x00"sv) || startsWith(data, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (startsWith(data, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (startsWith(data, "GIF87a") || startsWith(data, "GIF89a")) return "image/gif";
  if (startsWith(data, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (startsWith(data, "wOFF")) return "font/woff";
  if (startsWith(data, "wOF2")) return "font/woff2";
  if (startsWith(data, "\x00\x01\x00\x00"sv)) return "font/ttf";
  if (startsWith(data, "OTTO")) return "font/otf";
  if (startsWith(data, "%PDF-")) return "application/pdf";
  const std::string head = toLowerAscii(trimSpace(data.substr(0, 512)));
  if (startsWith(head, "<!doctype html") || startsWith(head, "<html")) return "text/html; charset=utf-8";
  for (std::size_t i = 0; i < data.size() && i < 512; ++i) {
    const auto b = static_cast<unsigned char>(data[i]);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string contentType(const std::string& name, std::string_view data) {
  const std::string lower = toLowerAscii(name);
  for (const Extension& e : kTypes) {
    if (lower.ends_with(e.Suffix)) return e.Type;
  }
  return sniff(data);
}

std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool parseHttpDate(const std::string& text, std::time_t* t) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return false;
  *t = timegm(&tm);
  return true;
}

Result<std::string> decodeCopyright() {
  std::string out;
  if (!decodeBase64(CopyrightEncoded, &out)) return Error("illegal base64 data");
  return out;
}


std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t p = 0; (p = text.find(from, p)) != std::string::npos; p += to.size()) text.replace(p, from.size(), to);
  return text;
}

// The gzip form of the main page, kept for the page it was made of.
std::string gzipPage(const std::string& tag, const std::string& page) {
  static std::mutex mu;
  static std::string packedTag, packed;
  std::lock_guard<std::mutex> lock(mu);
  if (packedTag != tag) {
    packed = gzipText(page);
    packedTag = tag;
  }
  return packed;
}

void mainPage(Config& c, const Request& req, Response& res) {
  std::string page;
  if (Result<std::string_view> r = c.Web.Box->read(c.Web.IndexPage)) {
    page.assign(*r);
  } else {
    logPrint(r.error());
    page = r.error().text();
  }
  if (page.find("##copyright##") == std::string::npos) {
    logPrint("копирайт не найден");
    answerText(res, "копирайт не найден\n");
    return;
  }
  Result<std::string> footer = decodeCopyright();
  if (!footer) {
    writeStdout("decode error: " + footer.error().text() + "\n");
    res.body.clear();
    return;
  }
  page = replaceAll(replaceAll(page, "##copyright##", *footer), "##version##", Version);
  // Made anew every time, yet the same for the life of the program: a
  // reload costs a 304, and the gzip form is made once.
  const std::string tag = entityTag(page);
  const std::string gzipTag = entityTagOf(tag, "gzip");
  const bool gzip = acceptsGzip(req.get_header_value("Accept-Encoding"));
  res.set_header("ETag", gzip ? gzipTag : tag);
  res.set_header("Vary", "Accept-Encoding");
  res.set_header("Cache-Control", "no-cache");
  if (ifNoneMatch(req.get_header_value("If-None-Match"), {tag, gzipTag})) {
    res.status = 304;
    return;
  }
  if (gzip) {
    if (std::string packed = gzipPage(tag, page); !packed.empty()) {
      res.set_header("Content-Encoding", "gzip");
      return answerAs(res, packed, "text/html");
    }
  }
  answerAs(res, page, "text/html");
}

}  // namespace

const StaticVariant* findStaticVariant(std::string_view name) {
  const StaticVariant* end = kStaticVariants + kStaticVariantCount;
  const StaticVariant* it = std::lower_bound(
      kStaticVariants, end, name, [](const StaticVariant& v, std::string_view n) { return std::string_view(v.Name) < n; });
  return it != end && it->Name == name ? it : nullptr;
}

void API::GetStatic(const Request& req, Response& res) {
  if (req.path == "/") return mainPage(*cfg, req, res);
  std::size_t skip = 0;
  while (skip < req.path.size() && req.path[skip] == '/') ++skip;
  const std::string name = req.path.substr(skip);
  // The set holds files only: a directory, an empty or a dot element names none.
  Result<std::string_view> file = Error("open " + name + ": file does not exist");
  bool plain = !name.empty() && name.back() != '/';
  for (const std::string& part : splitString(name, "/")) plain = plain && !part.empty() && part != "." && part != "..";
  if (plain) file = cfg->Web.Box->read(name);
  if (!file) {
    logPrint(file.error());
    answerText(res, file.error().text());
    return;
  }
  // The gzip form where the build made one and the client takes it; byte
  // ranges always count in the file as stored.
  const StaticVariant* variant = findStaticVariant(name);
  const bool gzip = variant != nullptr && variant->GzipBegin != nullptr && !req.has_header("Range") &&
                    acceptsGzip(req.get_header_value("Accept-Encoding"));
  res.set_header("Last-Modified", httpDate(kServingSince));
  res.set_header("Accept-Ranges", "bytes");
  // Always asked again, and answered 304 while unchanged: a program built
  // anew never has its old panel taken from a cache.
  res.set_header("Cache-Control", "no-cache");
  std::string tag, gzipTag;
  if (variant != nullptr) {
    tag = variant->ETag;
    gzipTag = entityTagOf(tag, "gzip");
    res.set_header("ETag", gzip ? gzipTag : tag);
    if (variant->GzipBegin != nullptr) res.set_header("Vary", "Accept-Encoding");
  }
  // A client that sends tags is answered by them alone.
  std::time_t since;
  const bool unchanged =
      req.has_header("If-None-Match")
          ? variant != nullptr && ifNoneMatch(req.get_header_value("If-None-Match"), {tag, gzipTag})
          : req.has_header("If-Modified-Since") &&
                parseHttpDate(req.get_header_value("If-Modified-Since"), &since) && kServingSince <= since;
  if (unchanged) {
    res.status = 304;
    return;
  }
  if (gzip) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(std::string(variant->GzipBegin, variant->GzipEnd), contentType(name, *file));
    return;
  }
  res.set_content(std::string(*file), contentType(name, *file));
}
