// The inverter simulator as a child process, serving one model on a
// pseudo-terminal, for tests that talk to a drive over a real serial line.
#pragma once

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "support/subprocess.h"

class Simulator {
 public:
  // Starts the simulator with these extra arguments and waits for the device
  // path it serves.
  explicit Simulator(std::vector<std::string> args = {}) {
    args.insert(args.begin(), TORVENIX_SIM);
    process_ = std::make_unique<Subprocess>(ProcessSpec{args, "", {}});
    if (process_->waitForStdout("\n", std::chrono::seconds(10))) {
      const std::string out = process_->out();
      device_ = out.substr(0, out.find('\n'));
    }
  }
  ~Simulator() {
    process_->signal(SIGTERM);
    process_->wait(std::chrono::seconds(5));
  }

  const std::string& device() const { return device_; }

 private:
  std::unique_ptr<Subprocess> process_;
  std::string device_;
};
