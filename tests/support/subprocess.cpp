/*
 * Runs a program as a child process with fork and execve, giving it the parent's environment plus
 * the spec's changes and stdin from /dev/null. Its stdout and stderr go through two pipes, and one
 * reader thread per pipe drains each into a string under a shared mutex. waitForStdout polls that
 * captured text. wait reaps the child, kills it once the deadline passes, joins both readers and
 * caches the status. The destructor calls wait with a zero time-out, so a child that is still
 * running is killed there.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace {

// The thread owns fd and closes it once read reports end of file or an error other than EINTR,
// which happens only after every copy of the pipe's write end is closed.
std::thread reader(int fd, std::mutex* mu, std::string* sink) {
  return std::thread([fd, mu, sink] {
    char buf[4096];
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(*mu);
      sink->append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
}

}  // namespace

Subprocess::Subprocess(const ProcessSpec& spec) {
  std::map<std::string, std::string> env;
  // Entries without '=' are skipped. If a name appears twice, the later value wins.
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr) env[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
  }
  // A nullopt value removes the name, and removing a name that is absent does nothing.
  for (const auto& [k, v] : spec.Env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  // envText and args must live until execve, because envp and argv point into their buffers. The
  // map's order makes the child's environment sorted by name.
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (std::string& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = spec.Argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the pipe ends from leaking through execve. The copies that dup2 puts on
  // descriptors 1 and 2 do not carry the flag, so they survive.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  ownGroup_ = spec.OwnGroup;
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    if (spec.OwnGroup) ::setpgid(0, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // 126 and 127 follow the shell's codes for a failed chdir and a failed exec, and wait returns
    // them unchanged.
    if (!spec.Cwd.empty() && ::chdir(spec.Cwd.c_str()) != 0) ::_exit(126);
    // Signals the test runner ignores must not stay ignored in the child.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Both sides set the group, as a shell does, so that no signal to the
  // group can come before it exists.
  if (spec.OwnGroup) ::setpgid(pid_, pid_);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The readers start only after the parent's write ends are closed. Otherwise the parent's own
  // copies would keep them from ever seeing end of file.
  outReader_ = reader(outPipe[0], &mu_, &out_);
  errReader_ = reader(errPipe[0], &mu_, &err_);
}

Subprocess::~Subprocess() {
  // A std::thread still joinable at destruction calls std::terminate, so the readers must be
  // joined here when nobody called wait.
  if (status_ < 0) wait(std::chrono::milliseconds(0));
}

// The whole output so far is searched every 10 ms, so text split across two reads is still found.
bool Subprocess::waitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (out_.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void Subprocess::signal(int sig) { ::kill(pid_, sig); }

// The negative pid names the group whose id is pid_, which exists only when the child was made a
// group leader.
void Subprocess::signalGroup(int sig) { ::kill(-pid_, sig); }

int Subprocess::wait(std::chrono::milliseconds timeout) {
  // A second call returns the cached status, because joining the readers again would throw.
  if (status_ >= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    // After the deadline the child, or its whole group with OwnGroup, gets SIGKILL, and a blocking
    // waitpid then reaps it.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  outReader_.join();
  errReader_.join();
  // For example, exit(3) gives 3 and a SIGKILL gives 128 + 9 = 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

std::string Subprocess::out() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string Subprocess::err() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

RunResult runProcess(const ProcessSpec& spec) {
  Subprocess p(spec);
  const int status = p.wait();
  return {status, p.out(), p.err()};
}
