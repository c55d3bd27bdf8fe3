/*
 * Caches the /params/ JSON for each state of the table; each Texts makes its gzip form and entity
 * tag on first use, once, through call_once.
 */
#include "web/params_answer.h"

#include "config/config.h"
#include "tables/param_views.h"
#include "web/entity_tag.h"
#include "web/gzip.h"

const std::string& ParamsAnswer::Texts::gzip() const {
  std::call_once(once_, [this] { gzip_ = gzipText(json); });
  return gzip_;
}

const std::string& ParamsAnswer::Texts::etag() const {
  std::call_once(etagOnce_, [this] { etag_ = entityTag(json); });
  return etag_;
}

std::shared_ptr<const ParamsAnswer::Texts> ParamsAnswer::get(Config& c) {
  std::lock_guard<std::mutex> lock(c.Mu);
  // Callers that still hold the old Texts keep it alive through their shared_ptr.
  if (texts_ == nullptr || rendered_ != c.Params) {
    auto texts = std::make_shared<Texts>();
    texts->json = paramsGroupJSON(c.Params);
    rendered_ = c.Params;
    texts_ = std::move(texts);
  }
  return texts_;
}
