// The drives on the line and which one is current, and the background
// poller that keeps each drive's state fresh while "drives" lists them.
//
// The current drive is the one whose model and table the record holds (the
// top-level "type" and "mb"."slave_id"); every other drive keeps the values
// of its last table read in its own Drive until it is made current again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "drive/drive.h"

class Station {
 public:
  // REQUIRES: the record outlives the station.
  explicit Station(Config& c) : c_(c) {}
  ~Station() { stopPoller(); }
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // The drives: those of the record's "drives", or without a list the one
  // drive of "type" at "mb"."slave_id", named by its model. Models are read
  // once for each list. Takes Mu, never across a file read.
  std::vector<std::shared_ptr<Drive>> drives();

  // The drive of that name (without regard to case) or slave ID; "нет
  // такого привода на линии: X" when none is.
  Result<std::shared_ptr<Drive>> find(const std::string& nameOrId);

  // The drive the record's operations act on now.
  std::shared_ptr<Drive> current();

  // Makes that drive current: its model and the values of its last read
  // into the record, the earlier drive's table kept with it. A table read
  // of the earlier drive ends with its error. Takes Mu.
  Error makeCurrent(const std::string& nameOrId);

  // The whole list, checked as at start (checkDrives); on success it is
  // the record's, and a current drive no longer on it gives way to the
  // first. On failure nothing changes. Takes Mu.
  Error setList(std::vector<DriveEntry> list);

  // Each drive once, in turn, at priority `p`, backed-off drives included.
  void pollRound(LinePriority p);

  // The background poller: each drive at most once per "poll_ms", a drive
  // that does not answer passed over while backed off. Runs only while
  // the record lists drives; start is harmless when it runs.
  void startPoller();
  void stopPoller();
  bool polling() const { return running_; }

  // How often each drive is polled at most ("poll_ms").
  std::chrono::milliseconds period();

  // True while poll `p` still stands for the drive's state: younger than
  // the period, or, while the poller runs, than twice the time between the
  // drive's last two polls when that is longer ("poll_ms" 0, or more
  // drives than the period lets the line ask), so that the poller's values
  // are used and the line not asked twice.
  bool fresh(const DrivePoll& p);

 private:
  PollSettings settings();
  std::shared_ptr<FaultHistory> faultHistory();  // takes Mu
  void run();

  Config& c_;
  std::mutex mu_;  // guards the fields below; taken after Mu, never before it
  std::vector<std::shared_ptr<Drive>> drives_;
  std::vector<DriveEntry> builtFrom_;  // what drives_ was made of
  std::thread poller_;
  bool stop_ = false;
  std::atomic<bool> running_{false};  // poller_ runs; read without the lock
  std::condition_variable wake_;
};

// The record's station, made with the first call. Takes neither Mu nor the
// station's lock.
Station& stationOf(Config& c);
