/*
 * Builds the "/gateway/" JSON from a status snapshot field by field; each client becomes an object
 * whose connection time is written as RFC 3339 local text.
 */
#include "gateway/gateway_status.h"

#include "base/time_text.h"

Json gatewayStatusJson(const GatewayStatus& s) {
  Json j = Json::object();
  j["enabled"] = s.Enabled;
  j["listen"] = s.Listen;
  j["writes"] = s.Writes;
  j["error"] = s.Error.empty() ? Json(nullptr) : Json(s.Error);
  Json clients = Json::array();
  for (const GatewayClientStatus& c : s.Clients) {
    clients.push_back({{"address", c.Address},
                       {"connected_since", rfc3339Local(c.Since)},
                       {"requests", c.Requests},
                       {"exceptions", c.Exceptions}});
  }
  j["clients"] = std::move(clients);
  j["requests"] = s.Requests;
  Json exceptions = Json::object();
  // JSON object keys must be strings, so exception code 2 is counted under the key "2".
  for (const auto& [code, n] : s.Exceptions) exceptions[std::to_string(code)] = n;
  j["exceptions"] = std::move(exceptions);
  return j;
}
