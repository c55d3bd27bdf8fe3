// Runs a program as a child process with its output captured, for tests that
// drive the built binary the way a user does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct ProcessSpec {
  std::vector<std::string> Argv;                              // Argv[0] is the program path
  std::string Cwd;                                            // empty: the test's own
  std::map<std::string, std::optional<std::string>> Env;      // set (value) or unset (nullopt)
  bool OwnGroup = false;  // leads a process group of its own, as a job that a shell starts
};

class Subprocess {
 public:
  explicit Subprocess(const ProcessSpec& spec);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until standard output holds `text`; false after the time-out.
  bool waitForStdout(const std::string& text, std::chrono::milliseconds timeout);

  void signal(int sig);
  // To the whole process group, as a terminal sends Ctrl+C. REQUIRES: OwnGroup.
  void signalGroup(int sig);

  // Waits for the exit (killing the child after the time-out) and returns the
  // exit status, or 128 + signal number.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  std::string out();
  std::string err();

 private:
  pid_t pid_ = -1;
  bool ownGroup_ = false;
  int status_ = -1;
  std::mutex mu_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};

struct RunResult {
  int Status;
  std::string Out;
  std::string Err;
};

// Runs to the end and returns what it printed.
RunResult runProcess(const ProcessSpec& spec);
