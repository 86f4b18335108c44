// The system analysis: a snapshot of the host turned by the model into a French markdown
// report, kept in system_analysis.md for the shell assistant.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvex::chat {

// The stored report; empty when there is none or it cannot be read.
std::string LoadSystemAnalysis();
Status SaveSystemAnalysis(std::string_view text);

// The French instruction placed before the snapshot.
std::string_view analysisInstruction();

}  // namespace orvex::chat
