#include "fleet/metrics.h"

#include <mutex>
#include <set>

#include "base/globals.h"
#include "drive/connection.h"
#include "fleet/metrics_text.h"
#include "fleet/mqtt_bridge.h"

namespace {

double flag(bool b) { return b ? 1 : 0; }

double unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

void driveSamples(MetricsText& m, const DriveState& s) {
  if (s.Connected) {
    m.family("torvenix_drive_answering", "gauge", "ПЧ ответил на последний опрос состояния (1) или нет (0).");
    m.sample("torvenix_drive_answering", flag(s.answered()));
    m.family("torvenix_state_read_timestamp_seconds", "gauge", "Время последнего опроса состояния ПЧ, Unix-время.");
    m.sample("torvenix_state_read_timestamp_seconds", unixSeconds(s.At));
  }
  if (s.Status) {
    m.family("torvenix_status_word", "gauge", "Слово состояния ПЧ как прочитано.");
    m.sample("torvenix_status_word", s.Status->Value);
    if (s.StatusBits && !s.StatusBits->empty()) {
      m.family("torvenix_status_bit", "gauge", "Биты слова состояния ПЧ; text — значение установленного бита.");
      for (const auto& [bit, states] : *s.StatusBits) {
        const auto set = states.find(1);
        const double value = bit >= 0 && bit < 16 ? (s.Status->Value >> bit) & 1 : 0;
        m.sample("torvenix_status_bit", {{"bit", std::to_string(bit)}, {"text", set == states.end() ? "" : set->second}},
                 value);
      }
    }
  }
  // The texts the panel shows now, each once: the same text twice in one
  // word would be the same series twice.
  std::set<std::pair<std::string, std::string>> texts;
  const auto collect = [&texts](const char* word, const std::optional<StateWord>& w) {
    if (!w) return;
    for (const std::string& t : w->Texts) {
      if (!t.empty()) texts.insert({word, t});
    }
  };
  collect("status", s.Status);
  collect("fault", s.Fault);
  collect("warning", s.Warning);
  if (!texts.empty()) {
    m.family("torvenix_state_text", "gauge", "Тексты состояния, аварии и предупреждения ПЧ, которые показывает панель.");
    for (const auto& [word, text] : texts) m.sample("torvenix_state_text", {{"word", word}, {"text", text}}, 1);
  }
  if (s.Fault) {
    m.family("torvenix_fault_code", "gauge", "Код аварии ПЧ (0 — аварии нет).");
    m.sample("torvenix_fault_code", s.Fault->Value);
  }
  if (s.Warning) {
    m.family("torvenix_warning_code", "gauge", "Код предупреждения ПЧ (0 — предупреждения нет).");
    m.sample("torvenix_warning_code", s.Warning->Value);
  }
  if (!s.Monitor.empty()) {
    m.family("torvenix_monitor_value", "gauge", "Контролируемые величины ПЧ в единицах unit.");
    for (const MonitorValue& v : s.Monitor) {
      MetricLabels labels = {{"address", std::to_string(v.Address)}};
      if (!v.Code.empty()) labels.push_back({"code", v.Code});
      labels.push_back({"name", v.Name});
      labels.push_back({"unit", v.Unit});
      m.sample("torvenix_monitor_value", labels, v.value());
    }
  }
}

void linkSamples(MetricsText& m, const LinkStatsSnapshot& l) {
  m.family("torvenix_link_requests_total", "counter", "Транзакции Modbus с последнего подключения.");
  m.sample("torvenix_link_requests_total", static_cast<double>(l.Requests));
  m.family("torvenix_link_ok_total", "counter", "Транзакции Modbus, получившие ответ.");
  m.sample("torvenix_link_ok_total", static_cast<double>(l.Ok));
  m.family("torvenix_link_errors_total", "counter", "Неудачные транзакции Modbus по видам ошибок.");
  for (int k = 0; k < kLinkFaultKinds; ++k) {
    m.sample("torvenix_link_errors_total", {{"kind", linkFaultKey(static_cast<LinkFault>(k))}},
             static_cast<double>(l.Errors[k]));
  }
  m.family("torvenix_link_stale_dropped_total", "counter", "Сброшенные с линии байты, не относящиеся к запросу.");
  m.sample("torvenix_link_stale_dropped_total", static_cast<double>(l.StaleDropped));
  m.family("torvenix_link_reopens_total", "counter", "Повторные открытия порта.");
  m.sample("torvenix_link_reopens_total", static_cast<double>(l.Reopens));

  m.family("torvenix_link_rtt_seconds", "histogram", "Время от запроса до ответа ПЧ.");
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kRttBounds.size(); ++i) {
    cumulative += l.RttBuckets[i];
    m.sample("torvenix_link_rtt_seconds_bucket", {{"le", metricValue(kRttBounds[i])}},
             static_cast<double>(cumulative));
  }
  m.sample("torvenix_link_rtt_seconds_bucket", {{"le", "+Inf"}}, static_cast<double>(l.RttTotal));
  m.sample("torvenix_link_rtt_seconds_sum", l.RttSumSeconds);
  m.sample("torvenix_link_rtt_seconds_count", static_cast<double>(l.RttTotal));
}

void tableReadSamples(MetricsText& m, const TableReadState& t) {
  m.family("torvenix_table_read_duration_seconds", "gauge", "Длительность последнего чтения таблицы параметров.");
  m.sample("torvenix_table_read_duration_seconds", std::chrono::duration<double>(t.Duration).count());
  m.family("torvenix_table_read_registers", "gauge", "Регистры, прочитанные при последнем чтении таблицы.");
  m.sample("torvenix_table_read_registers", static_cast<double>(t.Reads));
  m.family("torvenix_table_read_errors", "gauge", "Ошибки чтения при последнем чтении таблицы.");
  m.sample("torvenix_table_read_errors", static_cast<double>(t.Errors));
  m.family("torvenix_table_read_complete", "gauge",
           "Последнее чтение таблицы прошло до конца (1) или остановлено по пределу ошибок (0).");
  m.sample("torvenix_table_read_complete", flag(t.Complete));
  m.family("torvenix_table_read_timestamp_seconds", "gauge", "Время окончания последнего чтения таблицы, Unix-время.");
  m.sample("torvenix_table_read_timestamp_seconds", unixSeconds(t.End));
}

}  // namespace

std::string renderMetrics(const MetricsInput& in) {
  MetricsText m;
  m.family("torvenix_build_info", "gauge", "Версия программы.");
  m.sample("torvenix_build_info", {{"version", in.Version}}, 1);
  m.family("torvenix_model_info", "gauge", "Выбранная модель ПЧ.");
  m.sample("torvenix_model_info", {{"model", in.State.Model}}, 1);
  m.family("torvenix_connected", "gauge", "Соединение с ПЧ открыто (1) или нет (0).");
  m.sample("torvenix_connected", flag(in.State.Connected));
  m.family("torvenix_emulation", "gauge", "Режим эмуляции ПЧ включён (1) или нет (0).");
  m.sample("torvenix_emulation", flag(in.State.Emulate));
  driveSamples(m, in.State);
  linkSamples(m, in.Link);
  if (in.TableRead) tableReadSamples(m, *in.TableRead);
  if (in.Mqtt) {
    m.family("torvenix_mqtt_connected", "gauge", "Соединение с брокером MQTT установлено (1) или нет (0).");
    m.sample("torvenix_mqtt_connected", flag(in.Mqtt->Connected));
  }
  return m.text();
}

std::string metricsText(Config& c) {
  MetricsInput in;
  in.Version = Version;
  in.State = driveState(c);
  in.Link = linkStats(c);
  std::shared_ptr<MqttBridge> bridge;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    if (c.LastRead_.Ended) in.TableRead = c.LastRead_;
    bridge = c.Bridge_;
  }
  if (bridge) in.Mqtt = bridge->status();
  return renderMetrics(in);
}
