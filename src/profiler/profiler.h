// The first-time setup wizard: asks in the terminal for a profile, the languages, the editor
// and the AI provider, and builds a configuration record on the defaults; and the question
// for a provider's API key.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace orvex::profiler {

// The four pages on standard input and output, on the defaults, the host and its scan. The
// record is not saved. Errors: "profile form: <why>" (the user aborted, input ended, a
// signal, the terminal failed); nothing is changed then.
Result<config::OrvexConfig> RunFirstTimeSetup();

// One masked input "Enter your <provider> API key:". The text typed, possibly empty, or the
// form's error.
Result<std::string> AskAPIKey(std::string_view providerName);

using KeyQuestion = std::function<Result<std::string>(std::string_view providerName)>;

// What both callers of the wizard do next: for every provider, in order, that is active and
// has no key, ask for one; a non-empty answer becomes its key, an empty answer or an error
// leaves it empty. `ask` defaults to AskAPIKey.
void AskMissingKeys(config::OrvexConfig& cfg, const KeyQuestion& ask = {});

}  // namespace orvex::profiler
