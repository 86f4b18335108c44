// Runs one grep_content call and prints its content, like `grep -rn` prints its lines.
// Usage: grep_driver PATTERN DIR [INCLUDE]
#include <cstdio>
#include <string>

#include "agent/tools.h"
#include "base/json.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PATTERN DIR [INCLUDE]\n", argv[0]);
    return 2;
  }
  auto tool = orvex::agent::NewGrepContentTool();
  if (!tool) return 2;
  orvex::json::Json args = {{"pattern", argv[1]}, {"path", argv[2]}};
  if (argc > 3) args["include"] = argv[3];
  auto r = tool->Execute({}, {"", "grep_content", orvex::json::Raw{args.dump()}});
  std::fwrite(r.Content.data(), 1, r.Content.size(), stdout);
  return r.IsError ? 1 : 0;
}
