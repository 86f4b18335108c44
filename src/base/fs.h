// Whole-file reads and atomic whole-file writes used by every store.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvex::fs {

// ReadFile reads a whole file. The error carries the errno code (Is(err, std::errc::...)).
Result<std::string> ReadFile(const std::string& path);

// WriteFileAtomic replaces path with data: a temp file in the same directory is written,
// fsynced, given `mode` and renamed over the target, then the directory is fsynced.
// A crash or a full disk leaves either the old or the new file.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// MkdirAll creates a directory and its parents with mode (existing ones are kept).
Status MkdirAll(const std::string& path, mode_t mode);

// MoveAside renames an unparsable store file to "<path>.corrupt-<YYYYMMDD-HHMMSS>" so that
// the next write cannot destroy it. Returns the new path.
Result<std::string> MoveAside(const std::string& path);

bool Exists(const std::string& path);
bool IsDir(const std::string& path);

// Join joins path elements with '/', like filepath.Join (cleans the result).
std::string Join(std::string_view a, std::string_view b);
// Clean gives the shortest equivalent path (lexical).
std::string Clean(std::string_view path);

}  // namespace orvex::fs
