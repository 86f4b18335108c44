// The skill store (~/.orvex/skills/<name>/SKILL.md) and the deployed copies.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "base/fs.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "skills/skills.h"

namespace orvex::skills {
namespace {

constexpr std::string_view kSkillFile = "SKILL.md";

struct Agent {
  std::string_view key;   // "crush" or "claude": the error texts
  std::string_view dir;   // under the home directory
};
constexpr Agent kCrush{"crush", ".config/crush/skills"};
constexpr Agent kClaude{"claude", ".claude/skills"};

// The order is the order in which Deploy writes. An empty or unknown target gives no agents, which
// lets Deploy succeed without writing anything.
std::vector<Agent> agentsFor(std::string_view target) {
  if (target == "crush") return {kCrush};
  if (target == "claude") return {kClaude};
  if (target == "both") return {kCrush, kClaude};
  return {};
}

Error notFound(std::string_view name) {
  return NotFound(fmt::format("skill '{}' not found", name));
}

bool validUTF8Text(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t w = 0;
    char32_t r = strings::DecodeRune(s.substr(i), &w);
    // A bad byte is told from a genuine U+FFFD in the text by its width: the real character takes
    // three bytes in UTF-8, so only a width of 1 means a failed decode.
    if (r == U'\uFFFD' && w == 1) return false;
    i += w;
  }
  return true;
}

// Reads a skill file: a regular file of at most kMaxSkillFile bytes of UTF-8 text without
// NUL bytes. Open errors keep their errno code; a file of the wrong kind, size or content
// carries EINVAL, EFBIG or EILSEQ.
Result<std::string> readSkillFile(const std::string& path) {
  auto read = fs::ReadRegularFile(path, kMaxSkillFile);
  if (!read) {
    // The size error gets a message with the path and the limit but keeps its code, because
    // contentProblem decides by code and not by text.
    if (Is(read.error(), std::errc::file_too_large)) {
      return Error(path + " is larger than 1 MiB", std::make_error_code(std::errc::file_too_large));
    }
    return read.error();
  }
  std::string out = std::move(*read);
  if (!validUTF8Text(out)) {
    return Error(path + " is not a text file (NUL bytes or invalid UTF-8)",
                 std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return out;
}

// True when there is something at the path but it cannot serve as a skill file. List logs such a
// file and Get reports the cause, while other read errors are skipped silently by List and count
// as "not found" in Get.
bool contentProblem(const Error& e) {
  return Is(e, std::errc::file_too_large) || Is(e, std::errc::illegal_byte_sequence) ||
         Is(e, std::errc::invalid_argument);
}

// Removes path and everything below it. Symbolic links are removed, never followed, so
// nothing outside path is touched. A missing path is no error.
Status removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return ErrnoError("remove " + path, ec.value());
  }
  return Ok();
}

std::string storeFile(const std::string& dir, std::string_view name) {
  return fs::Join(fs::Join(dir, name), kSkillFile);
}

bool semver(std::string_view v) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start) return false;
    ++parts;
    if (i == v.size()) return parts == 3;
    if (v[i] != '.' || parts == 3) return false;
    ++i;
  }
}

// Takes fewer characters than SafeName (no capitals, '_' or '.', and no leading '-') but sets no
// length limit, so a name that passes here can still fail SafeName's 255 bytes.
bool lowerName(std::string_view n) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (n.empty() || !alnum(n[0])) return false;
  return std::all_of(n.begin(), n.end(), [&](char c) { return alnum(c) || c == '-'; });
}

// "a/b.md" gives "a", "b.md" gives "." and "/b.md" gives "/", so the result can be handed to
// MkdirAll as it is.
std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Trailing slashes are dropped first, so "x/y/" gives "y" and not an empty name.
std::string baseOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Parsed store files by path, for List; each entry is valid while the file keeps its
// identity. Entries of files no longer listed are dropped by the next List.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  // The change time is compared as well because a program can set the modification time back after
  // a rewrite, but doing so moves the change time.
  bool operator==(const FileId& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};
struct Cached {
  FileId id;
  Skill skill;        // as List returns it
  std::string json;   // its encoding without "deployed", made on first use
};
// Guards the map and the json text of its entries. The id and skill of an entry are not altered
// once it is built, so they may be read without the lock by whoever holds the shared pointer, even
// after List has replaced the map.
std::mutex cacheMu;
std::unordered_map<std::string, std::shared_ptr<Cached>> cache;

// Gives nothing for a missing path or one that is not a regular file. List then still tries to
// read it, so that the error can be sorted by contentProblem, but caches no result.
std::optional<FileId> fileId(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// ---- writing skill files ----

constexpr std::string_view kStageMark = ".stage-";
constexpr std::string_view kBackupSuffix = ".bak";

// An earlier skill file (an export, a store or deployed copy): a front matter that names the
// skill and describes it. Anything else at a path a skill is written to is the user's.
bool isSkillText(std::string_view text) {
  if (!strings::HasPrefix(text, "---")) return false;
  auto s = parseSkillStrict(text);
  return s && !s->Name.empty() && !s->Description.empty();
}

Error refusal(std::string message) { return Error(ErrorKind::kConflict, std::move(message)); }

// Whose file a skill write may replace.
enum class replaces {
  kSkillText,  // only a skill's text (an export, a deployed copy): anything else is the user's
  kAnyText,    // any regular file (the store copy: whatever is there is a skill, as List shows)
};

// Puts text at path, a regular file or nothing: never through a link, never over a file that
// is not a skill's text, and what it replaces (when different) is kept as <path>.bak first.
Status placeSkillText(const std::string& path, std::string_view text,
                      replaces what = replaces::kSkillText) {
  switch (fs::KindOf(path)) {
    case fs::Kind::kMissing:
      return fs::WriteFileAtomic(path, text, 0644);
    case fs::Kind::kLink:
      return refusal(path + " is a symbolic link; it is not written through");
    case fs::Kind::kRegular:
      break;
    default:
      return refusal(path + " is not a regular file; left as it is");
  }
  auto old = fs::ReadRegularFile(path, kMaxSkillFile);
  if (old && *old == text) return Ok();
  if (!old || (what == replaces::kSkillText && !isSkillText(*old))) {
    return refusal(path + " exists and is not a skill file; left as it is");
  }
  const std::string bak = path + std::string(kBackupSuffix);
  switch (fs::KindOf(bak)) {
    case fs::Kind::kMissing:
      break;
    case fs::Kind::kRegular: {
      auto prev = fs::ReadRegularFile(bak, kMaxSkillFile);
      if (prev && (what == replaces::kAnyText || isSkillText(*prev))) break;
      return refusal(bak + " exists and is not a skill file; left as it is");
    }
    default:
      return refusal(bak + " is not a regular file; left as it is");
  }
  ORVEX_CHECK(fs::WriteFileAtomic(bak, *old, 0644));
  return fs::WriteFileAtomic(path, text, 0644);
}

bool isStageName(std::string_view name) {
  // ".<skill>.stage-XXXXXX", as stageFolder makes them.
  if (name.size() < 2 + kStageMark.size() + 6 || name[0] != '.') return false;
  auto mark = name.rfind(kStageMark);
  return mark != std::string_view::npos && mark > 1 && name.size() - mark - kStageMark.size() == 6;
}

// Where a skill write failed: making its folder or writing its file (the texts differ by
// caller).
struct writeContexts {
  std::string dir;   // empty: the error as it is
  std::string file;
};

Error withContext(const Error& e, const std::string& context) {
  return context.empty() ? e : Wrap(e, context);
}
Status withContext(Status st, const std::string& context) {
  if (st) return st;
  return withContext(st.error(), context);
}

// Puts a skill's SKILL.md into parent/<name>. A folder that does not exist yet is filled in a
// staging folder beside it and renamed into place whole, so that a kill leaves either no
// folder or a complete one (a staging folder left behind is removed at start, RepairFolders).
// An existing folder (it may hold the user's other files) only gets its SKILL.md replaced,
// atomically. A link in the folder's place is never written through.
Status putSkill(const std::string& parent, std::string_view name, std::string_view text,
                replaces what, const writeContexts& ctx) {
  const std::string folder = fs::Join(parent, name);
  switch (fs::KindOf(folder)) {
    case fs::Kind::kDir:
      return withContext(placeSkillText(fs::Join(folder, kSkillFile), text, what), ctx.file);
    case fs::Kind::kMissing:
      break;
    case fs::Kind::kLink:
      return withContext(refusal(folder + " is a symbolic link; it is not written through"),
                         ctx.dir);
    default:
      return withContext(refusal(folder + " is not a folder; left as it is"), ctx.dir);
  }
  std::string tmpl = fs::Join(parent, "." + std::string(name) + std::string(kStageMark) + "XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return withContext(ErrnoError("create " + folder, errno), ctx.dir);
  }
  const std::string stage(buf.data());
  auto drop = [&] { (void)removeTree(stage); };
  if (::chmod(stage.c_str(), 0755) != 0) {
    int e = errno;
    drop();
    return withContext(ErrnoError("chmod " + stage, e), ctx.dir);
  }
  if (auto st = fs::WriteNewFile(fs::Join(stage, kSkillFile), text, 0644); !st) {
    drop();
    return withContext(st.error(), ctx.file);
  }
  fs::SyncDir(stage);
  if (::rename(stage.c_str(), folder.c_str()) != 0) {
    int e = errno;
    drop();
    // Made meanwhile by another writer: its file is replaced as for any existing folder.
    if (e == EEXIST || e == ENOTEMPTY) {
      if (fs::KindOf(folder) == fs::Kind::kDir) {
        return withContext(placeSkillText(fs::Join(folder, kSkillFile), text, what), ctx.file);
      }
    }
    return withContext(ErrnoError("rename " + stage, e), ctx.dir);
  }
  fs::SyncDir(parent);
  return Ok();
}

// Deployed copies checked against the store, by copy path: valid while both files keep their
// identity.
struct copyCheck {
  FileId copy;
  FileId store;
  bool outOfDate = false;
};
std::mutex copyMu;
std::unordered_map<std::string, copyCheck> copyChecks;  // guarded by copyMu

}  // namespace

// Refusing a leading '.' rules out "." and "..", and '/' is not among the accepted characters, so
// a name joined to a folder stays directly below it. The functions that build paths from names
// rely on this.
bool SafeName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.';
  });
}

Result<std::string> SkillsDir() {
  ORVEX_TRY(std::string home, paths::HomeDir());
  return fs::Join(home, ".orvex/skills");
}

Result<std::vector<Skill>> List() {
  ORVEX_TRY(std::string dir, SkillsDir());
  std::vector<Skill> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return ErrnoError("open " + dir, ec.value());
  }
  std::vector<std::string> names;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    std::error_code dec;
    // Using an error code keeps an entry that cannot be examined from throwing; it is passed over
    // like a plain file.
    if (!SafeName(name) || !entry.is_directory(dec)) continue;
    names.push_back(std::move(name));
  }
  // The directory iterator promises no order, and both the listing and DeployAll depend on name
  // order.
  std::sort(names.begin(), names.end());
  std::unordered_map<std::string, std::shared_ptr<Cached>> seen;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (const auto& name : names) {
    std::string file = storeFile(dir, name);
    // The identity is taken before the text is read. If the file changes in between, the entry
    // carries the older identity, fails the comparison on the next call and is read again.
    auto id = fileId(file);
    if (id) {
      // The lock covers one lookup only, so file reading and parsing do not hold up other callers.
      std::lock_guard lock(cacheMu);
      auto it = cache.find(file);
      if (it != cache.end() && it->second->id == *id) {
        out.push_back(it->second->skill);
        seen.emplace(file, it->second);
        continue;
      }
    }
    auto text = readSkillFile(file);
    if (!text) {
      if (contentProblem(text.error())) log::Printf("skills: skipped {}", text.error().message());
      continue;
    }
    Skill s = parseSkill(*text);
    s.FilePath = file;
    // The folder name wins over the name in the front matter, so the listed name is one that Get,
    // Delete and Deploy can find again.
    s.Name = name;
    // A file changed within the last seconds could change again without a new time stamp
    // (the clock behind them is coarse): it is read again until it has settled.
    if (id && id->ctime.tv_sec + 2 < now.tv_sec) {
      // For a change at second 100 the entry is kept when List began at second 103 or later, but
      // not at 102.
      seen.emplace(file, std::make_shared<Cached>(Cached{*id, s, {}}));
    }
    out.push_back(std::move(s));
  }
  std::lock_guard lock(cacheMu);
  // Replacing the map as a whole is what drops vanished files: seen holds just the entries this
  // call reused or created.
  cache = std::move(seen);
  return out;
}

std::string EncodeList(const std::vector<Skill>& list) {
  std::string out = "[";
  for (const auto& s : list) {
    if (out.size() > 1) out += ",";
    std::shared_ptr<Cached> entry;
    {
      std::lock_guard lock(cacheMu);
      auto it = cache.find(s.FilePath);
      if (it != cache.end()) entry = it->second;
    }
    Skill plain = s;
    plain.Deployed = false;
    plain.OutOfDate = false;
    std::string text;
    if (entry && entry->skill == plain) {
      std::lock_guard lock(cacheMu);
      if (entry->json.empty()) entry->json = json::Encode(ToJson(plain), json::kCompact);
      text = entry->json;
    } else {
      text = json::Encode(ToJson(plain), json::kCompact);
    }
    // The fields after the cached ones, in declaration order.
    if (s.Deployed) text.insert(text.size() - 1, ",\"deployed\":true");
    if (s.OutOfDate) text.insert(text.size() - 1, ",\"out_of_date\":true");
    out += text;
  }
  out += "]";
  return out;
}

Result<Skill> Get(std::string_view name) {
  if (!SafeName(name)) return notFound(name);
  ORVEX_TRY(std::string dir, SkillsDir());
  std::string file = storeFile(dir, name);
  auto text = readSkillFile(file);
  if (!text) {
    // A file that is no skill text leaves the folder without a skill, as List sees it.
    if (contentProblem(text.error())) {
      return Errorf(ErrorKind::kNotFound, "skill '{}' cannot be read: {}", name,
                    text.error().message());
    }
    return notFound(name);
  }
  Skill s = parseSkill(*text);
  s.FilePath = file;
  s.Name = std::string(name);
  return s;
}

std::string ErrorListText(const std::vector<ValidationError>& errs) {
  std::vector<std::string> texts;
  for (const auto& e : errs) texts.push_back(e.Text());
  return "[" + strings::Join(texts, " ") + "]";
}

Status Create(const Skill& skill) {
  auto errs = Validate(skill);
  if (!errs.empty()) return Invalid("validation failed: " + ErrorListText(errs));
  if (!SafeName(skill.Name)) return notFound(skill.Name);  // Validate refuses these too
  std::string text = renderSkill(skill);
  if (text.size() > kMaxSkillFile) {
    return Errorf("skill '{}' is larger than 1 MiB once written ({} bytes)", skill.Name,
                  text.size());
  }
  ORVEX_TRY(std::string dir, SkillsDir());
  ORVEX_CHECK(fs::MkdirAll(dir, 0755));
  // A refusal of the store's own copy is a failed store write, as the endpoints answer it.
  if (auto st = putSkill(dir, skill.Name, text, replaces::kAnyText, {}); !st) {
    return st.error().As(ErrorKind::kInternal);
  }
  return Deploy(skill);
}

Status Update(const Skill& skill) {
  ORVEX_CHECK(Get(skill.Name));
  auto errs = Validate(skill);
  if (!errs.empty()) return Invalid("validation failed: " + ErrorListText(errs));
  undeployFromTargets(skill.Name);
  return Create(skill);
}

Status Delete(std::string_view name) {
  if (!SafeName(name)) return Ok();  // no such skill; nothing is touched
  ORVEX_TRY(std::string dir, SkillsDir());
  // The store folder goes first, and a failure ends the call with the deployed copies still in
  // place. A missing folder is no error, so leftover copies of a skill no longer stored are
  // removed too.
  ORVEX_CHECK(removeTree(fs::Join(dir, name)));
  undeployFromTargets(name);
  return Ok();
}

bool IsDeployed(std::string_view name) {
  if (!SafeName(name)) return false;
  auto home = paths::HomeDir();
  if (!home) return false;
  // One copy in either agent's folder is enough, whatever target the stored skill names.
  for (const Agent& a : {kCrush, kClaude}) {
    if (fs::Exists(storeFile(fs::Join(*home, a.dir), name))) return true;
  }
  return false;
}

Deployment DeploymentOf(const Skill& skill) {
  Deployment d;
  if (!SafeName(skill.Name)) return d;
  auto home = paths::HomeDir();
  if (!home) return d;
  // Checks are kept only for a skill read from the store (List sets FilePath).
  FileId storeId{};
  bool fromStore = false;
  if (!skill.FilePath.empty()) {
    if (auto id = fileId(skill.FilePath)) {
      storeId = *id;
      fromStore = true;
    }
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto settled = [&](const FileId& id) { return id.ctime.tv_sec + 2 < now.tv_sec; };
  std::optional<std::string> rendered;  // what a deployment would write, made when needed
  for (const Agent& a : {kCrush, kClaude}) {
    std::string copy = storeFile(fs::Join(*home, a.dir), skill.Name);
    auto id = fileId(copy);
    if (!id) continue;
    d.Deployed = true;
    if (fromStore) {
      std::lock_guard lock(copyMu);
      auto it = copyChecks.find(copy);
      if (it != copyChecks.end() && it->second.copy == *id && it->second.store == storeId) {
        d.OutOfDate = d.OutOfDate || it->second.outOfDate;
        continue;
      }
    }
    if (!rendered) rendered = renderSkill(skill);
    auto text = fs::ReadRegularFile(copy, kMaxSkillFile);
    bool differs = !text || *text != *rendered;
    d.OutOfDate = d.OutOfDate || differs;
    // As in List: a file changed within the last seconds may change again unseen.
    if (fromStore && settled(*id) && settled(storeId)) {
      std::lock_guard lock(copyMu);
      copyChecks[copy] = {*id, storeId, differs};
    }
  }
  return d;
}

size_t RepairFolders(std::chrono::seconds minAge) {
  auto home = paths::HomeDir();
  if (!home) return 0;
  std::vector<std::string> dirs = {fs::Join(*home, ".orvex/skills")};
  for (const Agent& a : {kCrush, kClaude}) dirs.push_back(fs::Join(*home, a.dir));
  auto cutoff = std::chrono::system_clock::now() - minAge;
  size_t removed = 0;
  for (const auto& dir : dirs) {
    std::error_code ec;
    std::vector<std::filesystem::path> found;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      found.push_back(it->path());
    }
    for (const auto& path : found) {
      std::string name = path.filename().string();
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      auto changed = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (changed > cutoff) continue;  // a write may be under way
      if (isStageName(name)) {
        if (removeTree(path.string())) ++removed;
      } else if (SafeName(name) && ::rmdir(path.c_str()) == 0) {
        ++removed;  // rmdir removes only an empty folder
      }
    }
  }
  return removed;
}

Status Undeploy(std::string_view name) {
  auto s = Get(name);
  if (!s) return s.error().As(ErrorKind::kInternal);
  undeployFromTargets(s->Name);
  return Ok();
}

// Works on both agents whatever the skill's target, which clears copies left by an earlier one.
// Removal is best effort: failures are dropped, and one agent's failure does not keep the other
// from being tried.
void undeployFromTargets(std::string_view name) {
  if (!SafeName(name)) return;
  auto home = paths::HomeDir();
  if (!home) return;
  for (const Agent& a : {kCrush, kClaude}) {
    (void)removeTree(fs::Join(fs::Join(*home, a.dir), name));
  }
}

std::vector<ValidationError> Validate(const Skill& s) {
  std::vector<ValidationError> errs;
  if (s.Name.empty()) {
    errs.push_back({"name", "name is required"});
  } else if (!lowerName(s.Name)) {
    errs.push_back({"name", "name must be lowercase alphanumeric with dashes"});
  }
  if (s.Description.empty()) errs.push_back({"description", "description is required"});
  if (s.Content.empty()) errs.push_back({"content", "content is required"});
  if (!s.Target.empty() && s.Target != "crush" && s.Target != "claude" && s.Target != "both") {
    errs.push_back({"target", "target must be crush, claude, or both"});
  }
  if (!s.Version.empty() && !semver(s.Version)) {
    errs.push_back({"version", "version must be semver (e.g. 1.0.0)"});
  }
  for (size_t i = 0; i < s.Dependencies.size(); ++i) {
    const auto& d = s.Dependencies[i];
    // An empty type is accepted here, and CheckDependencies treats such a dependency as present.
    if (!d.Type.empty() && d.Type != "mcp_server" && d.Type != "lsp" && d.Type != "tool" &&
        d.Type != "runtime") {
      errs.push_back({fmt::format("dependencies[{}].type", i),
                      "dependency type must be mcp_server, lsp, tool, or runtime"});
    }
    if (d.Name.empty()) {
      errs.push_back({fmt::format("dependencies[{}].name", i), "dependency name is required"});
    }
  }
  return errs;
}

Status Deploy(const Skill& skill) {
  auto home = paths::HomeDir();
  if (!home) return Wrap(home.error(), "get home dir");
  auto agents = agentsFor(skill.Target);
  if (agents.empty()) return Ok();
  if (!SafeName(skill.Name)) return Errorf("invalid skill name {}", Quote(skill.Name));
  std::string text = renderSkill(skill);
  for (const Agent& a : agents) {
    std::string base = fs::Join(*home, a.dir);
    if (auto st = fs::MkdirAll(base, 0755); !st) {
      return Wrap(st.error(), fmt::format("create {} skills dir", a.key));
    }
    // A refusal (a link, a file of the user's) is a failed deployment like any other.
    if (auto st = putSkill(base, skill.Name, text, replaces::kSkillText,
                           {"create skill dir", fmt::format("write {} skill", a.key)});
        !st) {
      return st.error().As(ErrorKind::kInternal);
    }
  }
  return Ok();
}

Status DeployAll() {
  ORVEX_TRY(auto list, List());
  for (const auto& s : list) {
    if (auto st = Deploy(s); !st) return Wrap(st.error(), "deploy " + s.Name);
  }
  return Ok();
}

Result<std::string> lookPath(std::string_view name) {
  auto missing = [&] { return Errorf("{} not found", name); };
  // Only bare names are searched for: a slash would make the lookup leave the listed folders, and
  // a NUL would cut the path short in stat.
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return missing();
  }
  std::vector<std::string> dirs;
  if (auto home = paths::HomeDir()) {
    dirs.push_back(fs::Join(*home, ".local/bin"));
    dirs.push_back(fs::Join(*home, "go/bin"));
  }
  const char* path = std::getenv("PATH");
  if (path != nullptr) {
    for (auto& d : strings::Split(path, ":")) dirs.push_back(std::move(d));
  }
  for (const auto& d : dirs) {
    // An empty PATH entry, as in "/bin::/usr/bin", means the current directory, so the bare name
    // is tried as a relative path.
    std::string candidate = d.empty() ? std::string(name) : fs::Join(d, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return candidate;
  }
  return missing();
}

std::vector<SkillDependency> CheckDependencies(const Skill& skill) {
  std::optional<json::Json> crushMcps;
  auto mcpPresent = [&](const std::string& name) {
    if (!crushMcps) {
      // Set before the file is read, so the configuration is loaded at most once per call, and
      // only if an mcp_server dependency occurs. When it cannot be read or has no "mcps" object,
      // the value stays null and each server counts as missing.
      crushMcps = json::Json();
      auto home = paths::HomeDir();
      if (home) {
        auto text = fs::ReadFile(fs::Join(*home, ".config/crush/crush.json"));
        if (text) {
          auto j = json::Parse(*text);
          if (j && j->is_object() && j->contains("mcps") && (*j)["mcps"].is_object()) {
            crushMcps = (*j)["mcps"];
          }
        }
      }
    }
    return crushMcps->is_object() && crushMcps->contains(name);
  };
  std::vector<SkillDependency> missing;
  for (const auto& d : skill.Dependencies) {
    bool present = true;
    if (d.Type == "mcp_server") {
      present = mcpPresent(d.Name);
    } else if (d.Type == "lsp" || d.Type == "tool" || d.Type == "runtime") {
      present = lookPath(d.Name).has_value();
    }
    if (!present) missing.push_back(d);
  }
  return missing;
}

Status Export(std::string_view name, const std::string& path) {
  auto s = Get(name);
  if (!s) return s.error().As(ErrorKind::kInternal);
  if (path.empty() || path.back() == '/') return Invalid("export path names no file: " + Quote(path));
  // The last folder of the path may be made; a path whose parents are missing too is more
  // likely a mistake than a place to fill with folders.
  const std::string dir = dirOf(path);
  switch (fs::KindOf(dir)) {
    case fs::Kind::kMissing:
      if (!fs::IsDir(dirOf(dir))) {
        return Invalid("export folder " + dir + " and its parent do not exist");
      }
      if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        return ErrnoError("mkdir " + dir, errno);
      }
      break;
    case fs::Kind::kDir:
      break;
    case fs::Kind::kLink:  // a linked folder is the user's choice of place
      if (fs::IsDir(dir)) break;
      [[fallthrough]];
    default:
      return Invalid("export folder " + dir + " is not a folder");
  }
  return placeSkillText(path, renderSkill(*s));
}

Result<Skill> Import(const std::string& path) {
  auto text = readSkillFile(path);
  if (!text) return Wrap(text.error(), "read export file").As(ErrorKind::kInvalid);
  auto parsed = parseSkillStrict(*text);
  if (!parsed) return Wrap(parsed.error(), "read export file: " + path).As(ErrorKind::kInvalid);
  Skill s = std::move(*parsed);
  if (s.Name.empty()) {
    std::string base = baseOf(path);
    if (base.size() > 2 && strings::HasSuffix(base, ".md")) base.resize(base.size() - 3);
    if (base == "SKILL") base = baseOf(dirOf(path));
    s.Name = base;
  }
  auto errs = Validate(s);
  if (!errs.empty()) return Invalid("validation failed: " + ErrorListText(errs));
  return s;
}

// The sample task is not run; it is only compared with the tags. Passed stays false until the
// skill is found, has content and lacks no dependency.
SkillTestResult DryRun(std::string_view name, std::string_view sampleTask) {
  SkillTestResult r{.Name = std::string(name)};
  auto s = Get(name);
  if (!s) {
    r.Message = "skill not found: " + s.error().message();
    return r;
  }
  if (s->Content.empty()) {
    r.Message = "skill has no content";
    return r;
  }
  if (!s->Dependencies.empty()) {
    auto missing = CheckDependencies(*s);
    if (!missing.empty()) {
      std::vector<std::string> names;
      for (const auto& d : missing) names.push_back(d.Name);
      r.Message = "missing dependencies: " + strings::Join(names, ", ");
      return r;
    }
  }
  r.Passed = true;
  if (!sampleTask.empty() && !s->Tags.empty()) {
    std::string task = strings::ToLower(sampleTask);
    // A tag matches anywhere in the task, ignoring case, so "Go" also matches "category". Finding
    // no match changes the message only; the result still counts as passed.
    bool match = std::any_of(s->Tags.begin(), s->Tags.end(), [&](const std::string& t) {
      return task.find(strings::ToLower(t)) != std::string::npos;
    });
    if (!match) {
      r.Message = "skill loaded but sample task does not match skill tags";
      return r;
    }
  }
  r.Message = "skill validated successfully";
  return r;
}

}  // namespace orvex::skills
