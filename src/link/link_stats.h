// What the master has seen on its line since the connect: transactions and
// their outcome by kind, stale bytes thrown away, reopenings of the port and
// round-trip times. Kept apart from the port's lock, so that reading the
// figures never waits for a transaction on the line.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

// Why a transaction failed.
enum class LinkFault {
  kTimeout,    // nothing, or not all of a reply, within the response time-out
  kCrc,        // a frame whose checksum is wrong
  kSlave,      // a frame from another slave address
  kException,  // the drive answered with an exception
  kStale,      // a reply not alone on the line: stale or doubled
  kFrame,      // a well-checked frame that does not fit the request
  kIo,         // the port: open, write or wait failed, or the device is gone
};
inline constexpr int kLinkFaultKinds = 7;

// The JSON key of a fault kind ("timeout", "crc", ...).
const char* linkFaultKey(LinkFault kind);

// Upper bounds of the round-trip histogram, in seconds: a read at 9600 bit/s
// takes some 20 ms, the response time-out is 100 ms by default.
inline constexpr std::array<double, 9> kRttBounds = {0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2};

struct LinkStatsSnapshot {
  using Clock = std::chrono::system_clock;

  std::uint64_t Requests = 0;
  std::uint64_t Ok = 0;
  std::array<std::uint64_t, kLinkFaultKinds> Errors{};
  std::uint64_t StaleDropped = 0;  // times bytes that belonged to no request were thrown away
  std::uint64_t Reopens = 0;       // the port opened again after the idle close or a lost device
  std::string LastError;
  std::optional<Clock::time_point> LastErrorAt, LastOkAt;
  // The drive answered the last transaction (a value, an echo or an
  // exception); empty before the first one.
  std::optional<bool> Answering;
  // Round trips of the last replies, request sent to reply received, in ms.
  double RttMedianMs = 0, RttP95Ms = 0, RttMaxMs = 0;
  std::size_t RttCount = 0;
  // Every round trip since the connect: how many fell at or under each
  // bound of kRttBounds (and not under the one before), how many in all,
  // and their sum in seconds.
  std::array<std::uint64_t, kRttBounds.size()> RttBuckets{};
  std::uint64_t RttTotal = 0;
  double RttSumSeconds = 0;

  std::uint64_t errors() const;
};

// The figures as the "/linkstats/" answer gives them.
Json linkStatsJson(const LinkStatsSnapshot& s);

class LinkStats {
 public:
  static constexpr std::size_t kRttWindow = 1000;

  // A transaction that got its reply; `rtt` from the start of sending to the
  // last byte of the reply.
  void recordOk(std::chrono::nanoseconds rtt);
  // A transaction that failed; an exception reply carries its round trip.
  void recordFailure(LinkFault kind, const Error& err, std::optional<std::chrono::nanoseconds> rtt = {});
  void recordStaleDropped();
  void recordReopen();

  LinkStatsSnapshot snapshot() const;

 private:
  void addRtt(std::chrono::nanoseconds rtt);

  mutable std::mutex mu_;
  LinkStatsSnapshot s_;
  std::vector<float> rtt_;  // ring of the last kRttWindow round trips, ms
  std::size_t rttNext_ = 0;
};
