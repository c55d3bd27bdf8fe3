// "/metrics": the drive, its link and this program as Prometheus samples, so
// that one Prometheus can watch a whole fleet of boxes.
#pragma once

#include <optional>
#include <string>

#include "config/config.h"
#include "drive/connection.h"
#include "drive/drive_state.h"
#include "fleet/mqtt_status.h"

// What the samples are made of.
struct MetricsInput {
  std::string Version;
  DriveState State;
  LinkStatsSnapshot Link;
  std::optional<TableReadState> TableRead;  // none before a table read has ended
  std::optional<MqttStatus> Mqtt;           // none while no broker is configured
};

// The samples in the text format; a family whose values are unknown (the
// drive did not answer, no table read yet) is left out rather than shown
// with stale or made-up values.
std::string renderMetrics(const MetricsInput& in);

// Gathers the input from the record (the shared reading of the drive, at
// most once a second however many scrapers ask) and renders it. Never holds
// a lock across a transaction.
std::string metricsText(Config& c);
