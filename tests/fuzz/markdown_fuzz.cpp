// The manual's Markdown renderer and its own passes (typographic quotes and
// dashes, fractions, intra-word emphasis, heading ids, definition lists) on
// any text.
#include "fuzz/fuzz_input.h"
#include "web/markdown.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  renderMarkdown(inputText(data, size));
  return 0;
}
