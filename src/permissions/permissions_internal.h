// The compiled rule, shared by the compiler and Decide.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>

#include "permissions/permissions.h"

namespace orvex::permissions {

struct Policy::Compiled {
  size_t index = 0;
  std::string toolExact;  // when the tool field has no glob
  std::unique_ptr<RE2> toolGlob;
  std::string pattern;
  std::string prefix;      // literal start of the pattern, for a quick refusal
  std::unique_ptr<RE2> command, path, host;  // the pattern read for each kind of subject
  Decision decision = Decision::kAllow;
  std::string name;  // `deny terminal "git push *"`

  bool matchesTool(std::string_view tool) const {
    if (toolGlob) return RE2::FullMatch(tool, *toolGlob);
    return tool == toolExact;
  }
  bool matches(SubjectKind kind, std::string_view subject) const {
    if (pattern.empty()) return true;
    switch (kind) {
      case SubjectKind::kTool:
        return false;
      case SubjectKind::kCommand:
        return subject.starts_with(prefix) && RE2::FullMatch(subject, *command);
      case SubjectKind::kPath:
        return subject.starts_with(prefix) && RE2::FullMatch(subject, *path);
      case SubjectKind::kHost:
        return RE2::FullMatch(subject, *host);
    }
    return false;
  }
};

}  // namespace orvex::permissions
