// A drive on the line: its name, slave ID and model (the model's table and
// descriptors), what its polls found, and the table values of its last read
// while another drive is the current one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "drive/line.h"
#include "drive/model_select.h"
#include "drive/state_reads.h"

// A drive that does not answer is asked again after this long, doubling
// with each miss up to kMostBackOff: it costs the others at most one
// time-out per period.
inline constexpr std::chrono::milliseconds kFirstBackOff{1000};
inline constexpr std::chrono::milliseconds kMostBackOff{30000};

// What the polls of one drive found, as the last one left it.
struct DrivePoll {
  bool Polled = false;     // asked at least once
  std::uint64_t Polls = 0;  // polls so far, good or not
  bool Answering = false;  // the last poll had its every reply
  std::optional<StateWord> Status, Fault, Warning;  // of the last good poll
  std::vector<MonitorReg> Monitor;                 // of the last good poll
  std::optional<std::chrono::system_clock::time_point> LastOk;
  std::chrono::steady_clock::time_point At;  // when the last poll ended
  std::chrono::steady_clock::duration Interval{};  // between the last two polls' ends
  std::chrono::milliseconds BackOff{0};      // 0 while answering
  std::chrono::steady_clock::time_point NextTry;  // not asked before, while backed off
  std::string Error;  // of the last poll that failed; empty once one succeeds
};

// What the line carries for one state read: the settings that shape it.
struct PollSettings {
  bool BlockReads = false;
  int BlockMax = 125;
};

class Drive {
 public:
  Drive(DriveEntry entry, std::shared_ptr<const DriveModel> model);

  const std::string& name() const { return entry_.Name; }
  std::uint8_t slaveId() const { return static_cast<std::uint8_t>(entry_.SlaveId); }
  const std::string& type() const { return entry_.Type; }
  const DriveModel& model() const { return *model_; }

  // Reads the status, fault and warning words (the last when the model has
  // one) and every monitored value, at priority `p`, stopping at the first
  // failure; the outcome goes into the poll record, with its back-off. The
  // monitored values come in one request where they lie together and
  // `s.BlockReads` is on. Holds no lock across a transaction.
  DrivePoll poll(Line& line, const PollSettings& s, LinePriority p);

  // Each word alone, decoded by the drive's model, at priority `p`.
  Result<StateWord> readStatus(Line& line, LinePriority p) const;
  Result<StateWord> readFault(Line& line, LinePriority p) const;  // the "no fault" text shown empty
  Result<StateWord> readWarning(Line& line, LinePriority p) const;
  Result<std::vector<MonitorReg>> readMonitor(Line& line, const PollSettings& s, LinePriority p) const;

  DrivePoll lastPoll() const;
  // True while backed off: the poller passes it over until NextTry.
  bool backedOff(std::chrono::steady_clock::time_point now) const;

  // The values of the drive's table and its last read, kept while another
  // drive is the current one. Guarded by the record's Mu.
  std::vector<Param> Table_;
  TableReadState LastRead_;

 private:
  void note(DrivePoll& p, const Error& err);

  const DriveEntry entry_;
  const std::shared_ptr<const DriveModel> model_;
  mutable std::mutex mu_;  // leaf lock: guards poll_
  DrivePoll poll_;
};

// What an operation on one drive takes from the record: the drive's table
// (the record's while the drive is current, the drive's own otherwise), its
// model and its address. Lets an operation act on a drive that is not the
// current one without reaching the current drive's table.
struct DriveView {
  std::vector<Param>* Table = nullptr;       // valid while Mu is held
  TableReadState* LastRead = nullptr;        // valid while Mu is held
  const ExcludeExportParams* Excluded = nullptr;  // valid while Mu is held
  std::string Type;
  std::uint8_t SlaveId = 0;
  std::optional<std::string> Name;  // on a line of listed drives only
  FrequencyConf Freq;
  std::uint16_t CommandAddress = 0;
};

// The view of drive `d`, or of the current drive when `d` is null or is the
// current one. A drive whose table was never loaded gets its model's table,
// unread. REQUIRES: Mu held.
DriveView viewOf(Config& c, Drive* d);
