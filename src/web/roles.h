// Who may use which route: the role each route needs, by what the route does
// and not by its method (several routes that write answer GET as well).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "config/accounts.h"
#include "web/api.h"

struct RouteRole {
  std::string_view Pattern;  // as the router has it
  Role Need;
};

// The table, one entry per route, the routes of a drive line among them.
std::span<const RouteRole> routeRoles();

// The role a route needs by the table; admin for a route the table does not
// name, so that a route added without an entry is closed, not open.
Role roleOf(std::string_view pattern);

// The registers an operator may write: the model's command register (start,
// stop, reset) and its frequency set-point.
struct ControlRegisters {
  std::uint16_t Command = 0;
  std::uint16_t SetPoint = 0;
};

// The role this request needs: the route's, except that a "/writereg/" to
// one of the control registers (asked of `control` only then) is the
// operator's, and a POST to "/trace/" is kTraceRole. A body that names no register is the engineer's like any
// other write.
Role roleNeeded(std::string_view pattern, const Request& req, const std::function<ControlRegisters()>& control);

// The role that starts a trace (POST "/trace/") and cancels one
// ("/cancel/"); reading it is the viewer's.
inline constexpr Role kTraceRole = Role::kEngineer;

// The role of "/writereg/" to a control register.
inline constexpr Role kControlWriteRole = Role::kOperator;
