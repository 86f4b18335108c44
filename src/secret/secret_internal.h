// Module-internal parts of secret, visible to its tests.
#pragma once

#include <string>

#include "base/error.h"

namespace orvex::secret {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// keyPath: ~/.orvex_key, or ".orvex_key" when the home directory is unknown.
std::string keyPath();

// getKey reads or creates the key once per process; every call returns that outcome.
Result<std::string> getKey();

}  // namespace orvex::secret
