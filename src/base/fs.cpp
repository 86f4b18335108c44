/*
 * Reads, writes and inspects files through plain system calls, reporting most failures as Error
 * values that name the path. An atomic write fills a hidden temporary file beside the target,
 * syncs it and only then gives it the target's name, so a reader sees the old content or the new,
 * not a mixture. A temporary left by a process that died is recognised by its name and removed by
 * SweepTempFiles, so the name pattern and its recogniser must change together. Clean and Join work
 * on the text of paths alone and do not look at the disk.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/store.h"

namespace orvex::fs {
namespace {

constexpr std::string_view kTempMark = ".tmp-";
constexpr size_t kTempRandom = 6;  // the XXXXXX of mkstemp

std::string dirOf(const std::string& path) {
  auto p = path.find_last_of('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}

// One write may take fewer bytes than offered, so the loop goes on from off until all are taken.
// Empty data succeeds without a call.
Status writeAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check below then
  // turns it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ErrnoError("open " + path, errno);
  // The Error argument is built before this runs, so close cannot disturb the errno it reports.
  auto fail = [&](Error e) {
    ::close(fd);
    return e;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(ErrnoError("stat " + path, errno));
  auto tooLarge = [&] {
    return Error(path + " is larger than " + std::to_string(limit) + " bytes",
                 std::make_error_code(std::errc::file_too_large));
  };
  if (!S_ISREG(st.st_mode)) {
    return fail(Error(path + " is not a regular file",
                      std::make_error_code(std::errc::invalid_argument)));
  }
  // The limit is inclusive: a file of exactly limit bytes is read, one byte more is refused before
  // any reading.
  if (static_cast<unsigned long long>(st.st_size) > limit) return fail(tooLarge());
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrnoError("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return fail(tooLarge());  // it grew while being read
  }
  ::close(fd);
  return out;
}

// Unlike ReadRegularFile this has no size limit and refuses only directories. The size from fstat
// merely sizes the buffer; the loop reads to the end, so files that report size 0, as many under
// /proc do, still come back whole.
Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + path, errno);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return ErrnoError("read " + path, EISDIR);
  }
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return ErrnoError("read " + path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

std::string baseOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

enum class replace { kAlways, kNever };

// The temporary lives in the target's own directory because rename cannot cross file systems. For
// "/etc/app.conf" the template is "/etc/.app.conf.tmp-XXXXXX". Every failure before the name
// changes hands removes the temporary and leaves the target as it was.
Status writeAtomic(const std::string& path, std::string_view data, mode_t mode, replace how) {
  std::string dir = dirOf(path);
  std::string base = baseOf(path);
  // IsAtomicTempName knows this form.
  std::string tmpl = dir + "/." + base + std::string(kTempMark) + std::string(kTempRandom, 'X');
  // mkstemp writes the chosen characters over the X's, so it needs a writable buffer ending in
  // NUL.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return ErrnoError("open " + path, errno);
  std::string tmp(name.data());
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  // mkstemp creates the file with mode 0600; fchmod sets the requested mode exactly, without the
  // umask.
  if (::fchmod(fd, mode) != 0) return fail(ErrnoError("chmod " + path, errno));
  if (auto st = writeAll(fd, data); !st) return fail(Wrap(st.error(), path));
  // Must come before the rename, or a crash could leave the target's name on content that never
  // reached the disk.
  if (::fsync(fd) != 0) return fail(ErrnoError("sync " + path, errno));
  // Does not go through fail: the descriptor is gone even when close reports an error, and a
  // second close could hit a number another thread has just been given.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("close " + path, e);
  }
  int rc = how == replace::kAlways
               ? ::rename(tmp.c_str(), path.c_str())
               : ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && how == replace::kNever && errno == EINVAL) {
    // A file system without the flag: a hard link refuses to replace as well.
    rc = ::link(tmp.c_str(), path.c_str());
    // After the link both names refer to one file, so only the temporary name is dropped.
    if (rc == 0) ::unlink(tmp.c_str());
  }
  if (rc != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("rename " + path, e);
  }
  // The new name is an entry of the directory, which needs its own sync to outlast a power loss.
  // This is best effort; a failure here is not reported.
  SyncDir(dir);
  return Ok();
}

}  // namespace

// The place is noted before writing, and the result of that is dropped, so the write goes ahead
// either way.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  (void)store::NotePlace(dirOf(path), baseOf(path));
  return writeAtomic(path, data, mode, replace::kAlways);
}

// If the target exists, even as a dangling link, this fails with EEXIST and leaves it untouched.
Status CreateFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  (void)store::NotePlace(dirOf(path), baseOf(path));
  return writeAtomic(path, data, mode, replace::kNever);
}

Status detail::WriteFileAtomicUntracked(const std::string& path, std::string_view data,
                                        mode_t mode) {
  return writeAtomic(path, data, mode, replace::kAlways);
}

// Writes under the final name directly, so others can see the file while it is still being filled.
// O_EXCL guarantees that the file was created here, which is why the failure paths may unlink it.
Status WriteNewFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open " + path, errno);
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  };
  if (::fchmod(fd, mode) != 0) return fail(ErrnoError("chmod " + path, errno));  // no umask
  if (auto st = writeAll(fd, data); !st) return fail(Wrap(st.error(), path));
  if (::fsync(fd) != 0) return fail(ErrnoError("sync " + path, errno));
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return ErrnoError("close " + path, e);
  }
  return Ok();
}

void SyncDir(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

// lstat reports a link as itself instead of what it points to. Any lstat failure, a denied
// directory included, gives kMissing.
Kind KindOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Kind::kMissing;
  if (S_ISREG(st.st_mode)) return Kind::kRegular;
  if (S_ISDIR(st.st_mode)) return Kind::kDir;
  if (S_ISLNK(st.st_mode)) return Kind::kLink;
  return Kind::kOther;
}

// Takes the name apart from its end: ".app.conf.tmp-a1B2c3" gives random "a1B2c3", rest
// "app.conf.tmp-" and base "app.conf". The shortest match has 13 characters: dot, one of base,
// five of mark, six random. An empty target accepts any base.
bool IsAtomicTempName(std::string_view name, std::string_view target) {
  if (name.size() < 1 + kTempMark.size() + kTempRandom + 1 || name[0] != '.') return false;
  std::string_view random = name.substr(name.size() - kTempRandom);
  for (char c : random) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  std::string_view rest = name.substr(1, name.size() - 1 - kTempRandom);
  if (!rest.ends_with(kTempMark)) return false;
  std::string_view base = rest.substr(0, rest.size() - kTempMark.size());
  if (base.empty()) return false;
  return target.empty() || base == target;
}

size_t SweepTempFiles(const std::string& dir, std::chrono::seconds minAge,
                      const std::vector<std::string>& targets) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  // On success the stream owns fd and closedir closes it; until then fd also serves fstatat and
  // unlinkat, which keeps them on this very directory.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return 0;
  }
  // Files changed after the cutoff stay, since a writer may still be filling them; minAge should
  // exceed the longest write.
  auto cutoff = std::chrono::system_clock::now() - minAge;
  size_t removed = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    bool ours = targets.empty() && IsAtomicTempName(name);
    for (const auto& t : targets) ours = ours || IsAtomicTempName(name, t);
    if (!ours) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (changed > cutoff) continue;
    if (::unlinkat(fd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

// Creates missing parents first: "a/b/c" recurses to "a/b", then "a", whose parent "." ends the
// descent. An empty path is a success, and the mode is subject to the umask.
Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return ErrnoError("mkdir " + path, ENOTDIR);
  }
  std::string parent = dirOf(path);
  if (parent != path && parent != "." && parent != "/") {
    ORVEX_CHECK(MkdirAll(parent, mode));
  }
  // EEXIST passes because another process may have made the directory since the stat, or, for
  // "a/b/", the recursion on "a/b" just did.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return ErrnoError("mkdir " + path, errno);
  }
  return Ok();
}

Result<std::string> MoveAside(const std::string& path) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string target = path + ".corrupt-" + stamp;
  // The stamp is local time in whole seconds, so further moves within one second get "-1", "-2"
  // and so on.
  for (int i = 1; Exists(target); ++i) target = path + ".corrupt-" + stamp + "-" + std::to_string(i);
  if (::rename(path.c_str(), target.c_str()) != 0) return ErrnoError("rename " + path, errno);
  return target;
}

// An empty path or a failed stat gives the default stamp. A file replaced by rename shows as
// another inode even when size and time agree.
FileStamp StampOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<int64_t>(st.st_size), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_dev), S_ISREG(st.st_mode)};
}

// Follows links, so a dangling link counts as absent here while KindOf calls it kLink.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // ".." removes the element before it: "/a/./b/../c/" becomes "/a/c". With nothing left to
      // remove it is kept in a relative path ("../x") and dropped at the root ("/.." becomes "/").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

// An absolute b is still placed under a: "a" and "/b" give "a/b". The result may leave a, though:
// "a" and "../../b" give "../b".
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return Clean(s);
}

}  // namespace orvex::fs
