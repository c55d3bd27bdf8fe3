/*
 * Spells the error out as a struct literal holding its quoted text, or "<nil>" when there is none.
 */
#include "base/error.h"

#include "base/text.h"

std::string Error::describe() const {
  if (!failed_) return "<nil>";
  return "&Error{Text:" + goQuote(text_) + "}";
}
