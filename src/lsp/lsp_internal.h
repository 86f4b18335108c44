// Pieces of the lsp module shared between its files and its tests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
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

// Content-Length framing of LSP messages.
inline constexpr size_t kMaxHeaderBytes = 8 << 10;
inline constexpr size_t kMaxBodyBytes = 4 << 20;
std::string frameMessage(const json::Json& msg);

// Incremental reader of framed messages. Feed bytes as they come; Next gives a complete body
// when one is there. Errors (a header over kMaxHeaderBytes, a missing or bad Content-Length,
// a body over kMaxBodyBytes) are final.
class FrameReader {
 public:
  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // true and the body when a whole message is buffered; false when more bytes are needed.
  Result<bool> Next(std::string& body);
  size_t Buffered() const { return buf_.size(); }

 private:
  std::string buf_;
  size_t bodyLen_ = 0;
  bool inBody_ = false;
};

// The names of the capabilities that an InitializeResult's capabilities object offers (members
// that are neither null nor false), sorted.
std::vector<std::string> offeredCapabilities(const json::Json& capabilities);

}  // namespace orvex::lsp
