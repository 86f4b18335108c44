// orvex_embed: turns a directory of built console files into one C++ source that defines
// orvex::assets::ConsoleFiles().
//
//   orvex_embed <dist-dir> <output.cpp>
//
// Each file becomes a string literal (g++ parses long literals far faster than brace-enclosed
// byte lists), with a gzip variant for text types when it is smaller, and a strong ETag
// derived from a SHA-256 of the bytes. The output is rewritten only when its text changes, so
// an unchanged console does not recompile anything.

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string path;  // relative, with '/' separators
  std::string data;
  std::string gzip;  // empty when none
  std::string etag;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("open " + p.string() + ": cannot read");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("read " + p.string() + ": I/O error");
  return s;
}

bool compressible(const std::string& path) {
  static const std::set<std::string> kExt = {".html", ".js",  ".mjs", ".css", ".svg",
                                             ".json", ".map", ".txt", ".xml", ".webmanifest"};
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return kExt.count(ext) > 0;
}

// gzip at level 9 with a zero timestamp, so the same input always gives the same bytes.
std::string gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: deflateInit2 failed");
  }
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
  out.resize(n);
  return out;
}

std::string etag(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("etag: SHA-256 failed");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (unsigned int i = 0; i < 16 && i < len; ++i) {
    tag += kHex[md[i] >> 4];
    tag += kHex[md[i] & 15];
  }
  tag += '"';
  return tag;
}

// Appends data as adjacent C++ string literals of bounded line length. Octal escapes are always
// three digits so that a following digit never joins them; '?' is escaped against trigraphs.
void appendLiteral(std::string& out, std::string_view data, const char* indent) {
  static const char kOct[] = "01234567";
  if (data.empty()) {
    out += indent;
    out += "\"\"";
    return;
  }
  size_t col = 0;
  bool open = false;
  for (size_t i = 0; i < data.size(); ++i) {
    if (!open) {
      out += indent;
      out += '"';
      open = true;
      col = 0;
    }
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\' || c == '?') {
      out += '\\';
      out += static_cast<char>(c);
      col += 2;
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      col += 1;
    } else {
      out += '\\';
      out += kOct[c >> 6];
      out += kOct[(c >> 3) & 7];
      out += kOct[c & 7];
      col += 4;
    }
    if ((c == '\n' || col >= 120) && i + 1 < data.size()) {
      out += "\"\n";
      open = false;
    }
  }
  out += '"';
}

// A path for a // comment: no control characters and no trailing backslash line splice.
std::string commentSafe(std::string s) {
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == 0x7f) c = '_';
  }
  return s;
}

std::vector<Entry> collect(const fs::path& root) {
  if (!fs::is_directory(root)) {
    throw std::runtime_error(root.string() + ": not a directory (was the console built?)");
  }
  std::vector<Entry> entries;
  for (const auto& de : fs::recursive_directory_iterator(root)) {
    if (!de.is_regular_file()) continue;
    Entry e;
    e.path = de.path().lexically_relative(root).generic_string();
    e.data = readFile(de.path());
    if (compressible(e.path) && !e.data.empty()) {
      std::string z = gzip(e.data);
      if (z.size() < e.data.size()) e.gzip = std::move(z);
    }
    e.etag = etag(e.data);
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  if (std::none_of(entries.begin(), entries.end(),
                   [](const Entry& e) { return e.path == "index.html"; })) {
    throw std::runtime_error(root.string() + ": no index.html");
  }
  return entries;
}

std::string render(const std::vector<Entry>& entries) {
  std::string out;
  out +=
      "// Generated by orvex_embed from the built console. Do not edit.\n"
      "#include \"assets/console_assets.h\"\n\n"
      "namespace orvex::assets {\n"
      "namespace {\n\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    out += "// " + commentSafe(e.path) + "\n";
    out += "const char kData" + std::to_string(i) + "[] =\n";
    appendLiteral(out, e.data, "    ");
    out += ";\n";
    if (!e.gzip.empty()) {
      out += "const char kGzip" + std::to_string(i) + "[] =\n";
      appendLiteral(out, e.gzip, "    ");
      out += ";\n";
    }
    out += "\n";
  }
  out +=
      "}  // namespace\n\n"
      "const std::vector<ConsoleFile>& ConsoleFiles() {\n"
      "  static const std::vector<ConsoleFile> files = {\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    std::string n = std::to_string(i);
    out += "      {\n";
    appendLiteral(out, e.path, "          ");
    out += ",\n          {kData" + n + ", " + std::to_string(e.data.size()) + "},\n";
    if (e.gzip.empty()) {
      out += "          {},\n";
    } else {
      out += "          {kGzip" + n + ", " + std::to_string(e.gzip.size()) + "},\n";
    }
    appendLiteral(out, e.etag, "          ");
    out += ",\n      },\n";
  }
  out +=
      "  };\n"
      "  return files;\n"
      "}\n\n"
      "}  // namespace orvex::assets\n";
  return out;
}

// Writes text to path unless the file already holds exactly that text. Returns true when written.
bool writeIfChanged(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (old == text) return false;
    }
  }
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) throw std::runtime_error("write " + tmp.string() + ": failed");
  }
  fs::rename(tmp, path);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: orvex_embed <dist-dir> <output.cpp>\n";
    return 2;
  }
  try {
    std::vector<Entry> entries = collect(argv[1]);
    if (writeIfChanged(argv[2], render(entries))) {
      size_t raw = 0, zipped = 0;
      for (const Entry& e : entries) {
        raw += e.data.size();
        zipped += e.gzip.size();
      }
      std::cout << "orvex_embed: " << entries.size() << " files, " << raw << " bytes (" << zipped
                << " bytes of gzip variants)\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "orvex_embed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
