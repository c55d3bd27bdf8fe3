// Requests per second of the panel's busiest routes under 50 keep-alive
// connections, over those of a bare route on the same server, and the peak
// resident memory while serving. Emulation mode, the largest catalogue table,
// requests with a browser's Accept-Encoding.
//
//   torvenix-bench-web   (needs wrk on the PATH)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <httplib.h>

#include "base/log.h"
#include "drive/model_select.h"
#include "config/config.h"
#include "web/server.h"

namespace {

constexpr const char* kModel = "V520";  // 368 parameters

double requestsPerSecond(int port, const std::string& path) {
  // The headers a browser sends with the panel's requests.
  const std::string cmd = "wrk -t2 -c50 -d5s -H 'Accept-Encoding: gzip, deflate, br' http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    std::fprintf(stderr, "wrk gave no figure for %s:\n%s", path.c_str(), out.c_str());
    return 0;
  }
  return std::stod(m[1]);
}

long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main() {
  int quiet = ::open("/dev/null", O_WRONLY);
  logAttach(quiet, false);
  Config c;
  setDefaultConfig(&c);
  layConfig(c, *jsonParse(*dataSet.read("config.json")));
  setInverterType(c, kModel);
  c.Emulate = true;

  WebServer server(&c);
  const WebServer::ExtraRoute bare{"/bare/", [](const void*, void* res) {
                                     static_cast<httplib::Response*>(res)->set_content("ok", "text/plain");
                                   }};
  if (Error err = server.bind("127.0.0.1:0", {bare})) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  server.start();
  const long idle = peakResidentKiB();

  const double base = requestsPerSecond(server.port(), "/bare/");
  const double status = requestsPerSecond(server.port(), "/status/");
  const double params = requestsPerSecond(server.port(), "/params/");
  const long peak = peakResidentKiB();
  server.stop();

  std::printf("web service under 50 keep-alive connections (wrk, 5 s each), %s in emulation\n", kModel);
  std::printf("%-10s %12s %10s %8s\n", "route", "requests/s", "/bare", "target");
  std::printf("%-10s %12.0f %10s %8s\n", "/bare/", base, "1.000", "");
  std::printf("%-10s %12.0f %10.3f %8s\n", "/status/", status, base > 0 ? status / base : 0, ">=0.8");
  std::printf("%-10s %12.0f %10.3f %8s\n", "/params/", params, base > 0 ? params / base : 0, ">=0.5");
  std::printf("peak resident memory: %.1f MB (idle %.1f MB), target < 32 MB\n", peak / 1024.0, idle / 1024.0);
  return 0;
}
