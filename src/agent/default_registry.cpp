/*
 * Builds the agent's tool registry by passing each constructor's result through one helper that
 * unwraps and registers it, so the caller gets either the full set or no registry at all.
 */
#include <cstdlib>

#include "agent/tools.h"
#include "base/timeutil.h"

namespace orvex::agent {
namespace {

// Start-up cannot go on without its tools: any error here ends the process.
void must(const Status& st) {
  if (st) return;
  log::Printf("{}", st.error().message());
  std::exit(1);
}

void add(Registry& reg, Result<ToolDefinition> def) {
  // A failed result does not get past must, which exits, so the dereference below has a value.
  if (!def) must(def.error());
  must(reg.Register(std::move(*def)));
}

}  // namespace

Registry DefaultRegistry(config::Editor& editor) {
  Registry reg = NewRegistry();
  add(reg, NewTerminalTool());
  add(reg, NewCrushRunTool());
  add(reg, NewClaudeRunTool());
  add(reg, NewReadFileTool());
  add(reg, NewListFilesTool());
  add(reg, NewSearchFilesTool());
  add(reg, NewGrepContentTool());
  add(reg, NewGetConfigTool());
  add(reg, NewSetProviderTool(editor));
  add(reg, NewManageSSHTool(editor));
  add(reg, NewWebFetchTool());
  return reg;
}

}  // namespace orvex::agent
