// The fault history: the last seconds of every drive's background polls in
// memory, and a record of them in the store whenever a drive trips.
//
// The poller pays only for a hand-over: note() moves the poll it already
// holds into a queue under a leaf lock and wakes the history's own task.
// That task keeps a ring of samples per drive ("history"."before_s" long, by
// the polls' own clock), watches the fault word, and when it turns from 0 to
// a fault, or from one fault to another, keeps collecting for
// "history"."after_s" more seconds before it saves the record. Saving (one
// SQLite transaction, and the audit trail asked for the drive's last write)
// happens on that task only, so a poll never waits for the disk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "drive/drive.h"
#include "drive/history_store.h"

class AuditTrail;

// One poll as the ring keeps it: the words and the monitored values raw.
struct HistorySample {
  std::chrono::steady_clock::time_point At;   // when the poll ended
  std::chrono::system_clock::time_point Time;  // the same moment, for people
  std::uint16_t Status = 0, Fault = 0;
  std::optional<std::uint16_t> Warning;  // none when the model has no warning word
  std::vector<std::uint16_t> Monitor;    // in the order of the model's monitored registers
};

// Called on the history's task with each fault record once it is saved:
// its entry and its JSON without the samples.
using FaultSavedListener = std::function<void(const HistoryEntry& e, const Json& record)>;

class FaultHistory {
 public:
  // Records go to `store`; the last write before a fault comes from `audit`
  // (none: "last_write" is null). The task starts with the first note().
  FaultHistory(HistoryConf conf, std::shared_ptr<HistoryStore> store, std::shared_ptr<AuditTrail> audit);
  // Closes first.
  ~FaultHistory();
  FaultHistory(const FaultHistory&) = delete;
  FaultHistory& operator=(const FaultHistory&) = delete;

  // The poller's hand-over of drive `d`'s poll: queued, and returns at once.
  // A poll without an answer to every read adds nothing. Ignored once closed.
  void note(std::shared_ptr<const Drive> d, DrivePoll poll);

  // Called on the history's task with each fault record once it is saved;
  // replaces the earlier listener, and an empty one sets none.
  void onSaved(FaultSavedListener listener);

  // Faults seen per drive name since the start, counted when they appear.
  std::map<std::string, std::uint64_t> faultCounts() const;

  // What the rings hold in memory, in bytes (the samples and their values).
  std::size_t ringBytes() const;

  // Waits until every poll handed over so far has been looked at, and every
  // record whose time has come is saved.
  void flush();

  // At the orderly end: looks at what is queued, saves every record still
  // waiting for its after-seconds with the samples it has, and stops the
  // task. Later polls are ignored. Closing twice is harmless.
  void close();

 private:
  struct Handed {
    std::shared_ptr<const ::Drive> From;
    DrivePoll Poll;
  };
  // A fault whose record waits for its after-seconds.
  struct Pending {
    HistoryEntry Entry;
    Json Head;  // the record's members other than the entry's and the samples
    std::vector<MonitorReg> MonitorRegs;
    std::chrono::steady_clock::time_point FaultAt, Due;
    std::vector<HistorySample> Samples;
  };
  // What the task knows of one drive, by slave ID.
  struct Watch {
    std::deque<HistorySample> Ring;
    bool Seen = false;
    std::uint16_t LastFault = 0;
    std::vector<std::int64_t> OpenIds;  // saved records not yet cleared
  };

  void run();
  void look(Handed& h);                                     // on the task
  void save(Pending& p, std::optional<std::int64_t> slave);  // on the task
  void saveDue(std::chrono::steady_clock::time_point now, bool all);

  const HistoryConf conf_;
  const std::shared_ptr<HistoryStore> store_;
  const std::shared_ptr<AuditTrail> audit_;

  mutable std::mutex mu_;  // leaf lock: guards the queue, the flags, the counts and the listener
  std::condition_variable wake_, done_;
  std::deque<Handed> queue_;
  std::uint64_t handed_ = 0, looked_ = 0;
  bool stopping_ = false, closed_ = false;
  std::map<std::string, std::uint64_t> counts_;
  FaultSavedListener listener_;
  std::size_t ringBytes_ = 0;
  std::thread task_;

  // The task's own.
  std::map<std::int64_t, Watch> watches_;
  std::size_t bytes_ = 0;  // what the rings hold
  std::vector<std::pair<std::int64_t, Pending>> pending_;  // by slave ID, oldest first
};

// The record as "/fault/?id=" answers it: the entry's members, then the
// body's (a fault's "status", "last_write", ..., "samples"); a trace's body
// as it was saved.
Json historyRecordJson(const HistoryEntry& e, const Json& body);

// The samples of a record as a CSV file for a spreadsheet (BOM, ";",
// decimal comma, CRLF): a fault's {"t","status","fault","warning","monitor"}
// as t;status;fault;warning and a column per monitored value named "NAME,
// UNIT" from "monitor_names"; a trace's {"t","values"} as t and a column per
// address of "values".
std::string historyCsv(const Json& record);

// The download's file name: "fault-ID-YYYY-MM-DD-HH-MM-SS.csv" after the kind
// and the record's moment.
std::string historyCsvName(const HistoryEntry& e);
