// The manual page template: an HTML page with one placeholder for the
// rendered manual.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

// Checks the template; fails with a parse error for a template it cannot use.
//
// Text between "{{" and "}}" is an action. The only action understood is
// {{.Content}} (white space inside the braces allowed), which may stand any
// number of times, or not at all. Any other action fails with
// "template: manual: unsupported action {{...}} on line N", a "{{" without
// its "}}" with "template: manual: unclosed action on line N". On success the
// result is the template, ready for runPageTemplate.
Result<std::string> parsePageTemplate(std::string_view text);

// The template with its placeholder replaced by `content`, unescaped.
// REQUIRES: `parsed` was returned by a successful parsePageTemplate.
std::string runPageTemplate(const std::string& parsed, std::string_view content);
