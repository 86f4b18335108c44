// Shared by the process runner and the child (base only).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvex::process {

// Looks name up on pathList (a $PATH value). A name with '/' is checked as it is,
// relative to cwd when cwd is set.
Result<std::string> lookPathIn(const std::string& name, std::string_view pathList,
                               const std::string& cwd);
// Our own $PATH.
std::string inheritedPath();

}  // namespace orvex::process
