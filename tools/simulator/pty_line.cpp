#include "pty_line.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"

Result<std::unique_ptr<PtyLine>> PtyLine::open() {
  std::unique_ptr<PtyLine> line(new PtyLine);
  // Raw from birth: a client that opens the device and, on closing, restores
  // the settings it found, leaves it raw, so stray bytes are never echoed
  // back onto the line.
  termios raw{};
  cfmakeraw(&raw);
  cfsetspeed(&raw, B9600);
  if (openpty(&line->master_, &line->slave_, nullptr, &raw, nullptr) != 0) {
    return Error("openpty: " + errnoText(errno));
  }
  // The slave descriptor stays open for the line's life: while no process
  // holds the slave device open, reading the master fails with EIO.
  char name[128];
  if (ptsname_r(line->master_, name, sizeof name) != 0) return Error("ptsname: " + errnoText(errno));
  line->clientPath_ = name;
  fcntl(line->master_, F_SETFD, FD_CLOEXEC);
  fcntl(line->slave_, F_SETFD, FD_CLOEXEC);
  return line;
}

PtyLine::~PtyLine() {
  for (int fd : {master_, slave_}) {
    if (fd >= 0) close(fd);
  }
}
