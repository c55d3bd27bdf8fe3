/*
 * Tests parsePageTemplate and runPageTemplate. A template parses only if every action is exactly
 * `.Content`, with spaces inside the braces allowed. Otherwise the error names the first bad or
 * unclosed action and its line. A parsed template is run by pasting the content at each
 * placeholder. The last test puts the manual template from webSet through both steps and checks
 * that the result is a whole HTML page.
 */
#include "web/page_template.h"

#include <gtest/gtest.h>

#include "config/file_set.h"

TEST(PageTemplateTest, ParseAcceptsOnlyTheContentAction) {
  const struct {
    std::string text, error;  // error empty: the template parses
  } cases[] = {
      {"", ""},
      {"<p>no actions}}</p>", ""},
      {"<body>{{.Content}}</body>", ""},
      {"{{ .Content }}{{.Content}}", ""},
      {"{{.X}}", "template: manual: unsupported action {{.X}} on line 1"},
      {"<html>\n\n{{if .Content}}x{{end}}", "template: manual: unsupported action {{if .Content}} on line 3"},
      {"{{.Content}}\n{{}}", "template: manual: unsupported action {{}} on line 2"},
      {"{{.content}}", "template: manual: unsupported action {{.content}} on line 1"},
      {"{{.Content", "template: manual: unclosed action on line 1"},
      {"{{.Content}}\n{{", "template: manual: unclosed action on line 2"},
  };
  for (const auto& c : cases) {
    const Result<std::string> parsed = parsePageTemplate(c.text);
    // The error text is compared even for cases that should parse, so a successful parse must also
    // carry an empty error text.
    EXPECT_EQ(parsed.error().text(), c.error) << c.text;
    if (parsed.ok()) {
      // Parsing does not rewrite the template: the parsed form is the input text as given, spacing
      // inside braces included.
      EXPECT_EQ(*parsed, c.text);
    }
  }
}

TEST(PageTemplateTest, RunInsertsContentUnescapedAtEveryPlaceholder) {
  const struct {
    std::string text, content, want;
  } cases[] = {
      {"<body>{{.Content}}</body>", "<p>a & \"b\"</p>", "<body><p>a & \"b\"</p></body>"},
      {"{{ .Content }}|{{.Content}}", "x", "x|x"},
      {"[{{.Content}}]", "{{.Content}}", "[{{.Content}}]"},  // content is not a template
      {"static", "x", "static"},
      {"{{.Content}}", "", ""},
  };
  for (const auto& c : cases) {
    const Result<std::string> parsed = parsePageTemplate(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    // The content is pasted as plain text and never parsed again, so a placeholder inside the
    // content stays literal.
    EXPECT_EQ(runPageTemplate(*parsed, c.content), c.want) << c.text;
  }
}

TEST(PageTemplateTest, ManualTemplateIsAWholePageAroundTheContent) {
  // The template ships in the web file set, so parsing it here also shows that it uses no action
  // besides the content placeholder.
  const Result<std::string_view> text = webSet.read("manual/template.gohtml");
  ASSERT_TRUE(text.ok()) << text.error().text();
  const Result<std::string> parsed = parsePageTemplate(*text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  const std::string page = runPageTemplate(*parsed, "<p>X</p>");
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>")) << page;
  for (const char* want : {"<meta charset=\"utf-8\">", "<title>Инструкция пользователя Torvenix</title>",
                           "<style>", "<body>\n<p>X</p>\n</body>"}) {
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
}
