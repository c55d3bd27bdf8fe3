// What a fleet's engines read: the Prometheus metrics and the state of the
// MQTT link.
#include <mutex>

#include "config/config.h"
#include "fleet/metrics.h"
#include "fleet/metrics_text.h"
#include "fleet/mqtt_bridge.h"
#include "web/api.h"
#include "web/sign_in.h"

void API::GetMetrics(const Request&, Response& res) {
  MetricsText web;
  web.family("torvenix_web_signin_failures_total", "counter", "Неудачные попытки входа в веб-панель.");
  web.sample("torvenix_web_signin_failures_total", static_cast<double>(signIn ? signIn->failures() : 0));
  answerAs(res, metricsText(*cfg) + web.text(), kMetricsContentType);
}

void API::GetMqtt(const Request&, Response& res) {
  std::shared_ptr<MqttBridge> bridge;
  {
    std::lock_guard<std::mutex> lock(cfg->Mu);
    bridge = cfg->Bridge_;
  }
  // No broker configured: a link that is off.
  const MqttStatus status = bridge ? bridge->status() : MqttStatus{};
  answerAs(res, jsonEncode(mqttStatusJson(status)), kJavascript);
}
