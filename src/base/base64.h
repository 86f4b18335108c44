// Standard Base64 (RFC 4648 alphabet with '+' and '/', '=' padding).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvex::base64 {

// Encode gives the padded standard encoding of data.
std::string Encode(std::string_view data);

// Decode reads padded standard Base64. Line feeds and carriage returns are skipped; any
// other character outside the alphabet, missing or misplaced padding, or data after the
// padding is an error "illegal base64 data at input byte N" (N: offset in text).
Result<std::string> Decode(std::string_view text);

}  // namespace orvex::base64
