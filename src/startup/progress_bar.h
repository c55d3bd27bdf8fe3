// A one-line progress bar on standard error for the long drive operations of
// a console run. It is drawn only when standard error is a terminal, so that
// scripts and logs see exactly what they saw without it.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/progress.h"

// The bar's line for a state at a moment: what runs, how far, errors, the
// rate and the time left ("чтение 120/368 [#####.....] ошибок 0, 41 рег/с,
// осталось 6 с").
std::string progressLine(const OperationProgress::State& s, std::chrono::system_clock::time_point now);

class ConsoleProgress {
 public:
  explicit ConsoleProgress(OperationProgress& work);
  ~ConsoleProgress();  // stops drawing and clears the line
  ConsoleProgress(const ConsoleProgress&) = delete;
  ConsoleProgress& operator=(const ConsoleProgress&) = delete;

 private:
  void run();

  OperationProgress& work_;
  std::atomic<bool> stop_{false};
  std::thread task_;
};
