/*
 * Checks renderMarkdown against short Markdown texts, each case listing HTML fragments that must
 * appear and fragments that must not, so a case pins only what it is about and not the whole
 * output. The table-driven tests cover tables, fences, autolinks, strikethrough, typography,
 * emphasis inside words, heading identifiers and definition lists. Then it feeds broken bytes,
 * very deep nesting and random marker soup, and last renders the bundled manual read from webSet.
 */
#include "web/markdown.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/file_set.h"

namespace {

// A Markdown text, fragments its HTML must hold and fragments it must not.
struct Case {
  std::string in;
  std::vector<std::string> want;
  // Defaults to empty, so most cases are written with just the input and the wanted fragments.
  std::vector<std::string> unwanted = {};
};

// Matches by substring, so a fragment passes wherever it lands in the HTML; a failure prints the
// input, the fragment and the whole HTML.
void expectRendering(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::string html = renderMarkdown(c.in);
    for (const std::string& w : c.want) {
      EXPECT_NE(html.find(w), std::string::npos) << "input: " << c.in << "\nwant: " << w << "\nhtml: " << html;
    }
    for (const std::string& u : c.unwanted) {
      EXPECT_EQ(html.find(u), std::string::npos) << "input: " << c.in << "\nunwanted: " << u << "\nhtml: " << html;
    }
  }
}

}  // namespace

TEST(MarkdownTest, RendererSettings) {
  // Double tildes strike but single ones stay text, and "#5" is no heading without a space. In the
  // tab case, "яя" is two characters but four bytes, so its tab pads two spaces to column four, as
  // "a" gets three.
  expectRendering({
      {"| a | b |\n|---|:-:|\n| 1 | 2 |", {"<table>", "<th>a</th>", "<td>1</td>", "<td align=\"center\">2</td>"}},
      {"```sh\nx <- 1\n```", {"<pre><code class=\"language-sh\">x &lt;- 1\n</code></pre>"}},
      {"see http://example.com/a?b=1 now",
       {"<a href=\"http://example.com/a?b=1\">http://example.com/a?b=1</a> now"}},
      {"www.example.com", {"<a href=\"http://www.example.com\">www.example.com</a>"}},
      {"~~gone~~ ~5 Гц~", {"<del>gone</del> ~5 Гц~"}},
      {"#5 is no heading\n\n# Heading", {"<p>#5 is no heading</p>", "<h1>Heading</h1>"}},
      {"line\\\nnext", {"line<br />\nnext"}},
      {"line  \nnext", {"line<br />\nnext"}},
      {"a\n\n---\n\n![alt](images/x.png)", {"<hr />", "<img src=\"images/x.png\" alt=\"alt\" />"}},
      {"<b>raw</b> and <span class=\"k\">span</span>", {"<b>raw</b> and <span class=\"k\">span</span>"}},
      {"<div class=\"note\">\n\n*x*\n\n</div>", {"<div class=\"note\">", "<em>x</em>", "</div>"}},
      {"&copy; MERAVIN &lt;b&gt;", {"© MERAVIN &lt;b&gt;"}, {"&amp;copy;"}},
      // Tabs stop every four columns, counted in characters, not bytes.
      {"```\na\tb\nяя\tb\n\tc\n```", {"<code>a   b\nяя  b\n    c\n</code>"}},
      {"\tcode", {"<pre><code>code\n</code></pre>"}},
      {"- item\n\n\tmore", {"<li>\n<p>item</p>\n<p>more</p>\n</li>"}},
  });
}

TEST(MarkdownTest, TypographyInRunningTextButNotInCode) {
  // The markup a fraction such as 1/2 becomes; the cases build their expectations from it.
  const std::string half = "<sup>1</sup>&frasl;<sub>2</sub>";
  // A fraction forms only when digits stand alone between spaces or punctuation, so dates,
  // decimals and digits touching letters keep the slash. Code spans, indented and fenced code and
  // URLs keep quotes, dashes and symbols as typed.
  expectRendering({
      {"\"Да\" -- нет --- 'да'...", {"“Да” – нет — ‘да’…"}},
      {"(c) (C) (r) (R) (tm) (TM) (Tm)", {"© © ® ® ™ ™ ™"}},
      {"1/2", {"<p>" + half + "</p>"}},
      {"(1/2), 10/20. «3/4»",
       {"(" + half + "),", "<sup>10</sup>&frasl;<sub>20</sub>.", "«<sup>3</sup>&frasl;<sub>4</sub>»"}},
      {"1/2 и 3/4", {half + " и <sup>3</sup>&frasl;<sub>4</sub>"}},
      {"**1/2**", {"<strong>" + half + "</strong>"}},
      {"1/23/2005 1.5/2 a1/2 1/2a /2 1/ 1//2 x/y", {"1/23/2005 1.5/2 a1/2 1/2a /2 1/ 1//2 x/y"}, {"&frasl;"}},
      {"`\"q\" -- (c) 1/2...`", {"<code>&quot;q&quot; -- (c) 1/2...</code>"}},
      {"    \"q\" -- (c) 1/2...", {"<pre><code>&quot;q&quot; -- (c) 1/2...\n"}},
      {"```\n'q' --- (tm) 3/4\n```", {"<code>'q' --- (tm) 3/4\n"}},
      {"http://example.com/(c)/1/2", {">http://example.com/(c)/1/2</a>"}, {"©", "&frasl;"}},
  });
}

TEST(MarkdownTest, NoEmphasisInsideWords) {
  const std::string placeholderLike = "\xEE\x80\x80";  // U+E000, a private-use character
  // Markers between word characters, letters or digits, stay literal, while after « or ( they
  // still open emphasis. The last two cases check that character references to private-use points
  // come out as those characters.
  expectRendering({
      {"foo*bar*baz foo_bar_baz", {"<p>foo*bar*baz foo_bar_baz</p>"}},
      {"слово*внутри*слова 2*3*4 foo**bar**", {"<p>слово*внутри*слова 2*3*4 foo**bar**</p>"}},
      {"*foo*bar", {"<p>*foo*bar</p>"}},
      {"*выделение* и **жирный**, _тоже_", {"<em>выделение</em> и <strong>жирный</strong>, <em>тоже</em>"}},
      {"«*цитата*» (*скобки*)", {"«<em>цитата</em>» (<em>скобки</em>)"}},
      // An asterisk kept out of emphasis is an asterisk everywhere else too.
      {"`a*b*c`", {"<code>a*b*c</code>"}},
      {"```\na*b*c\n```", {"<code>a*b*c\n</code>"}},
      {"[x](http://e.com/a*b*c \"t*i*t\")", {"href=\"http://e.com/a*b*c\"", "title=\"t*i*t\""}},
      {"http://e.com/a*b*c", {">http://e.com/a*b*c</a>"}},
      {"<span title=\"a*b*c\">x</span>", {"<span title=\"a*b*c\">"}},
      // Text that already holds private-use characters keeps them.
      {placeholderLike + " foo*bar*baz", {placeholderLike + " foo*bar*baz"}},
      {"&#xE000; &#57345; foo*bar*baz", {placeholderLike + " \xEE\x80\x81 foo*bar*baz"}},
  });
}

// An identifier is taken only as one non-empty token in braces at the very end of an ATX or setext
// heading, escaped like an attribute. Otherwise, or in a paragraph, the braces stay as text.
TEST(MarkdownTest, HeadingIdentifiers) {
  expectRendering({
      {"## Ошибки {#errors}", {"<h2 id=\"errors\">Ошибки</h2>"}},
      {"Setext {#s}\n===", {"<h1 id=\"s\">Setext</h1>"}},
      {"### A *b* {#x} ###", {"<h3 id=\"x\">A <em>b</em></h3>"}},
      {"# {#only}", {"<h1 id=\"only\"></h1>"}},
      {"# T {#a<b&c}", {"<h1 id=\"a&lt;b&amp;c\">T</h1>"}},
      {"# No id {#}", {"<h1>No id {#}</h1>"}},
      {"# Two words {#a b}", {"<h1>Two words {#a b}</h1>"}},
      {"# In code `{#x}`", {"<h1>In code <code>{#x}</code></h1>"}},
      {"# Not at the end {#x} here", {"<h1>Not at the end {#x} here</h1>"}},
      {"Paragraph {#p}", {"<p>Paragraph {#p}</p>"}},
  });
}

// A term must be a single line directly followed by lines starting ": " with a space. A multi-line
// paragraph, a blank line in between or a trailing line that is no definition leaves plain
// paragraphs.
TEST(MarkdownTest, DefinitionLists) {
  expectRendering({
      {"Term\n: one\n: two", {"<dl>\n<dt>Term</dt>\n<dd>one</dd>\n<dd>two</dd>\n</dl>\n"}},
      // Paragraphs of terms that follow each other make one list.
      {"A\n: a\nB\n: b\n\nC\n: c\n\nplain",
       {"<dl>\n<dt>A</dt>\n<dd>a</dd>\n<dt>B</dt>\n<dd>b</dd>\n<dt>C</dt>\n<dd>c</dd>\n</dl>\n<p>plain</p>"}},
      {"*Term*\n:   see `x` and **y**",
       {"<dt><em>Term</em></dt>", "<dd>see <code>x</code> and <strong>y</strong></dd>"}},
      {"- T\n  : d", {"<li>\n<dl>\n<dt>T</dt>\n<dd>d</dd>\n</dl>\n</li>"}},
      {"Text\nmore\n: def", {"<p>Text\nmore\n: def</p>"}, {"<dl>"}},
      {"Term\n: def\nloose end", {"<p>Term"}, {"<dl>"}},
      {": only", {"<p>: only</p>"}},
      {"Term\n:no space", {"<p>Term\n:no space</p>"}},
      {"Term\n\n: def", {"<p>Term</p>\n<p>: def</p>"}},
  });
}

TEST(MarkdownTest, AnyInputRenders) {
  // Empty input renders to an empty string, with no wrapping paragraph.
  EXPECT_EQ(renderMarkdown(""), "");
  // Each invalid byte, a NUL and a lone lead byte at the end all become U+FFFD, one per bad byte:
  // "\xff\xfe" gives two.
  expectRendering({
      {"a\xff\xfe" "b", {"a\xEF\xBF\xBD\xEF\xBF\xBD" "b"}},
      {std::string("a\0b", 3), {"a\xEF\xBF\xBD" "b"}},
      {"\xd1", {"\xEF\xBF\xBD"}},
  });
  // Tens of thousands of nested markers; the check only asks for non-empty output, so it passes as
  // long as rendering returns instead of running out of stack.
  const std::vector<std::string> deep = {
      std::string(20000, '>') + " x",
      std::string(20000, '[') + "x" + std::string(20000, ']'),
      std::string(50000, '*') + "x" + std::string(50000, '*'),
      std::string(50000, '_') + "x",
      [] {
        std::string s;
        for (int i = 0; i < 5000; ++i) s += "- ";
        return s + "x";
      }(),
      [] {
        std::string s;
        for (int i = 0; i < 20000; ++i) s += "*a **b ";
        return s;
      }(),
  };
  for (const std::string& in : deep) EXPECT_FALSE(renderMarkdown(in).empty()) << in.substr(0, 40);

  // Short texts made of the characters that mean something to the renderer.
  const std::vector<std::string> alphabet = {"*", "_", "`", "[", "]", "(", ")", "!", "<", ">", "#", ":", "-",
                                             "|", "~", "{", "}", "/", "\\", "\n", "\t", " ", "1", "a", "я",
                                             "\xff", "&", ";", "\"", "'", ".", "(c)", "{#", ": ", "www.", "http://"};
  // A fixed seed makes the 2000 texts the same on every run; the unsigned multiply wraps modulo
  // 2^32.
  std::uint32_t seed = 12345;
  for (int n = 0; n < 2000; ++n) {
    std::string in;
    for (int k = 0; k < 60; ++k) {
      // The index takes the upper bits, since the low bits of this generator repeat with short
      // periods.
      seed = seed * 1103515245 + 12345;
      in += alphabet[(seed >> 16) % alphabet.size()];
    }
    // The result is discarded: the case passes when every call returns.
    renderMarkdown(in);
  }
}

TEST(MarkdownTest, ManualRendersWithTablesListsIdsAndPictures) {
  // The manual comes from the embedded file set, so the test sees the same text the server serves.
  const Result<std::string_view> manual = webSet.read("manual/manual.md");
  ASSERT_TRUE(manual.ok()) << manual.error().text();
  const std::string html = renderMarkdown(*manual);
  for (const char* want : {"<h1 id=", "<table>", "<dl>", "<h2 id=\"errors\">", " – ", "©", "MERAVIN"}) {
    EXPECT_NE(html.find(want), std::string::npos) << want;
  }
  for (const char* picture : {"connection-edit", "connection", "control", "torvenix", "monitoring", "parameters",
                              "set-freq", "set-type", "state"}) {
    EXPECT_NE(html.find("src=\"images/" + std::string(picture) + ".png\""), std::string::npos) << picture;
  }
  // Markup that did not take: a table or fence left as text, a stray marker.
  for (const char* unwanted : {"|---", "```", "{#", "\n: "}) {
    EXPECT_EQ(html.find(unwanted), std::string::npos) << unwanted;
  }
}
