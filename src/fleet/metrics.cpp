/*
 * Builds the box's metrics page as Prometheus-style exposition text. metricsText gathers a
 * MetricsInput from the Config, taking c.Mu only for short copies, and asks lineMetrics for each
 * drive of a list. renderMetrics then writes the families in a fixed order: box-wide gauges,
 * per-drive state (driveSamples), link counters and the RTT histogram (linkSamples), table reads
 * (tableReadSamples), fault counts and MQTT. With no list, the box's one drive is sampled without
 * labels. With a list, each drive's series carry its name and slave ID.
 */
#include "fleet/metrics.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/globals.h"
#include "drive/connection.h"
#include "drive/fault_history.h"
#include "drive/station.h"
#include "fleet/metrics_text.h"
#include "fleet/mqtt_bridge.h"
#include "fleet/polled_state.h"

namespace {

// Booleans become 1 or 0 gauge values.
double flag(bool b) { return b ? 1 : 0; }

// Fractional seconds since the epoch, so sub-second read times are not lost.
double unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// A drive's state and the labels its series carry: none for the box's one
// drive, its name and slave ID for each drive of a list.
struct Labelled {
  // Empty for the box's one drive, so its series carry no drive labels.
  MetricLabels Labels;
  // Borrowed from the MetricsInput being rendered, which must outlive the Labelled.
  const DriveState* State;
};

// The base labels come first and duplicates are kept, so drive and slave_id precede each sample's
// own labels.
MetricLabels with(const MetricLabels& base, const MetricLabels& more) {
  MetricLabels all = base;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// Each family once, its samples for every drive that has its values.
void driveSamples(MetricsText& m, const std::vector<Labelled>& drives) {
  // True when at least one drive passes the test. Each family header is written only behind such a
  // test, so no family appears without a sample, and an empty list writes none.
  const auto any = [&drives](auto has) {
    return std::any_of(drives.begin(), drives.end(), [&has](const Labelled& d) { return has(*d.State); });
  };
  // Drives whose connection is not open get no answering or timestamp sample, even when another
  // drive does.
  if (any([](const DriveState& s) { return s.Connected; })) {
    m.family("torvenix_drive_answering", "gauge", "ПЧ ответил на последний опрос состояния (1) или нет (0).");
    for (const Labelled& d : drives) {
      if (d.State->Connected) m.sample("torvenix_drive_answering", d.Labels, flag(d.State->answered()));
    }
    m.family("torvenix_state_read_timestamp_seconds", "gauge", "Время последнего опроса состояния ПЧ, Unix-время.");
    for (const Labelled& d : drives) {
      if (d.State->Connected) m.sample("torvenix_state_read_timestamp_seconds", d.Labels, unixSeconds(d.State->At));
    }
  }
  if (any([](const DriveState& s) { return s.Status.has_value(); })) {
    m.family("torvenix_status_word", "gauge", "Слово состояния ПЧ как прочитано.");
    for (const Labelled& d : drives) {
      if (d.State->Status) m.sample("torvenix_status_word", d.Labels, d.State->Status->Value);
    }
    // Status is required as well as StatusBits, because each bit's value is taken from the status
    // word.
    const auto hasBits = [](const DriveState& s) { return s.Status && s.StatusBits && !s.StatusBits->empty(); };
    if (any(hasBits)) {
      m.family("torvenix_status_bit", "gauge", "Биты слова состояния ПЧ; text — значение установленного бита.");
      for (const Labelled& d : drives) {
        const DriveState& s = *d.State;
        if (!hasBits(s)) continue;
        for (const auto& [bit, states] : *s.StatusBits) {
          // The text label is the bit's state name for value 1, or empty when the table has none.
          const auto set = states.find(1);
          // Bits outside 0..15 always read 0. Example: Status 0x0005, bit 2 gives (5 >> 2) & 1 =
          // 1.
          const double value = bit >= 0 && bit < 16 ? (s.Status->Value >> bit) & 1 : 0;
          m.sample("torvenix_status_bit",
                   with(d.Labels, {{"bit", std::to_string(bit)}, {"text", set == states.end() ? "" : set->second}}),
                   value);
        }
      }
    }
  }
  // The texts the panel shows now, each once: the same text twice in one
  // word would be the same series twice.
  std::vector<std::set<std::pair<std::string, std::string>>> texts(drives.size());
  bool anyText = false;
  for (std::size_t i = 0; i < drives.size(); ++i) {
    // Empty texts are skipped, and the set makes the pairs unique and sorted by word, then text.
    const auto collect = [&](const char* word, const std::optional<StateWord>& w) {
      if (!w) return;
      for (const std::string& t : w->Texts) {
        if (!t.empty()) texts[i].insert({word, t});
      }
    };
    collect("status", drives[i].State->Status);
    collect("fault", drives[i].State->Fault);
    collect("warning", drives[i].State->Warning);
    // The family is written only if some drive has at least one non-empty text.
    anyText = anyText || !texts[i].empty();
  }
  if (anyText) {
    m.family("torvenix_state_text", "gauge", "Тексты состояния, аварии и предупреждения ПЧ, которые показывает панель.");
    for (std::size_t i = 0; i < drives.size(); ++i) {
      for (const auto& [word, text] : texts[i]) {
        m.sample("torvenix_state_text", with(drives[i].Labels, {{"word", word}, {"text", text}}), 1);
      }
    }
  }
  if (any([](const DriveState& s) { return s.Fault.has_value(); })) {
    m.family("torvenix_fault_code", "gauge", "Код аварии ПЧ (0 — аварии нет).");
    for (const Labelled& d : drives) {
      if (d.State->Fault) m.sample("torvenix_fault_code", d.Labels, d.State->Fault->Value);
    }
  }
  if (any([](const DriveState& s) { return s.Warning.has_value(); })) {
    m.family("torvenix_warning_code", "gauge", "Код предупреждения ПЧ (0 — предупреждения нет).");
    for (const Labelled& d : drives) {
      if (d.State->Warning) m.sample("torvenix_warning_code", d.Labels, d.State->Warning->Value);
    }
  }
  if (any([](const DriveState& s) { return !s.Monitor.empty(); })) {
    m.family("torvenix_monitor_value", "gauge", "Контролируемые величины ПЧ в единицах unit.");
    for (const Labelled& d : drives) {
      // Labels go in this order: address, code only when non-empty, then name and unit.
      for (const MonitorValue& v : d.State->Monitor) {
        MetricLabels labels = with(d.Labels, {{"address", std::to_string(v.Address)}});
        if (!v.Code.empty()) labels.push_back({"code", v.Code});
        labels.push_back({"name", v.Name});
        labels.push_back({"unit", v.Unit});
        m.sample("torvenix_monitor_value", labels, v.value());
      }
    }
  }
}

void linkSamples(MetricsText& m, const LinkStatsSnapshot& l) {
  m.family("torvenix_link_requests_total", "counter", "Транзакции Modbus с последнего подключения.");
  m.sample("torvenix_link_requests_total", static_cast<double>(l.Requests));
  m.family("torvenix_link_ok_total", "counter", "Транзакции Modbus, получившие ответ.");
  m.sample("torvenix_link_ok_total", static_cast<double>(l.Ok));
  m.family("torvenix_link_errors_total", "counter", "Неудачные транзакции Modbus по видам ошибок.");
  // One sample per fault kind, zeros included, with Errors indexed by the kind's number.
  for (int k = 0; k < kLinkFaultKinds; ++k) {
    m.sample("torvenix_link_errors_total", {{"kind", linkFaultKey(static_cast<LinkFault>(k))}},
             static_cast<double>(l.Errors[k]));
  }
  m.family("torvenix_link_stale_dropped_total", "counter", "Сброшенные с линии байты, не относящиеся к запросу.");
  m.sample("torvenix_link_stale_dropped_total", static_cast<double>(l.StaleDropped));
  m.family("torvenix_link_reopens_total", "counter", "Повторные открытия порта.");
  m.sample("torvenix_link_reopens_total", static_cast<double>(l.Reopens));

  m.family("torvenix_link_rtt_seconds", "histogram", "Время от запроса до ответа ПЧ.");
  // The histogram's buckets are cumulative. With RttBuckets {2, 3, 1} the samples are 2, 5 and 6.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kRttBounds.size(); ++i) {
    cumulative += l.RttBuckets[i];
    m.sample("torvenix_link_rtt_seconds_bucket", {{"le", metricValue(kRttBounds[i])}},
             static_cast<double>(cumulative));
  }
  // +Inf takes RttTotal, so it also counts round trips beyond the last bound, and it equals
  // _count.
  m.sample("torvenix_link_rtt_seconds_bucket", {{"le", "+Inf"}}, static_cast<double>(l.RttTotal));
  m.sample("torvenix_link_rtt_seconds_sum", l.RttSumSeconds);
  m.sample("torvenix_link_rtt_seconds_count", static_cast<double>(l.RttTotal));
}

// The table reads of the drives that have ended one.
void tableReadSamples(MetricsText& m, const std::vector<std::pair<MetricLabels, const TableReadState*>>& reads) {
  // With no ended read, none of the five families is written.
  if (reads.empty()) return;
  // Writes one family and then one sample per read, with the value taken by the given accessor.
  const auto each = [&](const char* name, const char* help, auto value) {
    m.family(name, "gauge", help);
    for (const auto& [labels, t] : reads) m.sample(name, labels, value(*t));
  };
  each("torvenix_table_read_duration_seconds", "Длительность последнего чтения таблицы параметров.",
       [](const TableReadState& t) { return std::chrono::duration<double>(t.Duration).count(); });
  each("torvenix_table_read_registers", "Регистры, прочитанные при последнем чтении таблицы.",
       [](const TableReadState& t) { return static_cast<double>(t.Reads); });
  each("torvenix_table_read_errors", "Ошибки чтения при последнем чтении таблицы.",
       [](const TableReadState& t) { return static_cast<double>(t.Errors); });
  each("torvenix_table_read_complete",
       "Последнее чтение таблицы прошло до конца (1) или остановлено по пределу ошибок (0).",
       [](const TableReadState& t) { return flag(t.Complete); });
  each("torvenix_table_read_timestamp_seconds", "Время окончания последнего чтения таблицы, Unix-время.",
       [](const TableReadState& t) { return unixSeconds(t.End); });
}

MetricLabels driveLabels(const DriveMetrics& d) {
  return {{"drive", d.Name}, {"slave_id", std::to_string(d.SlaveId)}};
}

}  // namespace

std::string renderMetrics(const MetricsInput& in) {
  MetricsText m;
  m.family("torvenix_build_info", "gauge", "Версия программы.");
  m.sample("torvenix_build_info", {{"version", in.Version}}, 1);
  m.family("torvenix_model_info", "gauge", "Выбранная модель ПЧ.");
  // The family always has its header. Without a list there is one unlabelled sample; with a list,
  // one sample per drive with its own model.
  if (in.Drives.empty()) m.sample("torvenix_model_info", {{"model", in.State.Model}}, 1);
  for (const DriveMetrics& d : in.Drives) {
    m.sample("torvenix_model_info", with(driveLabels(d), {{"model", d.State.Model}}), 1);
  }
  m.family("torvenix_connected", "gauge", "Соединение с ПЧ открыто (1) или нет (0).");
  // Connected and emulation stay box-wide and unlabelled, even for a list.
  m.sample("torvenix_connected", flag(in.State.Connected));
  m.family("torvenix_emulation", "gauge", "Режим эмуляции ПЧ включён (1) или нет (0).");
  m.sample("torvenix_emulation", flag(in.State.Emulate));
  std::vector<Labelled> drives;
  std::vector<std::pair<MetricLabels, const TableReadState*>> reads;
  // Without a list, in.State stands for the single drive, and its table read is sampled
  // unlabelled.
  if (in.Drives.empty()) {
    drives.push_back({{}, &in.State});
    if (in.TableRead) reads.push_back({{}, &*in.TableRead});
  }
  for (const DriveMetrics& d : in.Drives) {
    drives.push_back({driveLabels(d), &d.State});
    if (d.TableRead) reads.push_back({driveLabels(d), &*d.TableRead});
  }
  driveSamples(m, drives);
  linkSamples(m, in.Link);
  tableReadSamples(m, reads);
  if (in.Faults) {
    // The counts are copied so that every listed drive gets a series. emplace adds 0 only for
    // names missing from the history and leaves existing counts as they are. Names only the
    // history holds are kept too.
    std::map<std::string, std::uint64_t> counts = *in.Faults;
    for (const DriveMetrics& d : in.Drives) counts.emplace(d.Name, 0);
    m.family("torvenix_faults_total", "counter", "Аварии ПЧ с запуска программы.");
    for (const auto& [drive, n] : counts) m.sample("torvenix_faults_total", {{"drive", drive}}, static_cast<double>(n));
  }
  if (in.Mqtt) {
    m.family("torvenix_mqtt_connected", "gauge", "Соединение с брокером MQTT установлено (1) или нет (0).");
    m.sample("torvenix_mqtt_connected", flag(in.Mqtt->Connected));
  }
  return m.text();
}

// Returns nothing when no drive list is configured. The check takes c.Mu briefly, and the lock is
// released before the station is walked.
std::vector<DriveMetrics> lineMetrics(Config& c) {
  std::vector<DriveMetrics> out;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    if (!c.Drives || c.Drives->empty()) return out;
  }
  Station& station = stationOf(c);
  const std::shared_ptr<Drive> current = station.current();
  for (const std::shared_ptr<Drive>& d : station.drives()) {
    // polledState is called before this iteration's lock is taken.
    DriveMetrics m{d->name(), d->slaveId(), polledState(c, *d), std::nullopt};
    std::lock_guard<std::mutex> lock(c.Mu);
    // The current drive's last table read is held in the Config, the others in each Drive, and
    // both are read under c.Mu. Only a read that has ended is reported.
    const TableReadState& read = d == current ? c.LastRead_ : d->LastRead_;
    if (read.Ended) m.TableRead = read;
    out.push_back(std::move(m));
  }
  return out;
}

std::string metricsText(Config& c) {
  MetricsInput in;
  in.Version = Version;
  in.Drives = lineMetrics(c);
  // A full driveState is read only when there is no list. Otherwise only the connection and
  // emulation flags are copied.
  if (in.Drives.empty()) {
    in.State = driveState(c);
  } else {
    // The line is the poller's: the box's own figures come from the record.
    std::lock_guard<std::mutex> lock(c.Mu);
    in.State.Connected = c.Connected;
    in.State.Emulate = c.Emulate;
  }
  in.Link = linkStats(c);
  std::shared_ptr<MqttBridge> bridge;
  std::shared_ptr<FaultHistory> faults;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    // With a list, table reads come from each drive's DriveMetrics instead, so the box's own read
    // is not reported twice.
    if (c.LastRead_.Ended && in.Drives.empty()) in.TableRead = c.LastRead_;
    // Both pointers are copied under the lock and used after it is released. The shared ownership
    // keeps the bridge and history alive while status and counts are read.
    bridge = c.Bridge_;
    faults = c.Faults;
  }
  if (bridge) in.Mqtt = bridge->status();
  // The history watches what the poller polls, and it polls a list only.
  if (faults && !in.Drives.empty()) in.Faults = faults->faultCounts();
  return renderMetrics(in);
}
