/*
 * Looks up a built-in set's files by exact name with a linear scan over its entries; read returns
 * a view into the program's own bytes, and contains only reports whether the name is there.
 */
#include "config/file_set.h"

namespace {

const EmbeddedFile* find(const FileSet& set, std::string_view name) {
  for (std::size_t i = 0; i < set.Count; ++i) {
    if (name == set.Files[i].Name) return &set.Files[i];
  }
  return nullptr;
}

}  // namespace

Result<std::string_view> FileSet::read(std::string_view name) const {
  const EmbeddedFile* f = find(*this, name);
  if (f == nullptr) {
    return Error("open " + std::string(name) + ": file does not exist");
  }
  return std::string_view(f->Begin, static_cast<std::size_t>(f->End - f->Begin));
}

bool FileSet::contains(std::string_view name) const { return find(*this, name) != nullptr; }
