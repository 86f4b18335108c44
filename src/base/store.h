// The one JSON-file store helper: where a store's file lives, reading it at start (a file
// that cannot be parsed is moved aside first) and rewriting it whole after each change.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
// SaveStreamed: the same with the content handed over in pieces (fs::WriteFileAtomicStreamed).
Status SaveStreamed(const std::string& path,
                    const std::function<Status(const std::function<Status(std::string_view)>&)>& produce,
                    Modes modes);

// ---- where atomic writes leave their temporary files ----
//
// Every atomic write (fs::WriteFileAtomic, so Save too) first records the directory of its
// temporary file and the name of its target in one small list, kPlacesFile in the
// configuration directory. A process killed mid-write leaves ".<target>.tmp-XXXXXX" behind,
// anywhere orvex writes (the editors' folders, the skill folders, an export path chosen by
// the user); the start-up sweep reads the list and removes those names there, and no other
// file. The list is written before the temporary file exists, so a kill at any moment
// leaves nothing the sweep does not know about.

inline constexpr std::string_view kPlacesFile = "temp-places.json";
// A directory with more targets than this (a folder of orvex's own files, such as the chat
// images) is recorded for any target.
inline constexpr size_t kMaxTargetsPerPlace = 64;

struct Place {
  std::string dir;
  std::vector<std::string> targets;  // ascending; empty: any target
  bool operator==(const Place&) const = default;
};

// PlacesPath: the list's path: the configuration directory (XDG_CONFIG_HOME/orvex), or the
// former ~/.orvex while that still waits to be moved into place; empty when neither is known.
std::string PlacesPath();
// NotePlace records that a temporary file for target is about to be made in dir. A pair this
// process has recorded costs a lookup; a new one is merged into the list on disk (under its
// lock, other processes too) before it returns.
Status NotePlace(std::string_view dir, std::string_view target);
// The recorded places, directories ascending.
std::vector<Place> Places();
// SweepPlaces removes, in every recorded place, the temporary files of atomic writes for the
// recorded targets whose last change is older than minAge (fs::SweepTempFiles), and forgets
// the places whose directory is gone. Returns how many files were removed.
size_t SweepPlaces(std::chrono::seconds minAge);

// Fingerprint: the SHA-256 of data in lower-case hex, to tell a file orvex wrote from one
// that someone changed since.
std::string Fingerprint(std::string_view data);

}  // namespace orvex::store
