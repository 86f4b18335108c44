// The languages of a project directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string_view>

#include "lsp/lsp.h"

namespace orvex::lsp {

namespace {

struct Marker {
  std::string_view language;
  std::vector<std::string_view> files;
};

const Marker kMarkers[] = {
    {"go", {"go.mod", "go.sum"}},
    {"python", {"requirements.txt", "pyproject.toml", "setup.py", "Pipfile", "uv.lock"}},
    {"typescript", {"tsconfig.json", "package.json"}},
    {"javascript", {"package.json"}},
    {"rust", {"Cargo.toml"}},
    {"ruby", {"Gemfile"}},
    {"java", {"pom.xml", "build.gradle"}},
    {"c", {"CMakeLists.txt", "Makefile"}},
    {"cpp", {"CMakeLists.txt"}},
    {"php", {"composer.json"}},
    {"lua", {".luarc.json"}},
    {"docker", {"Dockerfile"}},
};

std::string_view extensionLanguage(std::string_view ext) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {".go", "go"},     {".py", "python"},     {".rs", "rust"},  {".ts", "typescript"},
      {".tsx", "typescript"}, {".js", "javascript"}, {".jsx", "javascript"}, {".rb", "ruby"},
      {".java", "java"}, {".c", "c"},           {".h", "c"},      {".cpp", "cpp"},
      {".lua", "lua"},   {".vue", "vue"},       {".svelte", "svelte"},
  };
  for (const auto& [e, lang] : table) {
    if (e == ext) return lang;
  }
  return {};
}

// A directory entry's type without following a symbolic link; DT_UNKNOWN (some file
// systems) falls back to fstatat with AT_SYMLINK_NOFOLLOW.
bool isDirectory(int dirFd, const struct dirent* de) {
  if (de->d_type != DT_UNKNOWN) return de->d_type == DT_DIR;
  struct stat st{};
  if (fstatat(dirFd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode);
}

}  // namespace

// Only the top level of dir is examined: marker names are checked with one lstat each (a
// symbolic link of that name counts, its target is never read), then at most
// kMaxDetectEntries entries of dir are read, one at a time, keeping nothing but the set of
// languages. A directory of 200,000 files, or `/`, thus costs at most 20 lstat calls and
// 20,000 entries of readdir, whatever lies below it.
std::vector<std::string> DetectProjectLanguages(const std::string& dir) {
  if (dir.empty()) return {};
  std::set<std::string_view> found;
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const Marker& m : kMarkers) {
    for (std::string_view f : m.files) {
      struct stat st{};
      const std::string name(f);
      bool exists = dirFd >= 0
                        ? fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                        : lstat((dir + "/" + name).c_str(), &st) == 0;
      if (exists) {
        found.insert(m.language);
        break;
      }
    }
  }
  if (dirFd >= 0) {
    // fdopendir takes the descriptor over: closedir closes it.
    if (DIR* d = fdopendir(dirFd)) {
      size_t seen = 0;
      while (seen < kMaxDetectEntries) {
        const struct dirent* de = readdir(d);
        if (!de) break;
        ++seen;
        std::string_view name = de->d_name;
        auto dot = name.rfind('.');
        if (dot == std::string_view::npos) continue;
        std::string_view lang = extensionLanguage(name.substr(dot));
        if (lang.empty() || isDirectory(dirfd(d), de)) continue;
        found.insert(lang);
      }
      closedir(d);
    } else {
      close(dirFd);
    }
  }
  return {found.begin(), found.end()};
}

}  // namespace orvex::lsp
