// Whole-file reads and crash-safe writes, with the platform's error texts
// ("open PATH: no such file or directory").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

// The directory part of `path`: "." for a bare name, "/" for a name at the
// root.
std::string dirOf(const std::string& path);

// Writes all of `text` to `fd`, again after a signal; false with errno set
// when the descriptor takes no more.
bool writeWhole(int fd, std::string_view text);

// The whole content of the file at `path`.
Result<std::string> readWholeFile(const std::string& path);

// Replaces the file at `path` with `content` so that a crash or a full disk
// never leaves it half-written: the text goes to a temporary file in the same
// directory, is flushed to the disk and renamed over the old file. The file
// ends up with exactly `mode` permissions.
Error writeFileAtomic(const std::string& path, std::string_view content, mode_t mode);

// Removes the temporary files that a killed writeFileAtomic left beside
// `path` (".NAME.XXXXXX"): regular files of this user that no write in
// progress holds. Returns how many were removed; a directory that cannot be
// read removes none.
int removeStaleTempFiles(const std::string& path);
