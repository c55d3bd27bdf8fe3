/*
 * Keeps audit records waiting to be written in a file with one text line per record, so that they
 * survive a restart or a power cut. addRecords appends under an exclusive flock and syncs the
 * file, and after creating it syncs the directory too. takeRecords opens and locks the file and
 * keeps that descriptor in fd_; the caller then calls emptyTaken to truncate the file and let it
 * go, or letGo to keep the file as it is. While fd_ holds the lock, addRecords blocks in flock, so
 * records cannot be appended between the take and the truncate.
 */
#include "drive/pending_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_io.h"
#include "base/log.h"
#include "base/text.h"

namespace {

Error fileError(std::string_view op, const std::string& path, int err) {
  return Error("журнал записи: " + pathError(op, path, err));
}

// flock, again after a signal.
int lockWhole(int fd) {
  // Retries only when a signal interrupted the wait; any other failure is returned with errno set.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

// Takes no lock: a missing file and an empty one both count as holding nothing.
bool PendingFile::holdsRecords() const {
  struct stat st{};
  return ::stat(path_.c_str(), &st) == 0 && st.st_size > 0;
}

Error PendingFile::addRecords(const std::vector<AuditRecord>& records) {
  std::string text;
  for (const AuditRecord& r : records) text += auditLine(r) + "\n";
  struct stat st{};
  // Checked before open creates the file, to know whether the directory entry is new and must be
  // synced too.
  const bool made = ::stat(path_.c_str(), &st) != 0;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fileError("open", path_, errno);
  Error err;
  // The first step that fails sets the error; the descriptor is closed in every case.
  if (lockWhole(fd) != 0) {
    err = fileError("lock", path_, errno);
  } else if (!writeWhole(fd, text)) {
    err = fileError("write", path_, errno);
  } else if (::fsync(fd) != 0) {
    err = fileError("sync", path_, errno);
  }
  ::close(fd);  // and the lock with it
  if (!err && made) {
    // A file made now is kept through a power cut only once its directory
    // entry is on the disk too.
    const int dir = ::open(dirOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return err;
}

Result<std::vector<AuditRecord>> PendingFile::takeRecords() {
  // On success fd_ stays open and locked for emptyTaken or letGo. A missing file is not an error:
  // it gives no records, and fd_ stays negative.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) {
    if (errno == ENOENT) return std::vector<AuditRecord>{};
    return fileError("open", path_, errno);
  }
  if (lockWhole(fd_) != 0) {
    const Error err = fileError("lock", path_, errno);
    letGo();
    return err;
  }
  std::string text;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const Error err = fileError("read", path_, errno);
      letGo();
      return err;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<AuditRecord> records;
  // Only text ending in a newline is parsed, so a trailing piece without one is not returned.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string_view line = std::string_view(text).substr(at, end - at);
    if (line.empty()) continue;
    Result<AuditRecord> r = auditFromLine(line);
    if (r) {
      records.push_back(std::move(*r));
    } else {
      // Kept in the log, since the file is emptied once the rest is moved.
      logPrint("журнал записи: строка файла " + path_ + " не прочитана (" + r.error().text() + "): " +
               std::string(line));
    }
  }
  return records;
}

Error PendingFile::emptyTaken() {
  Error err;
  // Truncates through the descriptor locked by takeRecords, so no append can come between the read
  // and this step.
  if (::ftruncate(fd_, 0) != 0) {
    err = fileError("truncate", path_, errno);
  } else if (::fsync(fd_) != 0) {
    err = fileError("sync", path_, errno);
  }
  // The lock is let go whether or not the truncate or the sync failed.
  letGo();
  return err;
}

void PendingFile::letGo() {
  // Safe to call again: fd_ is negative after the first call, so nothing is closed twice.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}
