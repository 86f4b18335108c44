// What only the module and its tests use.
#pragma once

#include <string>

#include "base/error.h"
#include "mcp/mcp.h"

namespace orvex::mcp {

// Reads and checks a registry file (size cap, YAML, updated_at).
Result<Registry> readRegistryFile(const std::string& path);

// Editors' files and the Crush configuration beyond this are not read.
inline constexpr size_t kMaxEditorFileBytes = 16u << 20;
// Reads a whole regular file of at most kMaxEditorFileBytes; anything else (a FIFO would
// block the read) is an error that carries ENOENT when the path does not exist.
Result<std::string> readRegularFile(const std::string& path);

// Forgets the loaded registry, so that the next LoadRegistry reads the file again.
void resetRegistry();

// One server entry written into an editor's file.
struct mcpEntry {
  std::string name;
  std::string cmd;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

// The entries every writer starts from: filesystem (on <home>/projects), fetch, memory.
std::vector<mcpEntry> getCoreEntries(const std::string& home);
// The two MiniMax entries per provider named exactly "minimax" with a key.
std::vector<mcpEntry> getMiniMaxEntries(const config::OrvexConfig* cfg);

}  // namespace orvex::mcp
