// Who may use the web service: the Basic credentials a request carries, and
// the checks that keep other web sites and DNS-rebinding pages from driving
// the inverter through the operator's browser.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "web/api.h"
#include "web/router.h"

// The name and password of a Basic "Authorization" field.
struct BasicCredentials {
  std::string User;
  std::string Pass;
};

// The longest "Authorization" field read: a name of 32 characters and any
// password a person types fit many times over.
inline constexpr std::size_t kAuthorizationMax = 4096;

// The credentials of an "Authorization" field: the scheme "Basic" (in any
// letter case), then base64 of NAME:PASSWORD. None for a field that is
// longer than kAuthorizationMax, of another scheme, not base64, without the
// colon, or whose name checkAccountName refuses (another encoding than
// UTF-8, control characters).
std::optional<BasicCredentials> parseBasicAuthorization(std::string_view field);

// Equal in time that depends on neither where the texts differ nor their
// lengths.
bool sameSecret(const std::string& a, const std::string& b);

// Refuses (403) a request that a page of another site made the browser send,
// except plain navigation to pages and files (`navigable`), and, while the
// server listens on a loopback address, a request for any other host name.
// "Sec-Fetch-Site" decides when present ("same-origin" and "none" are this
// site, in any letter case), otherwise "Origin", which must be "http://" and
// the Host field (`secure`: "https://"). A request with two Host, Sec-Fetch-Site or Origin fields
// is refused. True when the request may go on.
bool allowRequest(const Request& req, Response& res, bool navigable, bool loopbackOnly, bool secure = false);

// True when the host part of a listen address or Host header is a loopback
// name or address (names in any letter case).
bool isLoopbackHost(const std::string& hostAndPort);

// What the log says at every start and the panel shows in a bar when the
// panel listens on `address` beyond loopback without HTTPS or without
// accounts; empty otherwise.
std::string exposureWarning(const std::string& address, bool tls, bool accounts);

// An absolute-form request target ("GET http://host:port/status/"), which a
// server must take as well as a path: the path becomes the request's path
// and the authority its Host field. Other targets are left alone.
void takeAbsoluteTarget(Request& req);
