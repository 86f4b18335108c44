// Waiting for processes that a test expects to end.
#pragma once

#include <sys/types.h>

namespace orvex::testing {

// True once no live process has this pid (a zombie counts as gone); false when one still
// does after 10 s.
bool Gone(pid_t pid);

}  // namespace orvex::testing
