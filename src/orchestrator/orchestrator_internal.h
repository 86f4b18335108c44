// Module-internal parts of orchestrator, visible to its tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "orchestrator/orchestrator.h"

namespace orvex::orchestrator {

// A client over a given provider list whose current provider is providers[current],
// with or without a key (a key can be gone from a provider by the time it is called).
Orchestrator newWithProvider(std::vector<config::AIProvider> providers, std::size_t current);

// The address of a provider's chat-completions endpoint.
std::string chatURL(const config::AIProvider& p);

// A provider's answer (status 200) read into its record; no choices is an error.
Result<ChatResponse> parseChatResponse(std::string_view body);

// The body of one request: the system prompt (when set) before messages, then the tools
// when there are some.
Result<std::string> requestBodyFor(const std::string& model, const std::string& systemPrompt,
                                   const std::vector<Message>& messages, const json::Raw& tools);

}  // namespace orvex::orchestrator
