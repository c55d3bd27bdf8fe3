// A Modbus RTU slave of the tests' own, on a pseudo-terminal, written apart
// from the simulator (no libmodbus, its own framing and timing), so that the
// master's line rules are tried against a second drive that nobody tuned
// them to. Every register holds a value of its own, so a value that belongs
// to another register is seen at once. It answers functions 3 and 6, at the
// pace of a real line, and can misbehave in the two ways a master finds
// hardest to see: a reply sent twice, and a late reply from a drive that
// hears nothing until it has answered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

class RtuSlave {
 public:
  struct Settings {
    std::uint8_t SlaveId = 1;
    int Baud = 9600;  // replies come when a line at this speed (8N1) would deliver them
    // Every n-th request (0: none) is answered twice, the copy this long
    // after the end of the first reply; requests that come meanwhile wait.
    int DoubleEvery = 0;
    std::chrono::milliseconds DoubleGap{40};
    // Every n-th request (0: none) is answered this long after it came, and
    // requests that come meanwhile are never heard.
    int BusyEvery = 0;
    std::chrono::milliseconds BusyAfter{250};
    // A second drive at the same address (a wiring fault): when set, every
    // request is answered by it too, with values of its own (twinValueOf),
    // this long after the first reply has gone out.
    std::optional<std::chrono::milliseconds> TwinAfter = std::nullopt;
  };

  // The value register `address` holds: distinct for every address.
  static std::uint16_t valueOf(std::uint16_t address) { return static_cast<std::uint16_t>(address * 7 + 1000); }
  // What the second drive at the address holds there: never valueOf of any
  // register the tests read.
  static std::uint16_t twinValueOf(std::uint16_t address) { return static_cast<std::uint16_t>(address * 7 + 30000); }

  explicit RtuSlave(Settings s);
  ~RtuSlave();
  RtuSlave(const RtuSlave&) = delete;
  RtuSlave& operator=(const RtuSlave&) = delete;

  // The device to open; empty when the pseudo-terminal could not be made.
  const std::string& device() const { return device_; }
  // Requests addressed to us that were heard.
  std::uint64_t heard() const { return heard_; }

 private:
  void serve();

  Settings s_;
  int master_ = -1, slave_ = -1;
  std::string device_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> heard_{0};
  std::thread thread_;
};
