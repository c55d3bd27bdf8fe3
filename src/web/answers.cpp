#include "web/api.h"

void answerText(Response& res, std::string_view text) {
  if (text.empty()) {
    res.body.clear();
    return;
  }
  res.set_content(std::string(text), kPlainText);
}

void answerAs(Response& res, std::string_view text, const char* contentType) {
  res.set_content(std::string(text), contentType);
}

bool requirePost(const Request& req, Response& res) {
  if (req.method == "POST") return true;
  answerText(res, "no POST request");
  return false;
}
