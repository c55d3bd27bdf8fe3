/*
 * Builds a Prometheus text-format answer in one growing string. family() appends a family's HELP
 * and TYPE lines, and sample() appends one line with its escaped labels and formatted value.
 * text() returns what has been built so far, so the caller must open each family before writing
 * its samples.
 */
#include "fleet/metrics_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace {

// HELP texts escape only the backslash and the line feed.
std::string escapeHelp(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::string metricValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Counters and codes read as whole numbers, never as 1.7e+09.
  if (std::trunc(v) == v && std::fabs(v) < 9007199254740992.0) {
    // Below 2^53 every whole double fits the int64 cast exactly, so 1.7e9 prints as "1700000000".
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
    return std::string(buf, r.ptr);
  }
  // Non-integers such as 0.5 print in the shortest form that reads back to the same double.
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string escapeLabelValue(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

void MetricsText::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  out_ += escapeHelp(help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void MetricsText::sample(std::string_view name, const MetricLabels& labels, double value) {
  out_ += name;
  // With no labels the sample is just "name value", e.g. "torvenix_connected 1".
  if (!labels.empty()) {
    out_ += '{';
    // Labels keep the vector's order, comma-separated; only their values are escaped.
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) out_ += ',';
      out_ += labels[i].first;
      out_ += "=\"";
      out_ += escapeLabelValue(labels[i].second);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
  out_ += metricValue(value);
  out_ += '\n';
}
