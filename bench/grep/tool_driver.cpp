// Runs one file tool call and prints its content.
// Usage: tool_driver read_file|list_files|search_files|grep_content ARGS_JSON
#include <cstdio>
#include <cstring>
#include <string>

#include "agent/tools.h"

// The tool name picks a factory, the JSON argument is handed on as raw text, and the exit status
// separates the outcomes: 0 for a normal answer, 1 for an error answer, 2 when no tool could be
// run.
int main(int argc, char** argv) {
  using namespace orvex::agent;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TOOL ARGS_JSON\n", argv[0]);
    return 2;
  }
  // Starts as an error, so a name that matches no comparison below ends in the failure branch.
  orvex::Result<ToolDefinition> tool = orvex::Error("unknown tool");
  if (std::strcmp(argv[1], "read_file") == 0) tool = NewReadFileTool();
  if (std::strcmp(argv[1], "list_files") == 0) tool = NewListFilesTool();
  if (std::strcmp(argv[1], "search_files") == 0) tool = NewSearchFilesTool();
  if (std::strcmp(argv[1], "grep_content") == 0) tool = NewGrepContentTool();
  if (!tool) {
    std::fprintf(stderr, "%s\n", tool.error().message().c_str());
    return 2;
  }
  ToolResponse r = tool->Execute({}, {"", argv[1], orvex::json::Raw{argv[2]}});
  std::fwrite(r.Content.data(), 1, r.Content.size(), stdout);
  return r.IsError ? 1 : 0;
}
