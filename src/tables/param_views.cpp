#include "tables/param_views.h"

#include <mutex>

#include "base/text.h"
#include "config/config.h"

Json toJson(const stGroupRegs& g) {
  Json j = Json::object();
  if (!g.Regs.empty()) j["regs"] = toJson(g.Regs);
  if (!g.Group.empty()) j["group"] = g.Group;
  return j;
}

std::string getParamsHTML(Config& c) {
  std::lock_guard<std::mutex> lock(c.Mu);
  std::string html = "<table border=1 style='border-collapse: collapse' cellpadding=3><tr><td>\n";
  html += joinStrings(c.HeadersParams, "</td><td>");
  html += "</td></tr>\n";
  for (const Param& p : c.Params) {
    html += "<tr><td>\n";
    html += joinStrings(splitString(p.String(), "<::>"), "</td><td>");
    html += "</td></tr>\n";
  }
  html += "</table>\n";
  return html;
}

Result<std::string> getParamsCSV(Config& c) {
  std::string file;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    if (c.TypeOpts) {
      const auto it = c.TypeOpts->find(c.Type);
      if (it != c.TypeOpts->end()) file = it->second;
    }
  }
  return c.readFile(file);
}

Result<std::string> getParamsGroupJSON(Config& c) {
  std::vector<stGroupRegs> groups;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    if (c.Params.empty()) return std::string("null");
    for (const Param& p : c.Params) {
      // Runs are never merged: a description that comes back starts a new group.
      if (groups.empty() || groups.back().Group != p.Group) groups.push_back({{}, p.Group});
      groups.back().Regs.push_back(p);
    }
  }
  return jsonEncode(toJson(groups));
}
