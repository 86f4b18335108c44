#include "base/store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/fs.h"
#include "base/json.h"
#include "base/paths.h"

namespace orvex::store {

std::string Dir(const Result<std::string>& dir, std::string_view fallback) {
  return dir ? *dir : std::string(fallback);
}

std::string PathIn(const Result<std::string>& dir, std::string_view name,
                   std::string_view fallback) {
  std::string d = Dir(dir, fallback);
  return d.empty() ? std::string() : fs::Join(d, name);
}

Loaded Load(const std::string& path, const std::function<Status(std::string_view)>& decode) {
  if (path.empty()) return Loaded::kNone;
  auto data = fs::ReadFile(path);
  if (!data && Is(data.error(), std::errc::no_such_file_or_directory)) return Loaded::kNone;
  // A file that exists but cannot be read or decoded is kept for the user, not overwritten.
  if (!data || !decode(*data)) {
    (void)fs::MoveAside(path);
    return Loaded::kMovedAside;
  }
  return Loaded::kRead;
}

Status Save(const std::string& path, std::string_view data, Modes modes) {
  if (path.empty()) return Ok();
  auto slash = path.find_last_of('/');
  // With no slash, or only the leading one, there is no parent to create; "/a/b.json" creates
  // "/a".
  if (slash != std::string::npos && slash > 0) {
    ORVEX_CHECK(fs::MkdirAll(path.substr(0, slash), modes.dir));
  }
  return fs::WriteFileAtomic(path, data, modes.file);
}

Status SaveStreamed(const std::string& path,
                    const std::function<Status(const std::function<Status(std::string_view)>&)>& produce,
                    Modes modes) {
  if (path.empty()) return Ok();
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    ORVEX_CHECK(fs::MkdirAll(path.substr(0, slash), modes.dir));
  }
  return fs::WriteFileAtomicStreamed(path, produce, modes.file);
}

// ---- where atomic writes leave their temporary files ----

namespace {

constexpr std::string_view kAnyTarget = "*";
constexpr std::string_view kPlacesLock = ".temp-places.lock";
constexpr mode_t kPlacesDirMode = 0755;
constexpr mode_t kPlacesFileMode = 0600;

// A directory and its targets; nullopt stands for any target.
using placeMap = std::map<std::string, std::optional<std::set<std::string>>>;

// The pairs this process has already recorded, by list: "<list>\0<dir>\0<target>" (target
// kAnyTarget for a place recorded for any).
struct placesMemo {
  std::mutex mu;
  std::set<std::string> known;  // guarded by mu
};
placesMemo& memo() {
  static placesMemo m;
  return m;
}

std::string memoKey(std::string_view list, std::string_view dir, std::string_view target) {
  std::string k;
  k.reserve(list.size() + dir.size() + target.size() + 2);
  k.append(list).push_back('\0');
  k.append(dir).push_back('\0');
  k.append(target);
  return k;
}

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string absoluteDir(std::string_view dir) {
  if (!dir.empty() && dir[0] == '/') return fs::Clean(dir);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return fs::Clean(dir);
  return fs::Join(cwd, dir);
}

// The list's lock: a file of its own beside it, because the list itself is replaced by
// renames and the configuration directory's lock may already be held by this process
// (config::FileLock, around the save of config.yaml).
class placesLock {
 public:
  explicit placesLock(const std::string& dir) {
    fd_ = ::open(fs::Join(dir, kPlacesLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~placesLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  placesLock(const placesLock&) = delete;
  placesLock& operator=(const placesLock&) = delete;

 private:
  int fd_ = -1;
};

placeMap readPlaces(const std::string& path) {
  placeMap out;
  (void)Load(path, [&](std::string_view text) -> Status {
    ORVEX_TRY(json::Json doc, json::Parse(text));
    if (!doc.is_object()) return Error("not an object");
    placeMap read;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (it.value().is_string() && it.value().get<std::string>() == kAnyTarget) {
        read[it.key()] = std::nullopt;
        continue;
      }
      if (!it.value().is_array()) return Error("a place is not a list");
      std::set<std::string> targets;
      for (const auto& t : it.value()) {
        if (!t.is_string()) return Error("a target is not a text");
        targets.insert(t.get<std::string>());
      }
      read[it.key()] = std::move(targets);
    }
    out = std::move(read);
    return Ok();
  });
  return out;
}

Status writePlaces(const std::string& path, const placeMap& places) {
  json::Json doc = json::Json::object();
  for (const auto& [dir, targets] : places) {
    if (!targets) {
      doc[dir] = kAnyTarget;
      continue;
    }
    json::Json list = json::Json::array();
    for (const auto& t : *targets) list.push_back(t);
    doc[dir] = std::move(list);
  }
  // Not WriteFileAtomic: that would record this very write first. The list's own temporary
  // files are swept with the list's directory.
  return fs::detail::WriteFileAtomicUntracked(path, json::Encode(doc, json::kIndented),
                                              kPlacesFileMode);
}

bool placeHolds(const placeMap& places, const std::string& dir, std::string_view target) {
  auto it = places.find(dir);
  return it != places.end() && (!it->second || it->second->count(std::string(target)) != 0);
}

}  // namespace

std::string PlacesPath() {
  auto base = paths::UserConfigDir();
  if (!base) return {};
  std::string dir = fs::Join(*base, "orvex");
  // The configuration module moves a former ~/.orvex into place the first time it is asked
  // for its directory, unless the new one exists: creating it here would stop that move.
  if (!fs::IsDir(dir)) {
    if (auto home = paths::HomeDir(); home && fs::Exists(fs::Join(*home, ".orvex/config.yaml"))) {
      dir = fs::Join(*home, ".orvex");
    }
  }
  return fs::Join(dir, kPlacesFile);
}

Status NotePlace(std::string_view dirIn, std::string_view target) {
  std::string list = PlacesPath();
  if (list.empty() || target.empty()) return Ok();
  std::string dir = absoluteDir(dirIn);
  std::string listDir = dirOf(list);
  placesMemo& m = memo();
  std::lock_guard lock(m.mu);
  if (m.known.count(memoKey(list, dir, target)) != 0 ||
      m.known.count(memoKey(list, dir, kAnyTarget)) != 0) {
    return Ok();
  }
  ORVEX_CHECK(fs::MkdirAll(listDir, kPlacesDirMode));
  placesLock fileLock(listDir);
  placeMap places = readPlaces(list);
  auto it = places.find(dir);
  if (!placeHolds(places, dir, target)) {
    // Not held: the place is new, or it lists other targets.
    if (it == places.end()) it = places.emplace(dir, std::set<std::string>{}).first;
    it->second->insert(std::string(target));
    if (it->second->size() > kMaxTargetsPerPlace) it->second.reset();
    ORVEX_CHECK(writePlaces(list, places));
  }
  m.known.insert(memoKey(list, dir, it->second ? target : kAnyTarget));
  return Ok();
}

std::vector<Place> Places() {
  std::vector<Place> out;
  std::string list = PlacesPath();
  if (list.empty()) return out;
  for (const auto& [dir, targets] : readPlaces(list)) {
    Place p{dir, {}};
    if (targets) p.targets.assign(targets->begin(), targets->end());
    out.push_back(std::move(p));
  }
  return out;
}

size_t SweepPlaces(std::chrono::seconds minAge) {
  std::string list = PlacesPath();
  if (list.empty()) return 0;
  std::string listDir = dirOf(list);
  size_t removed = fs::SweepTempFiles(listDir, minAge, {std::string(kPlacesFile)});
  // The files are swept outside the lock: writers that record a new place meanwhile only
  // wait for the short update of the list below.
  std::vector<std::string> gone;
  for (const Place& p : Places()) {
    if (!fs::IsDir(p.dir)) {
      gone.push_back(p.dir);
      continue;
    }
    removed += fs::SweepTempFiles(p.dir, minAge, p.targets);
  }
  if (gone.empty() || !fs::IsDir(listDir)) return removed;
  placesMemo& m = memo();
  std::lock_guard lock(m.mu);
  placesLock fileLock(listDir);
  placeMap places = readPlaces(list);
  bool changed = false;
  for (const auto& dir : gone) {
    if (fs::IsDir(dir)) continue;  // made again meanwhile
    changed = places.erase(dir) > 0 || changed;
    // Forgotten here too, so that a write there later records the place again.
    std::string prefix = memoKey(list, dir, "");
    for (auto it = m.known.lower_bound(prefix);
         it != m.known.end() && it->compare(0, prefix.size(), prefix) == 0;) {
      it = m.known.erase(it);
    }
  }
  if (changed) (void)writePlaces(list, places);
  return removed;
}

std::string Fingerprint(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace orvex::store
