// Pieces of the lsp module shared between its files and its tests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/jsonrpc.h"
#include "lsp/lsp.h"

namespace orvex::lsp {

// The built-in entry of that name, or null.
const RegistryEntry* findBuiltin(const std::string& name);
Result<LSPRegistry> parseRegistry(std::string_view text);

// The version in the server's receipt, or empty.
std::string getInstalledLSPVersion(const std::string& name);
Status saveLSPReceipt(const std::string& name, const std::string& version);

// Installs from one entry as InstallServer does, with the given time limit.
Status installEntry(const RegistryEntry& e, std::chrono::milliseconds timeout);

// False for an empty command and one that starts with '-'.
bool usableCommand(const std::string& command);
// The command's path on the search path; an error for unusable commands.
Result<std::string> lookCommand(const std::string& command);

// The arguments that make a server speak LSP over its standard streams, and the program when
// it differs from the catalogue's command (pyright's server is pyright-langserver).
struct StdioLaunch {
  std::string program;
  std::vector<std::string> args;
};
StdioLaunch stdioLaunch(const RegistryEntry& e);

// file:// URI of an absolute path, with the bytes outside the unreserved set and '/'
// percent-encoded.
std::string fileURI(const std::string& path);

// Content-Length framing of LSP messages (the reader is the stdio JSON-RPC one's).
inline constexpr size_t kMaxHeaderBytes = jsonrpc::ContentLengthFramer::kMaxHeader;
inline constexpr size_t kMaxBodyBytes = jsonrpc::ContentLengthFramer::kMaxBody;
std::string frameMessage(const json::Json& msg);
using FrameReader = jsonrpc::ContentLengthFramer;

// The names of the capabilities that an InitializeResult's capabilities object offers (members
// that are neither null nor false), sorted.
std::vector<std::string> offeredCapabilities(const json::Json& capabilities);

}  // namespace orvex::lsp
