// Module-internal parts of orchestrator, visible to its tests.
#pragma once

#include <cstddef>
#include <vector>

#include "config/config.h"
#include "orchestrator/orchestrator.h"

namespace orvex::orchestrator {

// A client over a given provider list whose current provider is providers[current],
// with or without a key (a key can be gone from a provider by the time it is called).
Orchestrator newWithProvider(std::vector<config::AIProvider> providers, std::size_t current);

// The address of a provider's chat-completions endpoint.
std::string chatURL(const config::AIProvider& p);

}  // namespace orvex::orchestrator
