// Module-internal parts of version, visible to its tests.
#pragma once

#include <string>
#include <string_view>

namespace orvex::version {

// The version report for a given build label.
std::string fullInfo(std::string_view build);

}  // namespace orvex::version
