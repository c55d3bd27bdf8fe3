// The link to an MQTT broker, so that a fleet of boxes reports to one place.
// Under TOPIC it publishes, retained, "availability" ("online", and "offline"
// as the last will and at an orderly stop) and "state" (the drive's state at
// least every interval, or with every reading when a reading takes longer,
// and whenever it changes), and "audit" (each record of the audit trail as it
// is written), and not retained TOPIC/NAME/fault (each fault record of the
// history, without its samples, once it is saved). With a list of drives each drive's state goes out as
// TOPIC/NAME/state, as the poller found it, in place of TOPIC/state, and
// with commands on TOPIC/NAME/cmd/... act on that drive, answered on
// TOPIC/NAME/cmd/result; "availability" stays the box's. With commands on it takes TOPIC/cmd/command,
// TOPIC/cmd/frequency and TOPIC/cmd/write, answers each on TOPIC/cmd/result
// and leaves the broker holding no command.
//
// Two tasks of its own: one owns the broker connection (reconnecting with a
// doubling back-off, so that a missing broker costs nothing), the other reads
// the drive and runs the commands, so that neither a slow bus nor a slow
// broker holds up the other, the web service or the shutdown. The password
// is never logged.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "config/config.h"
#include "fleet/mqtt_status.h"

class MqttBridge {
 public:
  // How long stop() waits for the "offline" message and the tasks.
  static constexpr std::chrono::milliseconds kStopGrace{3000};

  // A link for the record's drive with the settings of its "mqtt" member.
  // Settings that cannot be used are kept as the last error, and start()
  // then starts nothing. REQUIRES: the record outlives the tasks (the
  // program's record lives as long as the process).
  MqttBridge(Config& c, const MqttConfig& settings, const std::string& hostName);
  // Stops first.
  ~MqttBridge();
  MqttBridge(const MqttBridge&) = delete;
  MqttBridge& operator=(const MqttBridge&) = delete;

  void start();

  // Says "offline", disconnects and ends both tasks, waiting at most
  // `grace`; a task still busy then (a broker that does not answer, a bus
  // held by a long table read) is left to end with the process.
  void stop(std::chrono::milliseconds grace = kStopGrace);

  MqttStatus status() const;

  // What the tasks share: held by each of them, so that a task left running
  // at the stop never uses what is gone. Defined beside the tasks.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread network_, drive_;
};

// From the run sequence: starts the link that the record's "mqtt" member
// configures, none while its "url" is empty; settings that cannot be used
// are logged. The link is kept in the record for "/mqtt/" and "/metrics".
void startMqtt(Config& c);

// At shutdown, before the configuration is saved: stops the record's link,
// if one runs.
void stopMqtt(Config& c);
