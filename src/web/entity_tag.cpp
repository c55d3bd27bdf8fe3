/*
 * Makes strong entity tags from a SHA-256 of the content, derives a variant for another
 * representation by adding a suffix inside the quotes, and matches tags against a comma-separated
 * If-None-Match value.
 */
#include "web/entity_tag.h"

#include <openssl/evp.h>

std::string entityTag(std::string_view content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(content.data(), content.size(), digest, &size, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  // Sixteen digest bytes give 32 hex digits, high nibble first, so a byte 0x3f adds "3f".
  for (unsigned int i = 0; i < 16 && i < size; ++i) {
    tag += kHex[digest[i] >> 4];
    tag += kHex[digest[i] & 15];
  }
  return tag + "\"";
}

std::string entityTagOf(std::string_view tag, std::string_view representation) {
  std::string out(tag);
  if (out.size() < 2) return out;
  // The suffix goes before the closing quote: "ab" with gzip becomes "ab-gzip"; a tag shorter than
  // two characters comes back unchanged.
  return out.insert(out.size() - 1, "-" + std::string(representation));
}

bool ifNoneMatch(std::string_view header, std::initializer_list<std::string_view> tags) {
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const std::size_t first = item.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
    if (item == "*") return true;
    if (item.starts_with("W/")) item.remove_prefix(2);
    for (std::string_view tag : tags) {
      if (item == tag) return true;
    }
  }
  return false;
}
