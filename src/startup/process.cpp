/*
 * Wraps the POSIX calls the run needs. It moves into the program's directory, starts a browser
 * with posix_spawnp and reaps it on a detached thread. It also turns SIGINT and SIGTERM into bytes
 * on a non-blocking self-pipe. watchKillOrCtrlC installs the handlers once, and waitForKillOrCtrlC
 * consumes one byte from the pipe, so a signal that arrived before the wait is not lost.
 */
#include "startup/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/text.h"

extern char** environ;

namespace {

// The pipe stays at -1 until pipe2 succeeds: the handler writes into end 1, and waitForKillOrCtrlC
// reads end 0. A non-negative read end marks the handlers as installed.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
  // Only async-signal-safe calls here; a full pipe just drops the byte.
  const int saved = errno;
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

Result<std::string> enterProgramDirectory(const std::string& argv0) {
  // The directory is "." when argv0 has no slash; "/usr/bin/x" gives "/usr/bin", and "/x" gives
  // "/".
  std::string dir = ".";
  if (const std::size_t slash = argv0.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : argv0.substr(0, slash);
  }
  // A relative directory is joined to the current one, so "bin/x" run from /home becomes
  // "/home/bin".
  if (dir[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Error("getwd: " + errnoText(errno));
    dir = std::string(cwd) + "/" + dir;
  }
  if (::chdir(dir.c_str()) != 0) return Error(pathError("chdir", dir, errno));
  char cwd[PATH_MAX];
  // The second getcwd returns the absolute path of the directory actually entered, rather than the
  // joined text.
  if (::getcwd(cwd, sizeof cwd) == nullptr) return Error("getwd: " + errnoText(errno));
  return std::string(cwd);
}

Error openBrowser(const std::string& url) {
  std::string prog = "xdg-open";
  std::string arg = url;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid;
  const int err = ::posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
  if (err != 0) return Error("exec: \"xdg-open\": " + errnoText(err));
  // The detached thread waits for this one child, retrying when the wait is interrupted by a
  // signal.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Error();
}

bool desktopSession() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

void watchKillOrCtrlC() {
  if (signalPipe[0] >= 0) return;
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets blocking calls elsewhere in the program resume after the handler runs, instead
  // of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void waitForKillOrCtrlC() {
  watchKillOrCtrlC();
  // poll, not a blocking read: a thread blocked in poll is one that signal
  // handlers can interrupt under every runtime, sanitizers included.
  pollfd p{signalPipe[0], POLLIN, 0};
  char b;
  while (::read(signalPipe[0], &b, 1) != 1) ::poll(&p, 1, -1);
}
