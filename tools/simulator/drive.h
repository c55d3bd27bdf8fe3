// The simulated drive: the holding registers of one inverter and how it acts
// on them. It runs, stops and reverses on command codes, ramps its output
// frequency toward the set-point, and keeps the status word and the monitor
// registers in step with what it does.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "drive_layout.h"
#include "trip_plan.h"

class Drive {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    std::uint16_t FaultValue = 0;   // the fault register at power-up
    double RampHzPerSecond = 10;    // 0 or less: the output follows at once
    // Every parameter holds distinctValue(its address, SlaveId) in place of
    // its factory value, so that a value read under another register's name,
    // or another drive's, is seen at once.
    bool Distinct = false;
    int SlaveId = 1;  // the address the drive answers; Distinct and Trips use it
    // Trips planned for this drive (rules for other slave addresses are
    // passed over), timed from power-up.
    std::vector<TripRule> Trips;
  };

  // Drive 1 holds address * 7 + 1000; each slave address further moves the
  // registers 4681 addresses up (mod 65536), so that a value is never that
  // of another register below 4681 (every model's parameters lie below it)
  // on a drive whose address differs by less than 14, since 14 * 4681 is
  // just under 65536. Times 7, which is odd, no two such places meet.
  static std::uint16_t distinctValue(std::uint16_t address, int slaveId) {
    return static_cast<std::uint16_t>((address + 4681u * static_cast<unsigned>(slaveId - 1)) * 7 + 1000);
  }

  // Powers the drive up on `registers` (all 65536 of them, which it keeps
  // using; they must outlive the drive): every parameter at its factory
  // value, the fault register at Settings.FaultValue, the warning register 0,
  // motor stopped.
  Drive(DriveLayout layout, Settings settings, std::span<std::uint16_t, 65536> registers, Clock::time_point now);

  // Moves the output frequency on to `now` and refreshes the status word and
  // the monitor registers. Time never runs backwards: an earlier `now` is
  // taken as no time passed.
  void advance(Clock::time_point now);

  // Acts on a value a write request has just stored at `address`: a command
  // code, a write with the EEPROM bit that also lands in the parameter's RAM
  // register, a fault reset. Call advance(now) first.
  void written(std::uint16_t address);

  bool running() const { return running_; }
  bool reverse() const { return reverse_; }
  double outputHz() const { return hz_; }  // negative while turning in reverse

 private:
  void apply(std::uint16_t address);
  double targetHz() const;
  void refresh();
  // The planned trips at the moment last_: the fault word set or cleared as
  // each one starts or ends, the raised readings over the drive's own.
  void trip();
  void raise();

  DriveLayout layout_;
  Settings settings_;
  std::span<std::uint16_t, 65536> regs_;
  Clock::time_point last_;
  const Clock::time_point poweredUp_;
  std::vector<TripState> tripped_;  // each trip's state as last applied
  bool running_ = false;
  bool reverse_ = false;
  double hz_ = 0;
};
