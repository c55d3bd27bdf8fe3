/*
 * Checks a page template for {{...}} actions and later fills it in, putting the rendered manual in
 * place of each action. parsePageTemplate returns the text unchanged once every action is
 * .Content, so runPageTemplate can replace every action without reading what it says.
 */
#include "web/page_template.h"

#include <algorithm>

namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

// The action between the braces, without the white space around it, is the
// one that stands for the manual.
bool isContentAction(std::string_view body) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t first = body.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return false;
  return body.substr(first, body.find_last_not_of(kSpace) + 1 - first) == ".Content";
}

std::string lineOf(std::string_view text, std::size_t at) {
  // Lines count from one: an offset that comes after two newlines gives "3".
  return std::to_string(1 + std::count(text.begin(), text.begin() + at, '\n'));
}

}  // namespace

Result<std::string> parsePageTemplate(std::string_view text) {
  for (std::size_t open = text.find(kOpen); open != std::string_view::npos;) {
    const std::size_t close = text.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) {
      return Error("template: manual: unclosed action on line " + lineOf(text, open));
    }
    const std::size_t end = close + kClose.size();
    // The search for the next "{{" resumes after this "}}", so a "{{" between the braces is part
    // of the action's body and makes the action unsupported.
    if (!isContentAction(text.substr(open + kOpen.size(), close - open - kOpen.size()))) {
      return Error("template: manual: unsupported action " + std::string(text.substr(open, end - open)) +
                   " on line " + lineOf(text, open));
    }
    open = text.find(kOpen, end);
  }
  return std::string(text);
}

std::string runPageTemplate(const std::string& parsed, std::string_view content) {
  std::string page;
  page.reserve(parsed.size() + content.size());
  std::size_t done = 0;
  for (std::size_t open = parsed.find(kOpen); open != std::string::npos; open = parsed.find(kOpen, done)) {
    const std::size_t close = parsed.find(kClose, open + kOpen.size());
    if (close == std::string::npos) break;  // parsePageTemplate refuses this
    page.append(parsed, done, open - done);
    page += content;
    done = close + kClose.size();
  }
  // This is the text after the last action, or the whole template when it has none.
  page.append(parsed, done);
  return page;
}
