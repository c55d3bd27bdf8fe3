#include "web/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/text.h"

namespace {

// Typographic punctuation, raw HTML kept as written, and a strikethrough that
// needs two tildes, so that "~5 Гц" in running text stays as it is. Bytes that
// are not UTF-8 become U+FFFD in the parser, so the passes over the tree see
// valid text only; the passes over the source must cope with anything.
constexpr int kOptions = CMARK_OPT_SMART | CMARK_OPT_UNSAFE | CMARK_OPT_VALIDATE_UTF8 |
                         CMARK_OPT_STRIKETHROUGH_DOUBLE_TILDE;
constexpr const char* kExtensions[] = {"table", "strikethrough", "autolink"};
constexpr int kTabStop = 4;

// ---- Characters --------------------------------------------------------


bool isSpace(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// ASCII punctuation and the punctuation and symbol blocks that running text
// uses (Latin-1 signs, dashes, quotes, «», the ellipsis, arrows, maths). Erring
// towards punctuation is the safe side: a mark taken for a letter would stop
// emphasis written as «*слово*».
bool isPunctuation(char32_t c) {
  if (c < 0x80) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
  }
  return (c >= 0xA1 && c <= 0xBF) || c == 0xD7 || c == 0xF7 || (c >= 0x2010 && c <= 0x2BFF) ||
         (c >= 0x3001 && c <= 0x303F) || (c >= 0xFE10 && c <= 0xFE6F) || (c >= 0xFF01 && c <= 0xFF0F);
}

bool isWordChar(char32_t c) { return !isSpace(c) && !isPunctuation(c); }

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes of its UTF-8 sequence
};

// The code point that starts at s[i]; nullopt at the end of the text and for
// bytes that are not UTF-8.
std::optional<CodePoint> codePointAt(std::string_view s, std::size_t i) {
  char32_t cp;
  const std::size_t length = i < s.size() ? utf8Decode(s, i, &cp) : 0;
  if (length == 0) return std::nullopt;
  return CodePoint{cp, length};
}

// The code point that ends just before s[i]; nullopt at the start of the text
// and for bytes that are not UTF-8.
std::optional<CodePoint> codePointBefore(std::string_view s, std::size_t i) {
  if (i == 0) return std::nullopt;
  std::size_t k = i - 1;
  while (k > 0 && i - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  const std::optional<CodePoint> cp = codePointAt(s, k);
  if (!cp || cp->length != i - k) return std::nullopt;
  return cp;
}

void replaceAll(std::string* s, std::string_view from, std::string_view to) {
  for (std::size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size())) {
    s->replace(at, from.size(), to);
  }
}

std::string escapeAttribute(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// ---- Source passes, before parsing -------------------------------------

// CommonMark keeps a tab inside a code block as it is, and a browser shows
// it eight columns wide; the manual's code is meant at four, so every tab
// becomes the spaces up to the next stop. Columns count code points. Block
// structure comes out as CommonMark would read the tabs.
std::string expandTabs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int column = 0;
  for (char c : s) {
    if (c == '\t') {
      const int spaces = kTabStop - column % kTabStop;
      out.append(spaces, ' ');
      column += spaces;
      continue;
    }
    out.push_back(c);
    if (c == '\n' || c == '\r') {
      column = 0;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return out;
}

// True when the text holds the code point, as such or as a numeric character
// reference, which the parser would turn into it.
bool mentionsCodePoint(std::string_view s, char32_t cp) {
  std::string bytes;
  appendUtf8(&bytes, cp);
  if (s.find(bytes) != std::string_view::npos) return true;
  for (std::size_t at = s.find("&#"); at != std::string_view::npos; at = s.find("&#", at + 2)) {
    std::size_t i = at + 2;
    const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    std::uint64_t v = 0;
    std::size_t digits = 0;
    for (; i < s.size() && digits < 8; ++i, ++digits) {
      const char c = s[i];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (hex && c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        break;
      }
      v = v * (hex ? 16 : 10) + d;
    }
    if (digits > 0 && v == cp) return true;
  }
  return false;
}

// A private-use character that the text does not mention, to stand in for
// "*" during parsing; empty when the text mentions every candidate.
std::string pickPlaceholder(std::string_view s) {
  for (char32_t cp = 0xE000; cp < 0xE100; ++cp) {
    if (!mentionsCodePoint(s, cp)) {
      std::string bytes;
      appendUtf8(&bytes, cp);
      return bytes;
    }
  }
  return "";
}

// CommonMark lets "*" open and close emphasis inside a word (foo*bar*baz);
// the manual's text must not, as "_" already cannot. A run of asterisks with
// a letter or digit on both sides is handed to the parser as the placeholder,
// which is a letter to it and so can neither open nor close emphasis; the
// placeholder becomes "*" again everywhere once the tree is built, code and
// addresses included.
std::string protectInnerAsterisks(std::string_view s, const std::string& placeholder) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '*') {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && s[end] == '*') ++end;
    const std::optional<CodePoint> before = codePointBefore(s, i);
    const std::optional<CodePoint> after = codePointAt(s, end);
    const bool inner = before && after && isWordChar(before->value) && isWordChar(after->value);
    for (; i < end; ++i) out += inner ? placeholder : "*";
  }
  return out;
}

// ---- The tree ------------------------------------------------------------

// The document with the nodes that the passes took out of it. A taken-out
// block is freed only with the document: the parser leaves the text of inlines
// in their block's buffer, and those inlines now stand elsewhere.
class Tree {
 public:
  explicit Tree(cmark_node* doc) : doc_(doc) {}
  ~Tree() {
    for (cmark_node* n : detached_) cmark_node_free(n);
    cmark_node_free(doc_);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  cmark_node* root() const { return doc_; }
  void detach(cmark_node* n) {
    cmark_node_unlink(n);
    detached_.push_back(n);
  }

 private:
  cmark_node* doc_;
  std::vector<cmark_node*> detached_;
};

cmark_node_type typeOf(cmark_node* n) { return cmark_node_get_type(n); }

std::string literalOf(cmark_node* n) {
  const char* s = cmark_node_get_literal(n);
  return s ? s : "";
}

// Every node of the type, in document order. Collected first, because the
// passes change the tree and an iterator must not see that.
std::vector<cmark_node*> nodesOfType(cmark_node* root, cmark_node_type type) {
  std::vector<cmark_node*> nodes;
  cmark_iter* it = cmark_iter_new(root);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    if (ev == CMARK_EVENT_ENTER && typeOf(n) == type) nodes.push_back(n);
  }
  cmark_iter_free(it);
  return nodes;
}

cmark_node* newNode(cmark_node_type type, const std::string& literal) {
  cmark_node* n = cmark_node_new(type);
  cmark_node_set_literal(n, literal.c_str());
  return n;
}

// A block that renders as open, the inlines [first, end) moved from their
// parent, and close, with no line breaks inside.
cmark_node* elementOf(const std::string& open, const std::string& close, cmark_node* first, cmark_node* end) {
  cmark_node* element = cmark_node_new(CMARK_NODE_CUSTOM_INLINE);
  cmark_node_set_on_enter(element, open.c_str());
  cmark_node_set_on_exit(element, close.c_str());
  for (cmark_node* n = first; n && n != end;) {
    cmark_node* next = cmark_node_next(n);
    cmark_node_unlink(n);
    cmark_node_append_child(element, n);
    n = next;
  }
  cmark_node* block = cmark_node_new(CMARK_NODE_CUSTOM_BLOCK);
  cmark_node_append_child(block, element);
  return block;
}

void restorePlaceholder(cmark_node* root, const std::string& placeholder) {
  const auto fix = [&](const char* value, auto set, cmark_node* n) {
    if (!value) return;
    std::string s = value;
    if (s.find(placeholder) == std::string::npos) return;
    replaceAll(&s, placeholder, "*");
    set(n, s.c_str());
  };
  cmark_iter* it = cmark_iter_new(root);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* n = cmark_iter_get_node(it);
    switch (typeOf(n)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
      case CMARK_NODE_HTML_INLINE:
      case CMARK_NODE_HTML_BLOCK:
        fix(cmark_node_get_literal(n), cmark_node_set_literal, n);
        break;
      case CMARK_NODE_CODE_BLOCK:
        fix(cmark_node_get_literal(n), cmark_node_set_literal, n);
        fix(cmark_node_get_fence_info(n), cmark_node_set_fence_info, n);
        break;
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE:
        fix(cmark_node_get_url(n), cmark_node_set_url, n);
        fix(cmark_node_get_title(n), cmark_node_set_title, n);
        break;
      default:
        break;
    }
  }
  cmark_iter_free(it);
}

// ---- Heading identifiers -------------------------------------------------

// Takes a final "{#id}" off the text and returns the id; nullopt when the text
// does not end in one. The id holds no white space and no braces.
std::optional<std::string> takeHeadingId(std::string* text) {
  std::size_t end = text->size();
  while (end > 0 && (*text)[end - 1] == ' ') --end;
  if (end == 0 || (*text)[end - 1] != '}') return std::nullopt;
  const std::size_t open = text->rfind("{#", end - 1);
  if (open == std::string::npos) return std::nullopt;
  std::string id = text->substr(open + 2, end - 1 - (open + 2));
  if (id.empty() || id.find_first_of(" \t\n\r\f\v{}") != std::string::npos) return std::nullopt;
  std::size_t keep = open;
  while (keep > 0 && (*text)[keep - 1] == ' ') --keep;
  text->resize(keep);
  return id;
}

void applyHeadingIds(Tree* tree) {
  for (cmark_node* heading : nodesOfType(tree->root(), CMARK_NODE_HEADING)) {
    cmark_node* last = cmark_node_last_child(heading);
    if (!last || typeOf(last) != CMARK_NODE_TEXT) continue;
    std::string text = literalOf(last);
    const std::optional<std::string> id = takeHeadingId(&text);
    if (!id) continue;
    cmark_node_set_literal(last, text.c_str());
    const std::string tag = "h" + std::to_string(cmark_node_get_heading_level(heading));
    cmark_node* element = elementOf("<" + tag + " id=\"" + escapeAttribute(*id) + "\">", "</" + tag + ">",
                                    cmark_node_first_child(heading), nullptr);
    cmark_node_insert_before(heading, element);
    tree->detach(heading);
  }
}

// ---- Definition lists ----------------------------------------------------

struct Line {
  cmark_node* first;  // first inline of the line
  cmark_node* end;    // the line break after it, or null on the last line
  bool definition;    // begins with ": "
};

std::vector<Line> linesOf(cmark_node* paragraph) {
  const auto isBreak = [](cmark_node* n) {
    return typeOf(n) == CMARK_NODE_SOFTBREAK || typeOf(n) == CMARK_NODE_LINEBREAK;
  };
  std::vector<Line> lines;
  for (cmark_node* first = cmark_node_first_child(paragraph); first;) {
    cmark_node* end = first;
    while (end && !isBreak(end)) end = cmark_node_next(end);
    if (end != first) {
      const bool definition = typeOf(first) == CMARK_NODE_TEXT && literalOf(first).starts_with(": ");
      lines.push_back({first, end, definition});
    }
    first = end ? cmark_node_next(end) : nullptr;
  }
  return lines;
}

// A term line first, then every term line followed by a definition line.
bool isDefinitionList(const std::vector<Line>& lines) {
  if (lines.size() < 2 || lines.front().definition) return false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].definition && (i + 1 == lines.size() || !lines[i + 1].definition)) return false;
  }
  return true;
}

void applyDefinitionLists(Tree* tree) {
  std::vector<cmark_node*> built;  // lists made so far, for joining a paragraph to the list before it
  for (cmark_node* paragraph : nodesOfType(tree->root(), CMARK_NODE_PARAGRAPH)) {
    const std::vector<Line> lines = linesOf(paragraph);
    if (!isDefinitionList(lines)) continue;
    cmark_node* list = cmark_node_previous(paragraph);
    if (!list || std::find(built.begin(), built.end(), list) == built.end()) {
      list = cmark_node_new(CMARK_NODE_CUSTOM_BLOCK);
      cmark_node_set_on_enter(list, "<dl>");
      cmark_node_set_on_exit(list, "</dl>");
      cmark_node_insert_before(paragraph, list);
      built.push_back(list);
    }
    for (const Line& line : lines) {
      if (line.definition) {
        std::string text = literalOf(line.first);
        const std::size_t start = text.find_first_not_of(' ', 1);
        cmark_node_set_literal(line.first, start == std::string::npos ? "" : text.c_str() + start);
      }
      const char* tag = line.definition ? "dd" : "dt";
      cmark_node_append_child(
          list, elementOf("<" + std::string(tag) + ">", "</" + std::string(tag) + ">", line.first, line.end));
    }
    tree->detach(paragraph);
  }
}

// ---- Signs and fractions in running text ---------------------------------

// The text of a bare URL made into a link is the address itself; it is left
// as written.
bool isLinkedAddress(cmark_node* text) {
  cmark_node* parent = cmark_node_parent(text);
  if (!parent || typeOf(parent) != CMARK_NODE_LINK) return false;
  const std::string url = cmark_node_get_url(parent) ? cmark_node_get_url(parent) : "";
  const std::string shown = literalOf(text);
  return url == shown || url == "http://" + shown || url == "mailto:" + shown;
}

void replaceSigns(std::string* s) {
  struct Sign {
    std::string_view name;  // lower case, between the parentheses
    const char* text;
  };
  static constexpr Sign kSigns[] = {{"c", "©"}, {"r", "®"}, {"tm", "™"}};
  std::string out;
  for (std::size_t i = 0; i < s->size();) {
    bool replaced = false;
    if ((*s)[i] == '(') {
      for (const Sign& sign : kSigns) {
        const std::size_t n = sign.name.size();
        if (i + n + 1 >= s->size() || (*s)[i + n + 1] != ')') continue;
        if (toLowerAscii(s->substr(i + 1, n)) != sign.name) continue;
        out += sign.text;
        i += n + 2;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back((*s)[i++]);
  }
  *s = std::move(out);
}

struct Fraction {
  std::size_t begin, end;  // the digits, slash and digits in the text
  std::string numerator, denominator;
};

// Fractions standing as words of their own: the text between white space,
// without the punctuation around it, is digits, "/" and digits.
std::vector<Fraction> findFractions(std::string_view s) {
  const auto space = [](std::optional<CodePoint> cp) { return cp && isSpace(cp->value); };
  const auto edge = [](std::optional<CodePoint> cp) { return cp && cp->value != '/' && isPunctuation(cp->value); };
  // Bytes that are not UTF-8 cannot be in the text here; step one anyway.
  const auto step = [](std::optional<CodePoint> cp) { return cp ? cp->length : 1; };
  const auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  std::vector<Fraction> found;
  for (std::size_t i = 0; i < s.size();) {
    while (i < s.size() && space(codePointAt(s, i))) i += step(codePointAt(s, i));
    std::size_t end = i;
    while (end < s.size() && !space(codePointAt(s, end))) end += step(codePointAt(s, end));
    std::size_t b = i, e = end;
    while (b < e && edge(codePointAt(s, b))) b += codePointAt(s, b)->length;
    while (e > b && edge(codePointBefore(s, e))) e -= codePointBefore(s, e)->length;
    const std::string_view core = s.substr(b, e - b);
    const std::size_t slash = core.find('/');
    if (slash != std::string_view::npos && digits(core.substr(0, slash)) && digits(core.substr(slash + 1))) {
      found.push_back({b, e, std::string(core.substr(0, slash)), std::string(core.substr(slash + 1))});
    }
    i = end;
  }
  return found;
}

void setFractions(cmark_node* text) {
  const std::string s = literalOf(text);
  const std::vector<Fraction> fractions = findFractions(s);
  if (fractions.empty()) return;
  cmark_node_set_literal(text, s.substr(0, fractions.front().begin).c_str());
  cmark_node* at = text;
  for (std::size_t k = 0; k < fractions.size(); ++k) {
    const Fraction& f = fractions[k];
    cmark_node* html = newNode(CMARK_NODE_HTML_INLINE,
                               "<sup>" + f.numerator + "</sup>&frasl;<sub>" + f.denominator + "</sub>");
    cmark_node_insert_after(at, html);
    at = html;
    const std::size_t next = k + 1 < fractions.size() ? fractions[k + 1].begin : s.size();
    if (next > f.end) {
      cmark_node* rest = newNode(CMARK_NODE_TEXT, s.substr(f.end, next - f.end));
      cmark_node_insert_after(at, rest);
      at = rest;
    }
  }
}

void typesetText(Tree* tree) {
  for (cmark_node* text : nodesOfType(tree->root(), CMARK_NODE_TEXT)) {
    if (isLinkedAddress(text)) continue;
    std::string s = literalOf(text);
    if (s.find('(') != std::string::npos) {
      const std::string before = s;
      replaceSigns(&s);
      if (s != before) cmark_node_set_literal(text, s.c_str());
    }
    if (s.find('/') != std::string::npos) setFractions(text);
  }
}

// The table, strikethrough and autolink extensions are registered in a
// process-wide list that is not safe to fill from two threads; manual pages
// are rendered on the server's threads.
void registerExtensions() {
  static const bool registered = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return true;
  }();
  (void)registered;
}

}  // namespace

std::string renderMarkdown(std::string_view markdown) {
  registerExtensions();
  std::string source = expandTabs(markdown);
  std::string placeholder;
  if (source.find('*') != std::string::npos) {
    placeholder = pickPlaceholder(source);
    if (!placeholder.empty()) source = protectInnerAsterisks(source, placeholder);
  }

  cmark_parser* parser = cmark_parser_new(kOptions);
  for (const char* name : kExtensions) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser, ext);
    }
  }
  cmark_parser_feed(parser, source.data(), source.size());
  std::string html;
  {
    Tree tree(cmark_parser_finish(parser));
    if (!placeholder.empty()) restorePlaceholder(tree.root(), placeholder);
    // The passes look for their patterns in whole runs of text. The parser
    // joins neighbouring text as it finishes, but does not promise to.
    cmark_consolidate_text_nodes(tree.root());
    applyHeadingIds(&tree);
    applyDefinitionLists(&tree);
    typesetText(&tree);

    char* rendered = cmark_render_html(tree.root(), kOptions, cmark_parser_get_syntax_extensions(parser));
    html = rendered;
    cmark_get_default_mem_allocator()->free(rendered);
  }
  cmark_parser_free(parser);
  return html;
}
