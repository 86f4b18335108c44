// read_file, list_files, search_files and grep_content: read-only views of the file system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "agent/glob.h"
#include "agent/grep.h"
#include "agent/tools.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/paths.h"

namespace orvex::agent {

std::string expandHome(std::string_view path) {
  if (path.empty()) return "";
  bool tilde = path == "~";
  if (!tilde && !path.starts_with("~/")) return std::string(path);
  auto home = paths::HomeDir();
  std::string h = home ? *home : std::string();
  if (tilde) return h;
  return fs::Join(h, path.substr(2));
}

namespace {

constexpr int64_t kMaxReadLines = 2000;
constexpr size_t kBinaryProbe = 8000;  // leading bytes checked for NUL by read_file
constexpr size_t kSearchLimit = 100;
// The longest list_files answer; the listing ends with kListCut beyond it.
constexpr size_t kMaxListing = 4u << 20;
constexpr std::string_view kListCut = "... [listing truncated]\n";

ToolResponse fail(std::string text) { return ToolResponse{std::move(text), true, {}}; }
ToolResponse ok(std::string text) { return ToolResponse{std::move(text), false, {}}; }
ToolResponse cancelled() { return fail(std::string(kCancelled)); }

using process::Fd;

// ---- read_file ----

// What a file that is not a regular file (nor a directory) is, for the refusal.
std::string_view kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "special file";
}

// Only regular files are read: a pipe, socket or device could block for ever or never end.
Status checkReadable(const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) return ErrnoError("read " + path, EISDIR);
  if (!S_ISREG(mode)) return Error(fmt::format("{}: not a regular file ({})", path, kindOf(mode)));
  return Ok();
}

// Numbered lines [offset, offset+limit) of the file, reading only as far as they reach.
Result<std::string> readFileLimited(const std::string& path, int64_t offset, int64_t limit,
                                    const std::stop_token& stop) {
  int64_t start = std::max<int64_t>(offset, 0);
  int64_t count = limit >= 1 && limit <= kMaxReadLines ? limit : kMaxReadLines;
  int64_t end = start + count;

  // Links are followed; what they lead to is checked before it is opened (opening a device
  // may act on it), then again once open without blocking, in case it changed meanwhile.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ErrnoError("open " + path, errno);
  ORVEX_CHECK(checkReadable(path, st.st_mode));
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!f.valid()) return ErrnoError("open " + path, errno);
  if (::fstat(f.get(), &st) != 0) return ErrnoError("stat " + path, errno);
  ORVEX_CHECK(checkReadable(path, st.st_mode));

  std::string out;
  std::unique_ptr<char[]> buf(new char[64 * 1024]);
  int64_t line = 0;  // index of the line being read
  auto beginLine = [&] {
    if (line >= start && line < end) out += fmt::format("{:6d}\t", line + 1);
  };
  beginLine();
  size_t probed = 0;
  for (;;) {
    if (stop.stop_requested()) return Error(std::string(kCancelled));
    ssize_t n = ::read(f.get(), buf.get(), 64 * 1024);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read " + path, errno);
    if (n == 0) break;
    std::string_view chunk(buf.get(), static_cast<size_t>(n));
    if (probed < kBinaryProbe) {
      size_t k = std::min(chunk.size(), kBinaryProbe - probed);
      if (std::memchr(chunk.data(), '\0', k) != nullptr) {
        return Error(path + ": binary file");
      }
      probed += k;
    }
    while (!chunk.empty()) {
      const char* nl = static_cast<const char*>(std::memchr(chunk.data(), '\n', chunk.size()));
      size_t len = nl ? static_cast<size_t>(nl - chunk.data()) : chunk.size();
      bool inRange = line >= start && line < end;
      if (inRange) out.append(chunk.data(), len);
      if (!nl) break;
      if (inRange) out.push_back('\n');
      chunk.remove_prefix(len + 1);
      ++line;
      if (line >= end) return out;
      beginLine();
    }
  }
  if (line >= start && line < end) out.push_back('\n');
  return out;
}

ToolResponse readFileHandler(const ToolContext& ctx, const ReadFileParams& p) {
  if (p.Path.empty()) return fail("path is required");
  auto r = readFileLimited(expandHome(p.Path), p.Offset, p.Limit, ctx.stop);
  if (ctx.stop.stop_requested()) return cancelled();
  if (!r) return fail("read error: " + r.error().message());
  return ok(std::move(*r));
}

// ---- list_files ----

// The tree below path into out; a link to a directory is listed, not entered (only the top
// directory may be reached through one). Ends early on a stop or once out is full.
Status listDirTree(const std::string& path, int maxDepth, int level, std::string& out,
                   const std::stop_token& stop) {
  auto entries = readDirSorted(path, level == 0);
  if (!entries) return entries.error();
  std::string indent(static_cast<size_t>(level) * 2, ' ');
  for (const auto& e : *entries) {
    if (stop.stop_requested() || out.size() > kMaxListing) return Ok();
    if (e.name.starts_with('.')) continue;
    out += indent;
    out += e.name;
    if (!e.isDir) {
      out.push_back('\n');
      continue;
    }
    out += "/\n";
    // A subdirectory that cannot be read keeps its own line only.
    if (level < maxDepth) {
      (void)listDirTree(joinClean(path, e.name), maxDepth, level + 1, out, stop);
    }
  }
  return Ok();
}

ToolResponse listFilesHandler(const ToolContext& ctx, const ListFilesParams& p) {
  std::string dir = expandHome(p.Path);
  if (dir.empty()) {
    auto home = paths::HomeDir();
    dir = home ? *home : std::string();
  }
  int maxDepth = p.Depth <= 0 ? 1 : p.Depth > 3 ? 3 : static_cast<int>(p.Depth);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return fail("list error: " + ErrnoError("stat " + dir, errno).message());
  if (!S_ISDIR(st.st_mode)) return ok(dir + "\n");
  std::string out;
  if (auto s = listDirTree(dir, maxDepth, 0, out, ctx.stop); !s)
    return fail("list error: " + s.error().message());
  if (ctx.stop.stop_requested()) return cancelled();
  if (out.size() > kMaxListing) {
    out.resize(out.rfind('\n', kMaxListing - 1) + 1);
    out += kListCut;
  }
  return ok(std::move(out));
}

// ---- search_files ----

ToolResponse searchFilesHandler(const ToolContext& ctx, const SearchFilesParams& p) {
  if (p.Pattern.empty()) return fail("pattern is required");
  std::string dir = expandHome(p.Path);
  if (dir.empty()) dir = ".";
  auto matches = glob(fs::Join(dir, p.Pattern), kSearchLimit, ctx.stop);
  if (ctx.stop.stop_requested()) return cancelled();
  if (!matches) return fail("glob error: " + matches.error().message());
  if (matches->empty()) return ok("No files found matching pattern.");
  std::string out;
  for (const auto& m : *matches) {
    out += m;
    out.push_back('\n');
  }
  return ok(std::move(out));
}

// ---- grep_content ----

ToolResponse grepContentHandler(const ToolContext& ctx, const GrepContentParams& p) {
  if (p.Pattern.empty()) return fail("pattern is required");
  std::string root = expandHome(p.Path);
  if (root.empty()) root = ".";
  auto out = grepFiles(p.Pattern, root, {.include = p.Include, .stop = ctx.stop});
  if (ctx.stop.stop_requested()) return cancelled();
  if (!out) return fail("grep error: " + out.error().message());
  if (out->empty()) return ok("No matches found.");
  return ok(std::move(*out));
}

}  // namespace

Result<ToolDefinition> NewReadFileTool() {
  return NewTool<ReadFileParams>(
      "read_file",
      "Read file contents from the local filesystem. Returns the file content with line "
      "numbers. Supports offset/limit for reading specific sections of large files.",
      [](const ToolContext& ctx, const ReadFileParams& p) { return readFileHandler(ctx, p); });
}

Result<ToolDefinition> NewListFilesTool() {
  return NewTool<ListFilesParams>(
      "list_files",
      "List files and directories at a given path. Shows directory tree structure with file "
      "names. Useful for exploring project structure or finding specific files.",
      [](const ToolContext& ctx, const ListFilesParams& p) { return listFilesHandler(ctx, p); });
}

Result<ToolDefinition> NewSearchFilesTool() {
  return NewTool<SearchFilesParams>(
      "search_files",
      "Search for files by name pattern using glob syntax. Use * for any characters, ** for "
      "recursive matching. Returns matching file paths sorted by name.",
      [](const ToolContext& ctx, const SearchFilesParams& p) {
        return searchFilesHandler(ctx, p);
      });
}

Result<ToolDefinition> NewGrepContentTool() {
  return NewTool<GrepContentParams>(
      "grep_content",
      "Search for text patterns inside file contents. Returns matching lines with file paths "
      "and line numbers. Use include to filter by file extension.",
      [](const ToolContext& ctx, const GrepContentParams& p) {
        return grepContentHandler(ctx, p);
      });
}

}  // namespace orvex::agent
