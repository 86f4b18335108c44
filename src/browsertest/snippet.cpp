#include "base/strings.h"
#include "browsertest/browsertest.h"
#include "browsertest/prompts.h"

namespace orvex::browsertest {

std::string Snippet(std::string_view wsURL) {
  // HTML-escaped, so that the text stays a script even when pasted inside a <script> tag.
  std::string quoted = json::Encode(json::Json(std::string(wsURL)),
                                    {.indent = -1, .escape_html = true, .newline = false});
  return strings::ReplaceAll(prompts::kSnippet, "__ORVEX_WS_URL__", quoted);
}

}  // namespace orvex::browsertest
