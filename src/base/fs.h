// Whole-file reads and atomic whole-file writes used by every store.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvex::fs {

// ReadFile reads a whole file. The error carries the errno code (Is(err, std::errc::...)).
Result<std::string> ReadFile(const std::string& path);
// ReadRegularFile reads a regular file (links followed) of at most limit bytes. It opens
// without blocking, so a FIFO or a device is refused at once instead of waited on: such a
// file is "<path> is not a regular file" with EINVAL; a larger one is "<path> is larger than
// <limit> bytes" with EFBIG, and is not read whole.
Result<std::string> ReadRegularFile(const std::string& path, size_t limit);

// WriteFileAtomic replaces path with data: a temp file in the same directory is written,
// fsynced, given `mode` and renamed over the target, then the directory is fsynced.
// A crash or a full disk leaves either the old or the new file. Before the temp file is made
// its place is recorded for the start-up sweep (store::NotePlace); a failure to record it
// does not stop the write.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// CreateFileAtomic: as WriteFileAtomic, but only when nothing exists at path (not even a
// dangling link): otherwise EEXIST and nothing is changed. The last step is a rename that
// refuses to replace, so two writers cannot both create the file.
Status CreateFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// WriteNewFile creates path (never through a link, EEXIST when anything is there), writes data
// with mode and syncs it. Not atomic by itself: for a file in a folder that is renamed into
// place once whole (a staged folder).
Status WriteNewFile(const std::string& path, std::string_view data, mode_t mode);
// SyncDir flushes a directory's entries (a rename or a new file in it) to the disk.
void SyncDir(const std::string& dir);

// What a path names, its last component not followed.
enum class Kind { kMissing, kRegular, kDir, kLink, kOther };
Kind KindOf(const std::string& path);

// IsAtomicTempName reports whether name is one WriteFileAtomic gives its temporary file:
// "." + target + ".tmp-" + six letters or digits, for the given target or, when target is
// empty, for any.
bool IsAtomicTempName(std::string_view name, std::string_view target = {});

// SweepTempFiles removes from dir (not below it) the regular files named by
// IsAtomicTempName, for one of targets or for any target when targets is empty, whose last
// change is older than minAge: what a write cut short by the end of its process left behind.
// A write in progress keeps changing its file, and one that lost its file fails without
// harm to the target. Returns how many files were removed.
size_t SweepTempFiles(const std::string& dir, std::chrono::seconds minAge,
                      const std::vector<std::string>& targets = {});

// MkdirAll creates a directory and its parents with mode (existing ones are kept).
Status MkdirAll(const std::string& path, mode_t mode);

// MoveAside renames an unparsable store file to "<path>.corrupt-<YYYYMMDD-HHMMSS>" so that
// the next write cannot destroy it. Returns the new path.
Result<std::string> MoveAside(const std::string& path);

bool Exists(const std::string& path);
bool IsDir(const std::string& path);

// What tells one version of a file from another without reading it. The default value is a
// path that stat cannot see. File times advance in clock ticks: a file rewritten with the same
// size within one tick keeps its stamp, which callers that cache on it must allow for.
struct FileStamp {
  int64_t mtimeNs = -1;
  int64_t size = -1;
  uint64_t inode = 0;
  uint64_t device = 0;
  bool regular = false;
  bool operator==(const FileStamp&) const = default;
};
FileStamp StampOf(const std::string& path);

// Join joins path elements with '/', like filepath.Join (cleans the result).
std::string Join(std::string_view a, std::string_view b);
// Clean gives the shortest equivalent path (lexical).
std::string Clean(std::string_view path);

namespace detail {
// WriteFileAtomic without recording its place: for the store helper's list of places only.
Status WriteFileAtomicUntracked(const std::string& path, std::string_view data, mode_t mode);
}  // namespace detail

}  // namespace orvex::fs
