// The user manual, rendered from Markdown on every request.
#include "base/log.h"
#include "config/config.h"
#include "web/api.h"
#include "web/markdown.h"
#include "web/page_template.h"

// Reads the Markdown source, then the page template, from the web box, parses the template and
// fills it with the rendered manual; the first step that fails is logged and its error text is
// sent as the HTML body.
void API::GetManual(const Request&, Response& res) {
  const auto fail = [&](const Error& err) {
    logPrint(err);
    answerAs(res, err.text(), "text/html");
  };
  Result<std::string_view> source = cfg->Web.Box->read(cfg->ManualPath);
  if (!source) return fail(source.error());
  Result<std::string_view> templateText = cfg->Web.Box->read(cfg->ManualTemplatePath);
  if (!templateText) return fail(templateText.error());
  Result<std::string> page = parsePageTemplate(*templateText);
  if (!page) return fail(page.error());
  answerAs(res, runPageTemplate(*page, renderMarkdown(*source)), "text/html");
}
