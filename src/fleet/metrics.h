// "/metrics": the drive, its link and this program as Prometheus samples, so
// that one Prometheus can watch a whole fleet of boxes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "drive/connection.h"
#include "drive/drive_state.h"
#include "fleet/mqtt_status.h"

// One drive of a line that "drives" lists, as its series show it.
struct DriveMetrics {
  std::string Name;
  int SlaveId = 0;
  DriveState State;  // Connected false until it has been polled
  std::optional<TableReadState> TableRead;
};

// What the samples are made of.
struct MetricsInput {
  std::string Version;
  DriveState State;  // of the box's one drive; with Drives only its link and emulation count
  LinkStatsSnapshot Link;
  std::optional<TableReadState> TableRead;  // none before a table read has ended
  std::optional<MqttStatus> Mqtt;           // none while no broker is configured
  // With a list of drives, each drive's series carry its "drive" and
  // "slave_id" labels, and State and TableRead give only what the box has once.
  std::vector<DriveMetrics> Drives;
  // Faults seen per drive name since the start, while the history watches
  // the drives: each drive of the list counts, 0 until its first fault.
  std::optional<std::map<std::string, std::uint64_t>> Faults;
};

// The samples in the text format; a family whose values are unknown (the
// drive did not answer, no table read yet) is left out rather than shown
// with stale or made-up values.
std::string renderMetrics(const MetricsInput& in);

// Each drive of the record's list as the poller last found it, with the
// values of its last table read; empty without a list. Never touches the line.
std::vector<DriveMetrics> lineMetrics(Config& c);

// Gathers the input from the record (the shared reading of the drive, at
// most once a second however many scrapers ask) and renders it. Never holds
// a lock across a transaction.
std::string metricsText(Config& c);
