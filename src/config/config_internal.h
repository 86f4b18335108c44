// The reading and writing of config.yaml under Load and Save, shared with the editor and
// reachable by tests.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "config/editor.h"

namespace orvex::config {

// The YAML text of the record with its unknown keys; keys and passwords as the record holds
// them.
std::string marshal(const OrvexConfig& cfg);
// A YAML text as a record with its unknown keys; keys and passwords as the text holds them,
// no built-in provider added.
Result<OrvexConfig> unmarshal(std::string_view text);

// Load, also telling how the file holds each secret (when stored is given).
Result<OrvexConfig> loadFile(SecretTexts* stored);
// Save, writing each secret that keep holds for its entry with the same clear value as that
// text instead of sealing it anew, and telling in written how the new file holds each secret
// (when given).
Status saveFile(const OrvexConfig& cfg, const SecretTexts& keep, SecretTexts* written);

}  // namespace orvex::config
