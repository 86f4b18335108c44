// The work of the terminal, settings and web tools, reachable by their tests.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/registry.h"
#include "base/process.h"

namespace orvex::agent {

// ---- terminal ----

// elevatedTool gives the elevation program (sudo, doas, run0, pkexec) that a command calls,
// as the command spells it when it leads the command; "" when there is none.
std::string elevatedTool(std::string_view command);

// runTerminal is the terminal tool's work. With guardElevated, commands that call an
// elevation program are refused without running anything. A run takes one of `slots`; when
// none is free the command is refused.
ToolResponse runTerminal(const ToolContext& ctx, const std::string& command, int64_t timeoutSeconds,
                         bool guardElevated,
                         process::Limiter& slots = process::ShellCommandSlots());

// ---- settings file ----

// extractYAMLSection cuts the block of lines that starts with `key:` (at any depth) out of a
// YAML text, without parsing it; "" when the key is not there.
std::string extractYAMLSection(std::string_view file, std::string_view key);

// ---- web pages ----

inline constexpr std::chrono::milliseconds kWebFetchTimeout{30000};
inline constexpr size_t kWebFetchMaxBody = 50000;

// stripHTML turns a page into plain text: tags become spaces, a few named entities are
// decoded, white space is collapsed.
std::string stripHTML(std::string_view html);

// Asked before each connection web_fetch opens, with the address after name resolution.
using AddressCheck = std::function<Status(const sockaddr* addr, socklen_t len)>;

// web_fetch's rule for the addresses it connects to: no link-local, multicast or unspecified
// address (nor their IPv4-mapped, IPv4-compatible and NAT64 forms), no cloud metadata
// address, and not the server's own port (when > 0) on any loopback address. Local and
// private addresses are allowed.
Status checkFetchAddress(const sockaddr* addr, socklen_t len, int ownPort);

struct fetchOptions {
  std::chrono::milliseconds limit = kWebFetchTimeout;  // the whole request
  AddressCheck check{};  // empty: checkFetchAddress with ServerPort()
  std::vector<std::string> resolve{};  // httpclient::Request::resolve
};

// fetchURL is the web_fetch tool's work.
ToolResponse fetchURL(const std::string& url, const fetchOptions& opts = {});

}  // namespace orvex::agent
