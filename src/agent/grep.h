// The content search of grep_content.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvex::agent {

// The most output one search gives; what lies beyond is left out with kGrepOutputCut.
inline constexpr size_t kGrepMaxOutput = 4u << 20;
inline constexpr std::string_view kGrepOutputCut =
    "... [output truncated, more matches may exist]\n";

struct GrepOptions {
  std::string include;   // a glob below root: search only the files it names
  std::stop_token stop;  // a requested stop ends the search with kCancelled
  size_t maxOutput = kGrepMaxOutput;
  // How the work is spread; the output does not depend on them. 0 threads: one per CPU the
  // process may run on. Past maxLiveDirs directories read ahead of the output, only the one
  // the output waits on is read next; past maxOpenDirs open directories, entries are opened
  // by path. Tests make them small to reach what only huge trees reach otherwise.
  unsigned threads = 0;
  size_t maxLiveDirs = 4096;
  int maxOpenDirs = 128;
};

// grepFiles prints the lines that match pattern (RE2 syntax; a pattern that does not
// compile is plain text), each as "path:number: text\n", in the files below root, or, with
// include, in the files that the glob root/include names. The walk goes in name order, skips
// dot names, enters no link to a directory and stops ten directories down; paths are
// printed as the walk or the glob gives them. Each line is matched on its own: lines end at
// "\n" with a "\r" before it dropped, and a line beyond 1 MiB ends the search of its file. A
// file gives at most 50 lines, then "... [truncated, more matches exist]" when one more
// matches. Files that cannot be opened or read, and anything that is not a regular file,
// give nothing. Once the output would pass maxOutput, it ends with what was found up to
// there (in walk order) and kGrepOutputCut. "" when nothing matches; an error when root
// cannot be opened as a directory or the glob is malformed.
Result<std::string> grepFiles(const std::string& pattern, const std::string& root,
                              const GrepOptions& options = {});

}  // namespace orvex::agent
