// Who is signed in, and the accounts of the panel.
#include <mutex>

#include "base/globals.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "web/access.h"
#include "web/api.h"
#include "web/roles.h"
#include "web/sign_in.h"

void API::GetAccount(const Request&, Response& res) {
  const SignedIn& who = signedIn();
  std::string address;
  bool tls = false, accounts = false;
  {
    std::lock_guard<std::mutex> lock(cfg->Mu);
    address = cfg->Web.Address;
    tls = cfg->Web.Tls.on();
    accounts = accountsOn(cfg->Web);
  }
  std::string text;
  JsonOut o(&text);
  o.beginObject();
  o.key("name").value(who.User);
  o.key("role").value(roleName(who.Can));
  // What the panel needs to tell which of its controls the role may use.
  o.key("routes").beginObject();
  for (const RouteRole& r : routeRoles()) o.key(r.Pattern).value(roleName(r.Need));
  o.endObject();
  o.key("control").value(roleName(kControlWriteRole));
  o.key("trace").value(roleName(kTraceRole));
  o.key("warning").value(exposureWarning(address, tls, accounts));
  o.endObject();
  answerAs(res, text, kJavascript);
}

void API::Users(const Request& req, Response& res) {
  if (req.method != "POST") {
    std::string text;
    JsonOut o(&text);
    o.beginArray();
    std::lock_guard<std::mutex> lock(cfg->Mu);
    if (!cfg->Web.User.empty()) {
      o.beginObject().key("name").value(cfg->Web.User).key("role").value("admin").endObject();
    }
    // Names and roles only: neither a hash nor a password leaves the box.
    for (const WebAccount& a : cfg->Web.Users) o.beginObject().key("name").value(a.Name).key("role").value(a.Role).endObject();
    o.endArray();
    return answerAs(res, text, kJavascript);
  }

  Result<Json> body = jsonParseFirst(req.body);
  AccountChange change;
  if (Error err = body ? layObject(*body, "account",
                                   {field("name", change.Name), field("role", change.Role),
                                    field("password", change.Password), field("remove", change.Remove)})
                       : body.error()) {
    return answerText(res, err.text());
  }
  WebConfig web;
  {
    std::lock_guard<std::mutex> lock(cfg->Mu);
    web = cfg->Web;
  }
  const std::vector<WebAccount> before = web.Users;
  // The hash takes a while: made without the record's lock.
  Result<std::string> done = applyAccountChange(web, change);
  // From the panel, the last admin stays: without one, only the console
  // could manage the accounts again.
  if (done && !hasAdmin(web)) done = Error("без учётной записи с ролью admin панель не сможет управлять учётными записями");
  if (done) {
    std::lock_guard<std::mutex> lock(cfg->Mu);
    if (cfg->Web.Users == before) {
      cfg->Web.Users = std::move(web.Users);
      cfg->AccountsChangedHere_ = true;
    } else {
      done = Error("учётные записи только что изменены в другом запросе; повторите");
    }
  }
  if (!done) return answerText(res, done.error().text());
  if (signIn) signIn->reload();
  if (Error err = saveConfig(cfg, ConfigFilename)) {
    logPrint(err);
    return answerText(res, err.text());
  }
  logPrint("веб-сервер: " + *done + " (пользователь " + goQuote(signedIn().User) + ", адрес " + req.remote_addr + ")");
  answerText(res, "ok");
}
