// Install receipts: one small JSON file per installed thing under ~/.orvex/receipts/<kind>,
// holding its name, version and the time it was written.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvex::receipt {

// Dir: ~/.orvex/receipts/<kind>; empty when the home directory is unknown.
std::string Dir(std::string_view kind);

// Save writes <Dir(kind)>/<name>.json (0644; the folder 0755) with name, version and the
// current time as updated_at, indented by two spaces. Without a home directory it does
// nothing and succeeds. A name that is not one plain path component is refused.
Status Save(std::string_view kind, std::string_view name, std::string_view version);

// InstalledVersion: the version of the receipt, or empty when it is missing, unreadable or
// the home directory is unknown.
std::string InstalledVersion(std::string_view kind, std::string_view name);

}  // namespace orvex::receipt
