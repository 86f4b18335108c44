// The one JSON-file store helper: where a store's file lives, reading it at start (a file
// that cannot be parsed is moved aside first) and rewriting it whole after each change.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvex::store {

// Where the chat stores live when the configuration directory is unknown.
inline constexpr std::string_view kFallbackDir = "/tmp/orvex";

// Dir: the store directory `dir`, or fallback when dir is unknown (an error). An empty result
// means no directory: the store keeps its data in memory only.
std::string Dir(const Result<std::string>& dir, std::string_view fallback);
// PathIn: the file name in Dir(dir, fallback); empty when there is no directory.
std::string PathIn(const Result<std::string>& dir, std::string_view name,
                   std::string_view fallback);

enum class Loaded {
  kNone,        // no file (or no path): the store starts empty
  kRead,        // the file was read and decoded
  kMovedAside,  // the file could not be read or decoded; it was renamed aside
};

// Load hands the text of path to decode. A missing file is no error. A file that cannot be
// read or that decode refuses is renamed aside (fs::MoveAside), so that the next Save cannot
// destroy it; the caller then starts empty. decode must leave the store as it was when it
// fails.
Loaded Load(const std::string& path, const std::function<Status(std::string_view)>& decode);

struct Modes {
  mode_t file;
  mode_t dir;
};
// Save creates the file's directory (with modes.dir) and replaces the file atomically
// with data and modes.file. An empty path saves nothing.
Status Save(const std::string& path, std::string_view data, Modes modes);

}  // namespace orvex::store
