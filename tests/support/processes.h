// Waiting for processes that a test expects to end.
#pragma once

#include <sys/types.h>

#include <string>

namespace orvex::testing {

// True once no live process has this pid (a zombie counts as gone); false when one still
// does after 10 s.
bool Gone(pid_t pid);

// Marks the processes a test starts: sets a variable of a unique value in this process's
// environment for its scope, which every program started meanwhile inherits.
class EnvTag {
 public:
  EnvTag();
  ~EnvTag();
  EnvTag(const EnvTag&) = delete;
  EnvTag& operator=(const EnvTag&) = delete;
  // "name=value"
  const std::string& entry() const { return entry_; }
  // True once no live process but this one carries the tag (zombies do not count); false
  // when one still does after 10 s.
  bool NoneLeft() const;

 private:
  std::string entry_;
};

}  // namespace orvex::testing
