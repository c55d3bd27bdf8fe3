/*
 * Counts the master's transactions under one mutex and turns them into snapshots and JSON.
 * recordOk and recordFailure each add one to Requests and one to Ok or to an Errors slot, and pass
 * round trips to addRtt, which feeds both a histogram kept since the connect and a ring of the
 * last kRttWindow times. snapshot copies the counters and the ring under the lock, then works out
 * the percentiles on its own copy.
 */
#include "link/link_stats.h"

#include <algorithm>
#include <cmath>

#include "base/time_text.h"

const char* linkFaultKey(LinkFault kind) {
  switch (kind) {
    case LinkFault::kTimeout: return "timeout";
    case LinkFault::kCrc: return "crc";
    case LinkFault::kSlave: return "slave";
    case LinkFault::kException: return "exception";
    case LinkFault::kStale: return "stale";
    case LinkFault::kFrame: return "frame";
    case LinkFault::kIo: return "io";
  }
  return "io";
}

// Because recordOk and recordFailure each count once in Requests and once in Ok or an Errors slot,
// Requests equals Ok plus this sum.
std::uint64_t LinkStatsSnapshot::errors() const {
  std::uint64_t n = 0;
  for (std::uint64_t e : Errors) n += e;
  return n;
}

namespace {

Json timeOrNull(const std::optional<LinkStatsSnapshot::Clock::time_point>& t) {
  return t ? Json(rfc3339Local(*t)) : Json(nullptr);
}

// 12.34567 ms becomes 12.346.
double roundMs(double ms) { return std::round(ms * 1000) / 1000; }  // microsecond steps

}  // namespace

Json linkStatsJson(const LinkStatsSnapshot& s) {
  Json errors = Json::object();
  // Relies on the enumerators running from 0 to kLinkFaultKinds - 1 in declaration order.
  for (int k = 0; k < kLinkFaultKinds; ++k) errors[linkFaultKey(static_cast<LinkFault>(k))] = s.Errors[k];
  Json j = Json::object();
  j["requests"] = s.Requests;
  j["ok"] = s.Ok;
  j["errors"] = errors;
  j["stale_dropped"] = s.StaleDropped;
  j["reopens"] = s.Reopens;
  j["answering"] = s.Answering ? Json(*s.Answering) : Json(nullptr);
  j["last_error"] = s.LastErrorAt ? Json{{"text", s.LastError}, {"time", rfc3339Local(*s.LastErrorAt)}} : Json(nullptr);
  j["last_ok"] = timeOrNull(s.LastOkAt);
  j["rtt_ms"] = {{"count", s.RttCount},
                 {"median", roundMs(s.RttMedianMs)},
                 {"p95", roundMs(s.RttP95Ms)},
                 {"max", roundMs(s.RttMaxMs)}};
  return j;
}

void LinkStats::addRtt(std::chrono::nanoseconds rtt) {
  const double seconds = std::chrono::duration<double>(rtt).count();
  // lower_bound picks the first bound not below the time, so a bound counts in its own bucket:
  // 0.01 s lands in the 0.01 bucket, 0.03 s in the 0.05 one. Times over 2 s fall in no bucket but
  // still count in RttTotal and RttSumSeconds.
  const auto bound = std::lower_bound(kRttBounds.begin(), kRttBounds.end(), seconds);
  if (bound != kRttBounds.end()) ++s_.RttBuckets[static_cast<std::size_t>(bound - kRttBounds.begin())];
  ++s_.RttTotal;
  s_.RttSumSeconds += seconds;
  const float ms = std::chrono::duration<float, std::milli>(rtt).count();
  if (rtt_.size() < kRttWindow) {
    rtt_.push_back(ms);
  } else {
    rtt_[rttNext_] = ms;
  }
  // rttNext_ also advances while the ring fills, so after kRttWindow pushes it is back at 0 and
  // the next time overwrites the oldest.
  rttNext_ = (rttNext_ + 1) % kRttWindow;
}

void LinkStats::recordOk(std::chrono::nanoseconds rtt) {
  std::lock_guard<std::mutex> lock(mu_);
  ++s_.Requests;
  ++s_.Ok;
  s_.LastOkAt = LinkStatsSnapshot::Clock::now();
  s_.Answering = true;
  addRtt(rtt);
}

void LinkStats::recordFailure(LinkFault kind, const Error& err, std::optional<std::chrono::nanoseconds> rtt) {
  std::lock_guard<std::mutex> lock(mu_);
  ++s_.Requests;
  ++s_.Errors[static_cast<int>(kind)];
  s_.LastError = err.text();
  s_.LastErrorAt = LinkStatsSnapshot::Clock::now();
  // A refusal is an answer: the drive is there and listening.
  s_.Answering = kind == LinkFault::kException;
  if (rtt) addRtt(*rtt);
}

void LinkStats::recordStaleDropped() {
  std::lock_guard<std::mutex> lock(mu_);
  ++s_.StaleDropped;
}

void LinkStats::recordReopen() {
  std::lock_guard<std::mutex> lock(mu_);
  ++s_.Reopens;
}

LinkStatsSnapshot LinkStats::snapshot() const {
  std::vector<float> rtt;
  LinkStatsSnapshot s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    s = s_;
    rtt = rtt_;
  }
  s.RttCount = rtt.size();
  if (rtt.empty()) return s;
  // Nearest-rank percentiles over the window.
  const auto rank = [&](double p) {
    // With 10 times the median takes k = ceil(5) - 1 = 4 and p95 takes k = ceil(9.5) - 1 = 9, the
    // largest; with one time both take k = 0. nth_element reorders only the local copy, and each
    // call searches the whole range.
    const std::size_t k = static_cast<std::size_t>(std::ceil(p * static_cast<double>(rtt.size()))) - 1;
    std::nth_element(rtt.begin(), rtt.begin() + static_cast<std::ptrdiff_t>(k), rtt.end());
    return static_cast<double>(rtt[k]);
  };
  s.RttMedianMs = rank(0.5);
  s.RttP95Ms = rank(0.95);
  s.RttMaxMs = *std::max_element(rtt.begin(), rtt.end());
  return s;
}
