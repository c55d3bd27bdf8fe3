// The Prometheus text exposition format, version 0.0.4: families of samples,
// each opened by its HELP and TYPE lines.
//
//   # HELP torvenix_connected Соединение с ПЧ открыто (1) или нет (0).
//   # TYPE torvenix_connected gauge
//   torvenix_connected 1
//   torvenix_monitor_value{address="4097",name="Выходная частота",unit="Гц"} 50
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The content type of an answer in this format.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

class MetricsText {
 public:
  // Opens a family: type "gauge", "counter", "histogram" or "untyped". Each
  // family is opened once, and its samples follow before the next opens.
  void family(std::string_view name, std::string_view type, std::string_view help);

  // One sample: the family's name or, in a histogram, its _bucket, _sum or
  // _count series.
  void sample(std::string_view name, const MetricLabels& labels, double value);
  void sample(std::string_view name, double value) { sample(name, {}, value); }

  const std::string& text() const { return out_; }

 private:
  std::string out_;
};

// A sample value: an integer without a fraction, any other number in its
// shortest exact form, and "+Inf", "-Inf" and "NaN".
std::string metricValue(double v);

// A label value with the format's escapes: backslash, double quote, line feed.
std::string escapeLabelValue(std::string_view s);
