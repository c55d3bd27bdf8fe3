#include "tables/param_views.h"

#include <mutex>

#include "base/text.h"
#include "config/config.h"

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

std::string paramsGroupJSON(const std::vector<Param>& params) {
  // Written straight from the table into text, with no copies and no tree in
  // between: the panel asks for it after every read, and it is the largest
  // answer of the service.
  if (params.empty()) return "null";
  std::string text;
  text.reserve(160 * 1024);
  JsonOut o(&text);
  o.beginArray();
  for (std::size_t i = 0; i < params.size();) {
    // Runs are never merged: a description that comes back starts a new group.
    const std::string& group = params[i].Group;
    o.beginObject().key("regs").beginArray();
    for (; i < params.size() && params[i].Group == group; ++i) write(o, params[i]);
    o.endArray();
    if (!group.empty()) o.key("group").value(group);
    o.endObject();
  }
  o.endArray();
  return text;
}

Result<std::string> getParamsGroupJSON(Config& c) {
  std::lock_guard<std::mutex> lock(c.Mu);
  return paramsGroupJSON(c.Params);
}
