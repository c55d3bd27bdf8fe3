#include "web/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include <httplib.h>

#include "base/globals.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "drive/drive.h"
#include "drive/station.h"
#include "web/access.h"
#include "web/api.h"
#include "web/connections.h"
#include "web/roles.h"
#include "web/router.h"
#include "web/sign_in.h"
#include "web/tls.h"

namespace {

// Routes whose pages a browser may open from a link on another site.
bool navigable(const std::string& pattern) {
  return pattern == "/" || pattern == "/manual/" || pattern == "/manual/images/";
}

// Routes served from the file set: the only answers with byte ranges.
bool staticFiles(const std::string& pattern) { return pattern == "/" || pattern == "/manual/images/"; }

// Byte ranges are for files, and only as many bytes as the file holds:
// overlapping ranges must not multiply an answer.
bool keepRanges(const Request& req, const Response& res, const std::string& pattern) {
  // A handler that sets no status answers 200 (the engine fills it in later).
  if (!staticFiles(pattern) || (res.status != 200 && res.status != -1)) return false;
  const auto size = static_cast<long long>(res.body.size());
  long long total = 0;
  for (const auto& [first, last] : req.ranges) {
    if (first < 0) {
      total += std::min<long long>(last, size);
    } else if (last < 0) {
      total += std::max<long long>(size - first, 0);
    } else {
      total += std::max<long long>(std::min<long long>(last, size - 1) - first + 1, 0);
    }
  }
  return total <= size;
}

// Bodies are register-table files of a few kilobytes on one route and small
// JSON texts on the others.
constexpr std::size_t kFileBodyMax = 8 * 1024 * 1024;
constexpr std::size_t kJsonBodyMax = 64 * 1024;
// The largest refused body still read to its end so that the 413 arrives.
constexpr std::size_t kDrainedBodyMax = 64 * 1024 * 1024;

std::size_t bodyMax(const std::string& pattern) { return pattern == "/importp/" ? kFileBodyMax : kJsonBodyMax; }

// Runs after the headers are read and before the body is: puts an
// absolute-form target into its path form and refuses a body larger than
// its route takes without reading it.
httplib::Server::HandlerResponse beforeBody(const Router& router, Request& req, Response& res) {
  takeAbsoluteTarget(req);
  const std::size_t max = bodyMax(router.patternFor(req.path));
  if (req.has_header("Transfer-Encoding") || !req.has_header("Content-Length")) {
    limitUndeclaredBody(max);
    return httplib::Server::HandlerResponse::Unhandled;
  }
  const IntParse length = parseDecimal(req.get_header_value("Content-Length"), 64);
  // A body too large is read and dropped after the answer (within the body's
  // deadline): a socket closed with bytes unread is reset, and the client
  // would see a broken connection instead of 413. Lengths no client sends
  // honestly, and lengths that are no number, the engine refuses itself.
  if (length.Status != IntParse::kOk || length.Value <= static_cast<std::int64_t>(max) ||
      length.Value > static_cast<std::int64_t>(kDrainedBodyMax)) {
    return httplib::Server::HandlerResponse::Unhandled;
  }
  skipBodyAfterAnswer(static_cast<std::size_t>(length.Value));
  res.status = 413;
  return httplib::Server::HandlerResponse::Handled;
}

bool splitAddress(const std::string& address, std::string* host, int* port) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  *host = address.substr(0, colon);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  if (host->empty()) *host = "0.0.0.0";
  const IntParse p = parseDecimal(address.substr(colon + 1), 32);
  if (p.Status != IntParse::kOk || p.Value < 0 || p.Value > 65535) return false;
  *port = static_cast<int>(p.Value);
  return true;
}

// Binds a socket of our own first, to report why the address cannot be had.
Error probeListen(const std::string& address, const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    return Error("listen tcp " + address + ": lookup " + host + ": " + gai_strerror(rc));
  }
  int err = 0;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const bool ok = ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    err = ok ? 0 : errno;
    ::close(fd);
    if (ok) break;
  }
  freeaddrinfo(found);
  if (err != 0) return Error("listen tcp " + address + ": bind: " + errnoText(err));
  return Error();
}

// Serves the request when the role of the one who sent it may use the route;
// refuses it (403) before it reaches the drive otherwise.
void serveAs(Config& c, const Router& router, const SignedIn& who, const std::string& pattern, const Request& req,
             Response& res) {
  const Role need = roleNeeded(pattern, req, [&c, &req] {
    // The control registers of the drive the write goes to: "drive=NAME"
    // may name one of another model. A name not on the line reaches no
    // drive; the handler says so.
    std::shared_ptr<Drive> named;
    if (req.has_param("drive")) {
      Result<std::shared_ptr<Drive>> found = stationOf(c).find(req.get_param_value("drive"));
      if (found) named = *found;
    }
    std::lock_guard<std::mutex> lock(c.Mu);
    const DriveView view = viewOf(c, named.get());
    return ControlRegisters{view.CommandAddress, view.Freq.Address};
  });
  if (who.Can < need) {
    logPrint("веб-сервер: пользователю " + goQuote(who.User) + " (роль " + roleName(who.Can) + ") отказано в " +
             pattern + " с адреса " + req.remote_addr + ": нужна роль " + roleName(need));
    res.status = 403;
    res.set_content(std::string("недостаточно прав: нужна роль ") + roleName(need) + "\n", kPlainText);
    return;
  }
  const SignedInScope scope(who);
  router.serve(req, res);
}

}  // namespace

WebServer::WebServer(Config* c, const ConnectionLimits& limits, const BrakeLimits& brake)
    : cfg_(c), limits_(limits), brake_(brake) {}

WebServer::~WebServer() { stop(); }

Error WebServer::bind(const std::string& address, std::vector<ExtraRoute> extra) {
  std::string host;
  int port = 0;
  if (!splitAddress(address, &host, &port)) return Error("listen tcp " + address + ": missing port in address");
  if (port != 0) {
    if (Error err = probeListen(address, host, port)) return err;
  }

  // Shared by the handlers, which may outlast the server object.
  auto api = std::make_shared<API>();
  api->cfg = cfg_;
  auto gate = std::make_shared<SignInGate>(cfg_, brake_);
  api->signIn = gate;
  TlsConfig tls;
  bool accounts = false;
  {
    std::lock_guard<std::mutex> lock(cfg_->Mu);
    limits_.MaxConnections = cfg_->Web.MaxConnections >= 1 ? cfg_->Web.MaxConnections : kDefaultMaxConnections;
    tls = cfg_->Web.Tls;
    accounts = accountsOn(cfg_->Web);
  }
  TlsContext tlsContext;
  if (tls.on()) {
    std::string fingerprint;
    Result<TlsContext> made = tlsContextFor(tls, ConfigFilename, &fingerprint);
    if (!made) return made.error();
    tlsContext = *made;
    // To be compared with what the browser shows before trusting it.
    logPrint("веб-сервер: HTTPS, отпечаток сертификата SHA-256: " + fingerprint);
  }
  if (const std::string warning = exposureWarning(address, tls.on(), accounts); !warning.empty()) {
    logPrint("ВНИМАНИЕ: " + warning);
  }
  auto router = std::make_shared<Router>();
  const auto HandleFunc = [&](const char* pattern, void (API::*handler)(const Request&, Response&)) {
    router->add(pattern, [api, handler](const Request& req, Response& res) { ((*api).*handler)(req, res); });
  };
  for (const ExtraRoute& route : extra) {
    router->add(route.first, [serve = route.second](const Request& req, Response& res) { serve(&req, &res); });
  }
  HandleFunc("/mbconfig/", &API::GetModbusConfig);
  HandleFunc("/operations/", &API::GetOperations);
  HandleFunc("/settype/", &API::SetInverterType);
  HandleFunc("/status/", &API::Status);
  HandleFunc("/setmbconfig/", &API::SetModbusConfig);
  HandleFunc("/connect/", &API::Connect);
  HandleFunc("/disconnect/", &API::Disconnect);
  HandleFunc("/seteeprom/", &API::SetEeprom);
  HandleFunc("/readreg/", &API::ReadReg);
  HandleFunc("/readregs/", &API::ReadRegs);
  HandleFunc("/writereg/", &API::WriteReg);
  HandleFunc("/writeregs/", &API::WriteRegs);
  HandleFunc("/regshtml/", &API::GetRegsHTML);
  HandleFunc("/regscsv/", &API::GetRegsCSV);
  HandleFunc("/params/", &API::GetParamsJSON);
  HandleFunc("/importp/", &API::ImportParams);
  HandleFunc("/exportp/", &API::ExportRegs);
  HandleFunc("/log/", &API::GetLog);
  HandleFunc("/statusreg/", &API::GetStatusReg);
  HandleFunc("/errorsreg/", &API::GetErrorsReg);
  HandleFunc("/freqconf/", &API::GetFreqConf);
  HandleFunc("/warningsreg/", &API::GetWarningsReg);
  HandleFunc("/monitregs/", &API::GetMonitorRegs);
  HandleFunc("/linkstats/", &API::GetLinkStats);
  HandleFunc("/drives/", &API::GetDrives);
  HandleFunc("/setdrive/", &API::SetDrive);
  HandleFunc("/setdrives/", &API::SetDrives);
  HandleFunc("/doctor/", &API::Doctor);
  HandleFunc("/scan/", &API::Scan);
  HandleFunc("/audit/", &API::GetAudit);
  HandleFunc("/faults/", &API::ListHistory);
  HandleFunc("/fault/", &API::GetHistoryRecord);
  HandleFunc("/snapshot/", &API::TakeSnapshot);
  HandleFunc("/snapshots/", &API::ListSnapshots);
  HandleFunc("/compare/", &API::Compare);
  HandleFunc("/restoreplan/", &API::PlanRestore);
  HandleFunc("/restore/", &API::Restore);
  HandleFunc("/progress/", &API::GetProgress);
  HandleFunc("/cancel/", &API::Cancel);
  HandleFunc("/valuemarks/", &API::GetValueMarks);
  HandleFunc("/trace/", &API::TraceCapture);
  HandleFunc("/metrics", &API::GetMetrics);
  HandleFunc("/mqtt/", &API::GetMqtt);
  HandleFunc("/gateway/", &API::GetGateway);
  HandleFunc("/account/", &API::GetAccount);
  HandleFunc("/users/", &API::Users);
  HandleFunc("/manual/", &API::GetManual);
  HandleFunc("/manual/images/", &API::GetStatic);
  HandleFunc("/", &API::GetStatic);

  routes_ = router->patterns();

  const bool loopbackOnly = isLoopbackHost(address);
  Config* c = cfg_;
  const bool secure = tls.on();
  const httplib::Server::Handler dispatch = [router, gate, c, loopbackOnly, secure](const Request& req,
                                                                                  Response& res) {
    const std::string pattern = router->patternFor(req.path);
    // The request is the engine's own, not a constant: what it asks of the
    // engine after the handler is trimmed here.
    auto& engineRequest = const_cast<Request&>(req);
    if (allowRequest(req, res, navigable(pattern), loopbackOnly, secure)) {
      if (const std::optional<SignedIn> who = gate->check(req, res)) serveAs(*c, *router, *who, pattern, req, res);
    }
    if (!keepRanges(req, res, pattern)) engineRequest.ranges.clear();
    // The engine would otherwise compress every answer on the fly, brotli
    // first: 0.15 s for the parameter table and seconds for the chart
    // library on each load. Answers worth it come compressed from their
    // handler instead.
    engineRequest.headers.erase("Accept-Encoding");
  };
  server_ = std::make_unique<LimitedServer>(limits_);
  LimitedServer& s = *server_;
  if (tlsContext) s.useTls(tlsContext);
  s.set_pre_routing_handler([router](const Request& req, Response& res) {
    // The engine's own request, not a constant: its target is rewritten here.
    return beforeBody(*router, const_cast<Request&>(req), res);
  });
  // Keep-alive connections are let go only when idle too long (see
  // ConnectionLimits) or when room is wanted for another one.
  s.set_keep_alive_max_count(1'000'000);
  s.set_tcp_nodelay(true);  // headers and body go out in separate writes
  // SO_REUSEADDR and not the engine's SO_REUSEPORT: a restarted program
  // must bind past the closed connections of the last one, and a second
  // program must not share the port with a running one.
  s.set_socket_options([](socket_t fd) {
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // The engine reads a body whole before any handler or check runs.
  s.set_payload_max_length(kFileBodyMax);
  s.Get(".*", dispatch);
  s.Post(".*", dispatch);
  s.Put(".*", dispatch);
  s.Patch(".*", dispatch);
  s.Delete(".*", dispatch);
  s.Options(".*", dispatch);

  if (port == 0) {
    port_ = s.bind_to_any_port(host);
    if (port_ < 0) return Error("listen tcp " + address + ": bind failed");
  } else {
    if (!s.bind_to_port(host, port)) return Error("listen tcp " + address + ": bind failed");
    port_ = port;
  }
  s.lengthenListenQueue();
  return Error();
}

bool WebServer::serve() { return server_ != nullptr && server_->serve(); }

void WebServer::start() {
  thread_ = std::thread([this] { serve(); });
}

void WebServer::stop() {
  if (!thread_.joinable()) return;
  server_->shutDown();
  thread_.join();
}

void runWebServer(Config* c) {
  std::string address;
  {
    std::lock_guard<std::mutex> lock(c->Mu);
    address = c->Web.Address;
  }
  // The server ends with the process; it is never stopped.
  auto* server = new WebServer(c);
  if (Error err = server->bind(address)) logFatal(err);
  std::thread([server] {
    if (!server->serve()) logFatal("http: the web server stopped serving");
  }).detach();
}
