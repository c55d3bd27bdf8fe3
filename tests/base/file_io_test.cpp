/*
 * Checks that removeStaleTempFiles removes only leftover write temporaries beside a given file and
 * returns how many it removed, and that writeFileAtomic leaves none behind.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

TEST(FileIoTest, StaleTemporariesOfAWriteAreRemovedAndNothingElse) {
  TempDir dir;
  const std::string path = dir.file("config.json");
  // Only a leading dot, the target's full name, a dot and six letters or digits counts as a
  // temporary. A longer suffix, other characters, another base name or no leading dot keeps a
  // file.
  for (const char* name : {".config.json.Ab12Cd", ".config.json.XXXXXX", ".config.json.held00", "config.json",
                           ".config.json.toolong", ".config.json.a-b_cd", ".other.json.Ab12Cd", "config.json.Ab12Cd"}) {
    dir.write(name, "{\"web\":{\"pass\":\"secret\"}}");
  }
  std::filesystem::create_directory(dir.file(".config.json.dir000"));
  std::filesystem::create_symlink(dir.file("config.json"), dir.file(".config.json.link00"));
  // A write in progress holds its file locked.
  const int held = ::open(dir.file(".config.json.held00").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  EXPECT_EQ(removeStaleTempFiles(path), 2);
  for (const char* gone : {".config.json.Ab12Cd", ".config.json.XXXXXX"}) EXPECT_FALSE(dir.exists(gone)) << gone;
  for (const char* kept : {".config.json.held00", "config.json", ".config.json.toolong", ".config.json.a-b_cd",
                           ".other.json.Ab12Cd", "config.json.Ab12Cd", ".config.json.dir000", ".config.json.link00"}) {
    // A matching directory and a symlink are kept too; symlink_status sees the link itself rather
    // than config.json behind it.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir.file(kept)))) << kept;
  }
  ::close(held);
  // Once the lock is released the held file counts as stale, and a path in a missing directory
  // gives 0.
  EXPECT_EQ(removeStaleTempFiles(path), 1);
  EXPECT_EQ(removeStaleTempFiles(dir.file("nowhere/config.json")), 0);

  // A write leaves nothing of its own behind.
  ASSERT_FALSE(writeFileAtomic(path, "{}", 0600));
  EXPECT_EQ(dir.read("config.json"), "{}");
  EXPECT_EQ(removeStaleTempFiles(path), 0);
}
