// What the build prepared for each file of the web set (tools/embed): an
// entity tag computed from the file's content and, for a text file, its
// gzip form, so that serving a file neither hashes nor compresses.
#pragma once

#include <cstddef>
#include <string_view>

struct StaticVariant {
  const char* Name;       // as in the web set
  const char* ETag;       // strong entity tag, quotes included
  const char* GzipBegin;  // null when the file goes out as stored only
  const char* GzipEnd;
};

// Generated at build time: one entry per file, sorted by name.
extern const StaticVariant kStaticVariants[];
extern const std::size_t kStaticVariantCount;

// The entry of a file of the web set, or null for a name it does not hold.
const StaticVariant* findStaticVariant(std::string_view name);
