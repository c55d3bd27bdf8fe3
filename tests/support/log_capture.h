// Sends the process log to a file for the life of the object, so that a test
// can read the lines an operation wrote.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "support/temp_dir.h"

class LogCapture {
 public:
  LogCapture() {
    fd_ = ::open(dir_.file("log").c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
    logAttach(fd_, false);
  }
  ~LogCapture() {
    logAttach(-1, true);
    ::close(fd_);
  }
  std::string text() const { return dir_.read("log"); }

 private:
  TempDir dir_;
  int fd_;
};
