#include "base/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/text.h"

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string baseOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The temporary file of a write to `path` is "." + base name + "." and six
// letters or digits (mkstemp's), in the same directory.
std::string tempPrefix(const std::string& path) { return "." + baseOf(path) + "."; }

bool isTempName(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    if (std::isalnum(static_cast<unsigned char>(name[i])) == 0) return false;
  }
  return true;
}

}  // namespace

std::string dirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool writeWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<std::string> readWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error(pathError("open", path, errno));
  std::string content;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(pathError("read", path, errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

int removeStaleTempFiles(const std::string& path) {
  const std::string prefix = tempPrefix(path);
  DIR* d = ::opendir(dirOf(path).c_str());
  if (d == nullptr) return 0;
  const int dirFd = ::dirfd(d);
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!isTempName(name, prefix)) continue;
    Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held {}, named {};
    if (fd.get() < 0 || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) continue;
    // A write in progress holds the lock; one that was killed holds none.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev) {
      continue;
    }
    if (::unlinkat(dirFd, name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

Error writeFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  const std::string dir = dirOf(path);
  // The lock tells removeStaleTempFiles that this file is being written; it
  // is held until the rename. Should a removal have come between mkstemp and
  // the lock, the file has no name left, and another one is made.
  std::string tmp;
  Fd fd(-1);
  for (int attempt = 0; attempt < 3; ++attempt) {
    tmp = (dir == "/" ? "" : dir) + "/" + tempPrefix(path) + "XXXXXX";
    Fd made(::mkstemp(tmp.data()));
    if (made.get() < 0) return Error(pathError("open", path, errno));
    struct stat st {};
    const bool locked = ::flock(made.get(), LOCK_EX) == 0 && ::fstat(made.get(), &st) == 0;
    if (locked && st.st_nlink > 0) {
      fd.reset(made.release());
      break;
    }
    if (!locked) ::unlink(tmp.c_str());
  }
  if (fd.get() < 0) return Error(pathError("open", path, ENOENT));
  const auto fail = [&](std::string_view op) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Error(pathError(op, path, err));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod");
  if (!writeWhole(fd.get(), content)) return fail("write");
  if (::fsync(fd.get()) != 0) return fail("sync");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  if (::close(fd.release()) != 0) return Error(pathError("close", path, errno));
  // Make the rename itself durable; a directory that cannot be synced
  // still holds the complete file.
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) ::fsync(dirFd.get());
  return Error();
}
