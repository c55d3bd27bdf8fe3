/*
 * Compresses a whole body to gzip in a single zlib call, and decides from an Accept-Encoding value
 * whether the client takes gzip.
 */
#include "web/gzip.h"

#include <zlib.h>

#include "base/text.h"

std::string gzipText(std::string_view body) {
  z_stream z{};
  // Window bits 15 + 16 ask zlib for the gzip header and trailer.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  // deflateBound is the most the output can need, so one deflate with Z_FINISH can end the stream;
  // the buffer is then cut to total_out.
  std::string out(deflateBound(&z, body.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : "";
}

bool acceptsGzip(std::string_view acceptEncoding) {
  for (const std::string& item : splitString(acceptEncoding, ",")) {
    const std::vector<std::string> parts = splitString(item, ";");
    // The first item naming gzip, in any case, decides; later items are never looked at.
    if (toLowerUtf8(trimSpace(parts[0])) != "gzip") continue;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      const std::string_view param = trimSpace(parts[i]);
      // "q=0", "q=0.0", "q=0.000": refused.
      if (param.size() >= 3 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=' &&
          param.find_first_not_of("0.", 2) == std::string::npos) {
        return false;
      }
    }
    return true;
  }
  return false;
}
