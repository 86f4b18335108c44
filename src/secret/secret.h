// Sealing of short secrets (API keys, SSH passwords) with a per-user key.
//
// A sealed text is the standard Base64 form of nonce(12) || ciphertext || tag(16), produced by
// AES-256-GCM with the key kept in ~/.orvex_key. Sealed and clear texts are told apart only by
// trying to open them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvex::secret {

// Encrypt seals plain; an empty text gives an empty text.
Result<std::string> Encrypt(std::string_view plain);

// Decrypt opens a sealed text; an empty text gives an empty text.
Result<std::string> Decrypt(std::string_view sealed);

// IsEncrypted: text is non-empty, valid Base64, and opens to a non-empty clear text.
bool IsEncrypted(std::string_view text);

}  // namespace orvex::secret
