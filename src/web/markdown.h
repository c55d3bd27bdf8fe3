// Markdown to HTML for the user manual page.
#pragma once

#include <string>
#include <string_view>

// Renders a Markdown text as an HTML fragment (no page head of its own).
//
// CommonMark with pipe tables, "~~" strikethrough and bare URLs as links;
// raw HTML and entities pass through; tabs count to four columns and are
// expanded to spaces; empty elements are written <br />, <hr />, <img ... />.
// In running text (never in code spans or code blocks):
//   - straight quotes become typographic quotes, "--" an en dash, "---" an em
//     dash, "..." an ellipsis, and (c), (r), (tm) in any case ©, ® and ™;
//   - a fraction standing as a word of its own, such as 1/2 in "(1/2)", is set
//     as <sup>1</sup>&frasl;<sub>2</sub>; a date such as 1/23/2005 is not;
//   - "_" and "*" inside a word do not start or end emphasis;
//   - a heading ending in {#some-id} gets the id "some-id" and loses the marker;
//   - a paragraph made of term lines, each followed by one or more lines that
//     begin with ": ", becomes a definition list (<dl>, <dt>, <dd>).
// Any input renders, whatever its size, nesting or encoding: bytes that are
// not UTF-8 come out as U+FFFD. Safe to call from several threads at once.
std::string renderMarkdown(std::string_view markdown);
