// Who may use the web service: Basic authentication when a user is set, and
// the checks that keep other web sites and DNS-rebinding pages from driving
// the inverter through the operator's browser.
#pragma once

#include <string>

#include "web/api.h"
#include "web/router.h"

struct Config;

// Runs the handler only for the configured user name and password; answers
// 401 otherwise. Both are compared in constant time.
Handler basicAuth(Config* c, Handler handler);

// The user name and password of a Basic "Authorization" header; empty when
// the header is missing, of another scheme or undecodable.
void basicCredentials(const Request& req, std::string* user, std::string* pass);

// Refuses (403) a request that a page of another site made the browser send,
// except plain navigation to pages and files (`navigable`), and, while the
// server listens on a loopback address, a request for any other host name.
// "Sec-Fetch-Site" decides when present ("same-origin" and "none" are this
// site, in any letter case), otherwise "Origin", which must be "http://" and
// the Host field. A request with two Host, Sec-Fetch-Site or Origin fields
// is refused. True when the request may go on.
bool allowRequest(const Request& req, Response& res, bool navigable, bool loopbackOnly);

// True when the host part of a listen address or Host header is a loopback
// name or address (names in any letter case).
bool isLoopbackHost(const std::string& hostAndPort);

// An absolute-form request target ("GET http://host:port/status/"), which a
// server must take as well as a path: the path becomes the request's path
// and the authority its Host field. Other targets are left alone.
void takeAbsoluteTarget(Request& req);
