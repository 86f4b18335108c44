// The built-in tools and the main registry that holds them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "agent/registry.h"
#include "base/error.h"

namespace orvex::config {
class Editor;
}

namespace orvex::agent {

// Command tools.
Result<ToolDefinition> NewTerminalTool();
Result<ToolDefinition> NewCrushRunTool();
Result<ToolDefinition> NewClaudeRunTool();

// File tools (read-only).
Result<ToolDefinition> NewReadFileTool();
Result<ToolDefinition> NewListFilesTool();
Result<ToolDefinition> NewSearchFilesTool();
Result<ToolDefinition> NewGrepContentTool();

// Settings, SSH and web tools. The settings tools change the configuration through the
// editor given, which must outlive them.
Result<ToolDefinition> NewGetConfigTool();
Result<ToolDefinition> NewSetProviderTool(config::Editor& editor);
Result<ToolDefinition> NewManageSSHTool(config::Editor& editor);
Result<ToolDefinition> NewWebFetchTool();

// The port the API server listens on, which web_fetch does not connect to on a loopback
// address; the composition root sets it once it is known (0: none).
void SetServerPort(int port);
int ServerPort();

// The main registry with the eleven built-in tools, in the order above, the settings tools
// on editor. A construction or registration failure ends the process.
Registry DefaultRegistry(config::Editor& editor);

// "" stays ""; "~" is the home directory; "~/rest" is home joined with rest; anything else
// is returned as is. An unknown home counts as "".
std::string expandHome(std::string_view path);

// ---- parameter records of the file tools ----

struct ReadFileParams {
  std::string Path;
  int64_t Offset = 0;
  int64_t Limit = 0;
};
constexpr auto OrvexFields(const ReadFileParams*) {
  using namespace orvex::rec;
  return std::make_tuple(
      field("path", &ReadFileParams::Path, 0, "Absolute or relative path to the file to read"),
      field("offset", &ReadFileParams::Offset, kOmitEmpty,
            "Line number to start reading from (0-based, default 0)"),
      field("limit", &ReadFileParams::Limit, kOmitEmpty,
            "Maximum number of lines to read (default 200, max 2000)"));
}

struct ListFilesParams {
  std::string Path;
  int64_t Depth = 0;
};
constexpr auto OrvexFields(const ListFilesParams*) {
  using namespace orvex::rec;
  return std::make_tuple(field("path", &ListFilesParams::Path, kOmitEmpty,
                               "Directory path to list (default: user home)"),
                         field("depth", &ListFilesParams::Depth, kOmitEmpty,
                               "Maximum depth to traverse (default 1, max 3)"));
}

struct SearchFilesParams {
  std::string Pattern;
  std::string Path;
};
constexpr auto OrvexFields(const SearchFilesParams*) {
  using namespace orvex::rec;
  return std::make_tuple(field("pattern", &SearchFilesParams::Pattern, 0,
                               "Search pattern (supports * and ? glob wildcards)"),
                         field("path", &SearchFilesParams::Path, kOmitEmpty,
                               "Directory to search in (default: current directory)"));
}

struct GrepContentParams {
  std::string Pattern;
  std::string Path;
  std::string Include;
};
constexpr auto OrvexFields(const GrepContentParams*) {
  using namespace orvex::rec;
  return std::make_tuple(field("pattern", &GrepContentParams::Pattern, 0,
                               "Text pattern to search for in file contents"),
                         field("path", &GrepContentParams::Path, kOmitEmpty,
                               "Directory to search in (default: current directory)"),
                         field("include", &GrepContentParams::Include, kOmitEmpty,
                               "File extension filter, e.g. '*.go' or '*.{js,ts}'"));
}

}  // namespace orvex::agent
