/*
 * Draws the progress bar. A ConsoleProgress, built around an OperationProgress, starts a drawing
 * thread only when standard error is a terminal. The thread samples the state every 200 ms and
 * rewrites the line with progressLine. It erases the line when no operation runs, and again when
 * the destructor sets stop_ and joins the thread.
 */
#include "startup/progress_bar.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kWidth = 20;

const char* caption(const std::string& op) {
  if (op == "read") return "чтение";
  if (op == "write") return "запись";
  if (op == "import") return "импорт";
  if (op == "restore") return "восстановление";
  if (op == "scan") return "поиск";
  // An unknown operation is shown under its own name; the pointer points into s.Op and is valid
  // only while that state lives.
  return op.c_str();
}

void writeErr(const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(STDERR_FILENO, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string progressLine(const OperationProgress::State& s, std::chrono::system_clock::time_point now) {
  // A Total of 0 counts as 1 to avoid dividing by zero, and min keeps the bar at 20 marks even if
  // Done exceeds Total. For example, 120 of 368 fills 120*20/368 = 6 marks.
  const std::int64_t total = s.Total > 0 ? s.Total : 1;
  const std::int64_t filled = std::min<std::int64_t>(kWidth, s.Done * kWidth / total);
  std::string line = std::string(caption(s.Op)) + " " + std::to_string(s.Done) + "/" + std::to_string(s.Total) + " [" +
                     std::string(static_cast<std::size_t>(filled), '#') +
                     std::string(static_cast<std::size_t>(kWidth - filled), '.') + "] ошибок " +
                     std::to_string(s.Errors);
  const double seconds = std::chrono::duration<double>(now - s.Started).count();
  // The rate appears only once work is done and time has passed. For example, 120 registers in 3 s
  // give 40 рег/с, and (368-120)/40 + 0.5 = 6.7 rounds down to 6 s left.
  if (s.Done > 0 && seconds > 0) {
    const double rate = s.Done / seconds;
    const auto left = static_cast<long long>((s.Total - s.Done) / rate + 0.5);
    char buf[96];
    std::snprintf(buf, sizeof buf, ", %.0f рег/с, осталось %lld с", rate, left);
    line += buf;
  }
  return line;
}

ConsoleProgress::ConsoleProgress(OperationProgress& work) : work_(work) {
  if (::isatty(STDERR_FILENO) == 1) task_ = std::thread([this] { run(); });
}

ConsoleProgress::~ConsoleProgress() {
  stop_ = true;
  if (task_.joinable()) task_.join();
}

void ConsoleProgress::run() {
  bool drawn = false;
  while (!stop_) {
    const OperationProgress::State s = work_.state();
    if (!s.Op.empty()) {
      // "\r" returns to the start of the line, and "\033[K" clears what remains of a longer
      // previous line.
      writeErr("\r" + progressLine(s, std::chrono::system_clock::now()) + "\033[K");
      drawn = true;
    } else if (drawn) {
      writeErr("\r\033[K");
      drawn = false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (drawn) writeErr("\r\033[K");
}
