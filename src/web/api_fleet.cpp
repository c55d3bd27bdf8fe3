// What a fleet's engines read: the Prometheus metrics, the state of the
// MQTT link and of the Modbus TCP gateway.
#include <mutex>

#include "config/config.h"
#include "fleet/metrics.h"
#include "fleet/metrics_text.h"
#include "fleet/mqtt_bridge.h"
#include "gateway/gateway.h"
#include "web/api.h"
#include "web/sign_in.h"

namespace {

// The gateway of this run, or none.
std::shared_ptr<ModbusGateway> gatewayOf(Config& c) {
  std::lock_guard<std::mutex> lock(c.Mu);
  return c.Gateway_;
}

// The gateway's series, while one runs: its requests, its exceptions by
// code and its clients.
void gatewayMetrics(const GatewayStatus& s, MetricsText& out) {
  out.family("torvenix_gateway_requests_total", "counter", "Запросы клиентов шлюза Modbus TCP, на которые дан ответ.");
  out.sample("torvenix_gateway_requests_total", static_cast<double>(s.Requests));
  out.family("torvenix_gateway_exceptions_total", "counter",
             "Ответы шлюза Modbus TCP с исключением, по коду исключения.");
  for (const auto& [code, n] : s.Exceptions) {
    out.sample("torvenix_gateway_exceptions_total", {{"code", std::to_string(code)}}, static_cast<double>(n));
  }
  out.family("torvenix_gateway_clients", "gauge", "Клиенты, подключённые к шлюзу Modbus TCP.");
  out.sample("torvenix_gateway_clients", static_cast<double>(s.Clients.size()));
}

}  // namespace

void API::GetMetrics(const Request&, Response& res) {
  MetricsText web;
  web.family("torvenix_web_signin_failures_total", "counter", "Неудачные попытки входа в веб-панель.");
  web.sample("torvenix_web_signin_failures_total", static_cast<double>(signIn ? signIn->failures() : 0));
  if (const std::shared_ptr<ModbusGateway> gateway = gatewayOf(*cfg)) gatewayMetrics(gateway->status(), web);
  answerAs(res, metricsText(*cfg) + web.text(), kMetricsContentType);
}

void API::GetGateway(const Request&, Response& res) {
  const std::shared_ptr<ModbusGateway> gateway = gatewayOf(*cfg);
  // No address configured: a gateway that is off.
  const GatewayStatus status = gateway ? gateway->status() : GatewayStatus{};
  answerAs(res, jsonEncode(gatewayStatusJson(status)), kJavascript);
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
