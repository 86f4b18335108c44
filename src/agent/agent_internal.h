// The work of the terminal, settings and web tools, reachable by their tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/registry.h"

namespace orvex::agent {

// ---- terminal ----

// elevatedTool gives the elevation program (sudo, doas, run0, pkexec) that a command calls,
// as the command spells it when it leads the command; "" when there is none.
std::string elevatedTool(std::string_view command);

// runTerminal is the terminal tool's work. With guardElevated, commands that call an
// elevation program are refused without running anything.
ToolResponse runTerminal(const ToolContext& ctx, const std::string& command, int64_t timeoutSeconds,
                         bool guardElevated);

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

// fetchURL is the web_fetch tool's work; `limit` bounds the whole request.
ToolResponse fetchURL(const std::string& url, std::chrono::milliseconds limit = kWebFetchTimeout);

}  // namespace orvex::agent
