// Read-only file sets built into the program: "data" (the built-in
// configuration and catalogue) and "web" (the control panel, the manual and
// the browser libraries).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

struct EmbeddedFile {
  const char* Name;  // relative name with "/" separators
  const char* Begin;
  const char* End;
};

struct FileSet {
  const char* SetName;
  const EmbeddedFile* Files;  // Count entries, sorted by name
  std::size_t Count;

  // The bytes of the named file. A name the set does not hold fails with
  // "open NAME: file does not exist"; the view stays valid for the life of
  // the process.
  Result<std::string_view> read(std::string_view name) const;
  bool contains(std::string_view name) const;
};

extern const FileSet dataSet;
extern const FileSet webSet;
