/*
 * Answers requests for files, either from a table held in memory or from disk. Both ways describe
 * the body as a Content, with its type, size, validators and a write callback, and hand it to
 * serveContent, which settles the status and calls the callback when there are bytes to send. The
 * offsets and lengths it passes come from the declared size or from parseRange, which clamps to
 * that size. Caching and encoding headers are set before the handover, because serveContent writes
 * the status line. Type guessing and gzip compression are separate helpers.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>

#include "base/fd.h"
#include "base/strings.h"
#include "http/static.h"

namespace orvex::http {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strings::EqualFold(s.substr(0, prefix.size()), prefix);
}

// The whole string must be digits: a sign, a space, trailing text or an overflow gives false. out
// is meaningful only on true, since "12x" fails after 12 has been stored.
bool parseUint(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// An empty tag stays empty, which later code reads as "no ETag". abc becomes "abc", while a tag
// already quoted or starting with W/" is kept as it is.
std::string quoteETag(std::string_view tag) {
  if (tag.empty()) return {};
  if (tag.front() == '"' || tag.substr(0, 3) == "W/\"") return std::string(tag);
  return "\"" + std::string(tag) + "\"";
}

// The opaque part of an entity tag, without W/.
std::string_view opaqueTag(std::string_view tag) {
  tag = trim(tag);
  if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
  return tag;
}

bool weakTag(std::string_view tag) { return trim(tag).substr(0, 2) == "W/"; }

// Whether a list header (If-None-Match, If-Match) names etag. Weak comparison ignores
// W/ prefixes; strong comparison requires both tags to be strong.
bool tagListMatches(std::string_view list, std::string_view etag, bool strong) {
  if (etag.empty()) return false;
  while (!list.empty()) {
    // Takes one item off the front of the list. Without a comma, substr(0, npos) yields the whole
    // rest and the list becomes empty, which ends the loop.
    std::size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (item == "*") return true;
    // A weak item is only skipped, so a later strong item in the same list can still match.
    if (strong && (weakTag(item) || weakTag(etag))) continue;
    if (!item.empty() && opaqueTag(item) == opaqueTag(etag)) return true;
  }
  return false;
}

// Looks for a gzip item in Accept-Encoding. "br, gzip;q=0.5" accepts it, "gzip;q=0" refuses it,
// and a missing header gives false. The first gzip item decides, and a "*" item is not taken as
// gzip.
bool acceptsGzip(const Request& req) {
  std::string_view list;
  std::string value = req.Header("Accept-Encoding");
  // list is a view into value, so value has to stay alive and unchanged for the whole loop.
  list = value;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    std::size_t semi = item.find(';');
    if (!strings::EqualFold(trim(item.substr(0, semi)), "gzip")) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = trim(item.substr(semi + 1));
    if (param.substr(0, 2) != "q=" && param.substr(0, 2) != "Q=") return true;
    std::string_view q = param.substr(2);
    // q=0, q=0.0, q=0.000 refuse the coding.
    return q.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

// HTTP dates carry whole seconds, so file times are cut to seconds before a comparison. Otherwise
// a file changed at 10.7 s would look newer than its own Last-Modified of 10 s.
std::chrono::seconds toSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
}

// One answerable resource: what the conditional and range logic needs to know.
struct Content {
  std::string content_type;
  std::uint64_t size = 0;
  std::optional<TimePoint> modtime;
  std::string etag;  // quoted; may be empty
  // Writes bytes [offset, offset + length); false when the client is gone.
  std::function<bool(ResponseWriter&, std::uint64_t offset, std::uint64_t length)> write;
};

// Set by parseRange so that start + length never exceeds the content size and length is at least
// 1.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// kNone means send the whole body, whether the header was malformed or asked for several ranges;
// kUnsatisfiable leads to a 416.
enum class RangeResult { kNone, kOne, kUnsatisfiable };

// Parses "bytes=a-b,...". A malformed header, or more than one satisfiable range, is
// ignored (the whole body is sent).
RangeResult parseRange(std::string_view header, std::uint64_t size, ByteRange& out) {
  if (!startsWithFold(header, "bytes=")) return RangeResult::kNone;
  std::string_view list = header.substr(6);
  // Counts the ranges that overlap the content, while any records whether the list held an item at
  // all. out is filled by the first such range and is to be used only when the result is kOne.
  int satisfiable = 0;
  bool any = false;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (item.empty()) continue;
    any = true;
    std::size_t dash = item.find('-');
    if (dash == std::string_view::npos) return RangeResult::kNone;
    std::string_view first = trim(item.substr(0, dash));
    std::string_view last = trim(item.substr(dash + 1));
    ByteRange r;
    // The suffix form asks for the last n bytes: with size 1000, "-200" gives start 800 and length
    // 200, and "-5000" is cut to the whole content.
    if (first.empty()) {
      std::uint64_t n = 0;
      if (!parseUint(last, n)) return RangeResult::kNone;
      // "-0" and suffixes of empty content are well formed but select nothing, so they are skipped
      // rather than making the header malformed.
      if (n == 0 || size == 0) continue;
      if (n > size) n = size;
      r = {size - n, n};
    } else {
      std::uint64_t a = 0, b = 0;
      if (!parseUint(first, a)) return RangeResult::kNone;
      if (last.empty()) {
        // An open end runs to the last byte: with size 1000, "900-" gives start 900 and length
        // 100. Size 0 is handled apart because size - 1 would wrap around.
        b = size == 0 ? 0 : size - 1;
      } else if (!parseUint(last, b) || b < a) {
        return RangeResult::kNone;
      }
      // This test has to precede the clamp below: past it size is at least 1, so size - 1 cannot
      // wrap. With size 1000, "900-2000" becomes 900 to 999, while "1000-" is skipped.
      if (a >= size) continue;
      if (b >= size) b = size - 1;
      r = {a, b - a + 1};
    }
    if (++satisfiable == 1) out = r;
  }
  // A list with no items, such as "bytes=" or "bytes=,", is ignored instead of being answered with
  // 416.
  if (!any) return RangeResult::kNone;
  if (satisfiable == 0) return RangeResult::kUnsatisfiable;
  return satisfiable == 1 ? RangeResult::kOne : RangeResult::kNone;
}

// Drops the headers that describe a body, because a 304 has none; Content-Encoding may already
// have been set by serveFile. Last-Modified goes too when an ETag is there to identify the
// content.
void writeNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("ETag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Answers with the whole content, one range of it, or a conditional status.
void serveContent(const Request& req, ResponseWriter& w, const Content& c) {
  bool get_or_head = req.method() == "GET" || req.method() == "HEAD";
  // The validators are set before the preconditions are checked, so a 304 carries the ETag, and
  // writeNotModified can see that it exists.
  if (c.modtime) w.SetHeader("Last-Modified", FormatHTTPDate(*c.modtime));
  if (!c.etag.empty()) w.SetHeader("ETag", c.etag);

  // Preconditions, in the order of RFC 9110 section 13.2.2.
  std::string if_match = req.Header("If-Match");
  TimePoint t;
  // If-Match takes precedence: when it is present, the else branch with If-Unmodified-Since is not
  // evaluated, even if the tag matched. The comparison is strong, so weak tags do not satisfy it.
  if (!if_match.empty()) {
    if (!tagListMatches(if_match, c.etag, true)) {
      w.WriteHeader(412);
      return;
    }
  } else if (std::string ius = req.Header("If-Unmodified-Since");
             !ius.empty() && c.modtime && ParseHTTPDate(ius, t) &&
             toSeconds(*c.modtime) > toSeconds(t)) {
    w.WriteHeader(412);
    return;
  }
  std::string if_none_match = req.Header("If-None-Match");
  // A present If-None-Match likewise switches off If-Modified-Since, even when no tag matches.
  // Falling back to the date could give a 304 for content that changed within the same second.
  if (!if_none_match.empty()) {
    if (tagListMatches(if_none_match, c.etag, false)) {
      if (get_or_head) {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return;
    }
  } else if (std::string ims = req.Header("If-Modified-Since");
             !ims.empty() && get_or_head && c.modtime && ParseHTTPDate(ims, t) &&
             toSeconds(*c.modtime) <= toSeconds(t)) {
    writeNotModified(w);
    return;
  }

  w.SetHeader("Content-Type", c.content_type);
  w.SetHeader("Accept-Ranges", "bytes");
  std::uint64_t offset = 0, length = c.size;
  int status = 200;
  std::string range = req.Header("Range");
  if (!range.empty() && get_or_head) {
    // If-Range: the range applies only to the representation the client already has.
    std::string if_range = req.Header("If-Range");
    // Failing If-Range is not an error: the range is dropped and the full content goes out with
    // 200, so the client does not join parts of two different versions.
    bool range_ok = true;
    if (!if_range.empty()) {
      if (if_range.front() == '"' || if_range.substr(0, 2) == "W/") {
        range_ok = tagListMatches(if_range, c.etag, true);
      } else {
        // The date must be equal, not merely later, and an unparsable date or content without a
        // modtime also drops the range.
        range_ok = c.modtime && ParseHTTPDate(if_range, t) && toSeconds(*c.modtime) == toSeconds(t);
      }
    }
    ByteRange r;
    switch (range_ok ? parseRange(range, c.size, r) : RangeResult::kNone) {
      case RangeResult::kUnsatisfiable:
        w.Header().Del("Content-Type");
        w.SetHeader("Content-Range", "bytes */" + std::to_string(c.size));
        PlainError(w, "invalid range: failed to overlap", 416);
        return;
      case RangeResult::kOne:
        offset = r.start;
        length = r.length;
        status = 206;
        // The last position is inclusive, hence the - 1: start 100 and length 50 of 1000 bytes
        // give "bytes 100-149/1000".
        w.SetHeader("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                         std::to_string(r.start + r.length - 1) + "/" +
                                         std::to_string(c.size));
        break;
      case RangeResult::kNone:
        break;
    }
  }
  // This is the length of the part being sent, not of the whole content. A HEAD request gets the
  // same value as GET but no body.
  w.SetHeader("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  // The callback's result is dropped, since the status and headers have already been written and
  // no other answer can follow.
  if (req.method() != "HEAD" && length > 0) c.write(w, offset, length);
}

struct ExtType {
  const char* ext;
  const char* type;
};

// Extensions are listed in lower case with their dot, the form in which ContentTypeForPath looks
// them up; an entry in another form would not match.
constexpr ExtType kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/x-icon"},
    {".bmp", "image/bmp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
    {".txt", "text/plain; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
};

}  // namespace

std::string ContentTypeForPath(std::string_view path) {
  // Only the last path element counts, so the dot in "v1.2/readme" is not taken for an extension.
  // The last dot decides: "a.tar.gz" is looked up as ".gz".
  std::size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = strings::ToLower(base.substr(dot));
  for (const ExtType& t : kTypes)
    if (ext == t.ext) return t.type;
  return {};
}

// Tests run from the specific to the general: byte order marks, markup, binary signatures, then a
// scan for control bytes. Empty data matches none of them and comes out as text/plain.
std::string DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  auto has = [&](std::string_view sig) { return data.substr(0, sig.size()) == sig; };
  if (data.size() >= 3 && has("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (has("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (has("\xFF\xFE")) return "text/plain; charset=utf-16le";

  std::string_view text = data;
  // strchr also finds the terminating NUL of its set, so the extra test on text.front() stops a
  // zero byte from being skipped as whitespace.
  while (!text.empty() && std::strchr("\t\n\x0c\r ", text.front()) != nullptr && text.front())
    text.remove_prefix(1);
  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML",
                                               "<HTML",
                                               "<HEAD",
                                               "<SCRIPT",
                                               "<IFRAME",
                                               "<H1",
                                               "<DIV",
                                               "<FONT",
                                               "<TABLE",
                                               "<A",
                                               "<STYLE",
                                               "<TITLE",
                                               "<B",
                                               "<BODY",
                                               "<BR",
                                               "<P",
                                               "<!--"};
  for (std::string_view sig : kHTML) {
    if (!startsWithFold(text, sig)) continue;
    if (sig == "<!--") return "text/html; charset=utf-8";
    // The tag name must end here, by a space or ">". This keeps "<B" from matching "<BLOB" and
    // lets "<BODY>" go on to its own entry. A comment opener needs no such end.
    if (text.size() > sig.size() && (text[sig.size()] == ' ' || text[sig.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (startsWithFold(text, "<?xml")) return "text/xml; charset=utf-8";

  using namespace std::string_view_literals;
  if (has("%PDF-")) return "application/pdf";
  if (has("GIF87a") || has("GIF89a")) return "image/gif";
  if (has("\x89PNG\r\n\x1a\n")) return "image/png";
  if (has("\xFF\xD8\xFF")) return "image/jpeg";
  // Bytes 4 to 7 of a RIFF file hold its length, so the format name is compared from offset 8. The
  // size test comes first because substr throws when its start lies past the end.
  if (has("RIFF") && data.size() >= 14 && data.substr(8, 6) == "WEBPVP") return "image/webp";
  // The sv suffix keeps the zero bytes; a plain literal would be cut at its first NUL and, being
  // empty, match any data.
  if (has("\x00\x00\x01\x00"sv)) return "image/x-icon";
  // The literal is split because a hex escape takes in every hex digit after it, and the "a" of
  // "asm" is one.
  if (has("\x00"
          "asm"sv))
    return "application/wasm";
  if (has("wOFF")) return "font/woff";
  if (has("wOF2")) return "font/woff2";
  if (has("\x1F\x8B\x08")) return "application/x-gzip";
  if (has("PK\x03\x04")) return "application/zip";

  // Control bytes that do not occur in plain text mark the data as binary. Tab, line feed, form
  // feed, carriage return and escape (0x1B) are allowed, as are bytes from 0x80 up, so UTF-8 text
  // passes.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

Result<std::string> GzipCompress(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead of
  // its own wrapper.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return Error("gzip: cannot initialise the compressor");
  std::string out;
  // deflateBound gives the worst-case output size, which lets one deflate call with Z_FINISH do
  // all the work without a loop.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // The count is read before deflateEnd releases the stream, and the end call comes before the
  // result check so that a failure frees it too.
  std::size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error("gzip: compression failed");
  out.resize(produced);
  return out;
}

// EmbeddedFS

EmbeddedFS::EmbeddedFS(const std::vector<EmbeddedFile>& files) {
  for (const EmbeddedFile& f : files) {
    std::string_view p = f.path;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    // Keys have no leading slash, the form Find searches for. emplace keeps the first file when
    // two paths end up equal, such as "/a.js" and "a.js". Only views are copied, so the files'
    // bytes must outlive this object.
    files_.emplace(std::string(p), f);
  }
}

const EmbeddedFile* EmbeddedFS::Find(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // The map's std::less<> comparator allows a lookup by string_view without building a string.
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

void EmbeddedFS::ServeHTTP(const Request& req, ResponseWriter& w) const {
  serveFile(req, w, req.path());
}

// The dot may stand anywhere in the path: "/users/42" gets index.html, while "/v1.2/users" is
// looked up as a file and may give 404.
void EmbeddedFS::ServeSinglePage(const Request& req, ResponseWriter& w) const {
  const std::string& path = req.path();
  if (path != "/" && path.find('.') == std::string::npos) {
    serveFile(req, w, "/");
    return;
  }
  serveFile(req, w, path);
}

Handler EmbeddedFS::FileServer() const {
  return [this](const Request& req, ResponseWriter& w) { ServeHTTP(req, w); };
}

Handler EmbeddedFS::SinglePageHandler() const {
  return [this](const Request& req, ResponseWriter& w) { ServeSinglePage(req, w); };
}

void EmbeddedFS::serveFile(const Request& req, ResponseWriter& w, std::string_view path) const {
  // The leading slash makes the test match a whole path element, so "/docs/index.html" is
  // redirected but "/myindex.html" is not.
  constexpr std::string_view kIndex = "/index.html";
  // index.html is reached through its directory.
  if (path.size() >= kIndex.size() && path.substr(path.size() - kIndex.size()) == kIndex) {
    Redirect(req, w, "./", 301);
    return;
  }
  std::string name(path);
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  // A directory stands for its index: "/" becomes "index.html" and "/docs/" becomes
  // "docs/index.html". Appending it here, after the redirect test, avoids a redirect loop.
  if (name.empty() || name.back() == '/') name += "index.html";
  const EmbeddedFile* f = Find(name);
  if (f == nullptr) {
    NotFound(w);
    return;
  }

  // Set only once the file is found, so a 404 is not given a long cache life. Only the root
  // index.html gets no-cache; other files outside assets/ get no Cache-Control.
  if (name.rfind("assets/", 0) == 0) {
    w.SetHeader("Cache-Control", "public, max-age=31536000, immutable");
  } else if (name == "index.html") {
    w.SetHeader("Cache-Control", "no-cache");
  }
  std::string type = ContentTypeForPath(name);
  // The guess uses the uncompressed data; the gzip variant would be recognised as a gzip file
  // instead of what it contains.
  if (type.empty()) type = DetectContentType(f->data);

  std::string_view body = f->data;
  // The "-gzip" insertion below goes in front of the last character, which has to be the closing
  // quote: "v1" becomes "v1-gzip".
  std::string etag = quoteETag(f->etag);
  if (!f->gzip_data.empty()) {
    // Set even when the plain form is sent, so that a shared cache does not hand one form to
    // clients that asked for the other.
    w.SetHeader("Vary", "Accept-Encoding");
    if (acceptsGzip(req)) {
      body = f->gzip_data;
      w.SetHeader("Content-Encoding", "gzip");
      // The compressed form is a representation of its own and needs its own tag.
      if (!etag.empty()) etag.insert(etag.size() - 1, "-gzip");
    }
  }

  Content c;
  c.content_type = type;
  // Size and ranges refer to the form being sent, so for gzip they count compressed bytes.
  c.size = body.size();
  c.etag = etag;
  c.write = [body](ResponseWriter& rw, std::uint64_t offset, std::uint64_t length) {
    return rw.Write(body.substr(offset, length));
  };
  serveContent(req, w, c);
}

// Files on disk

void ServeFile(const Request& req, ResponseWriter& w, const std::string& path,
               std::string_view contentType) {
  // A request path that climbs out of its directory is refused outright.
  std::string_view rp = req.path();
  // Walks the path element by element and refuses only an element that is exactly "..", so "/a..b"
  // passes.
  for (std::size_t i = 0; i <= rp.size();) {
    std::size_t j = rp.find('/', i);
    if (j == std::string_view::npos) j = rp.size();
    if (rp.substr(i, j - i) == "..") {
      PlainError(w, "invalid URL path", 400);
      return;
    }
    i = j + 1;
  }

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved at once, before another call can overwrite it.
    int err = errno;
    if (err == EACCES || err == EPERM) {
      PlainError(w, "403 Forbidden", 403);
    } else if (err == ENOENT || err == ENOTDIR) {
      NotFound(w);
    } else {
      PlainError(w, "500 Internal Server Error", 500);
    }
    return;
  }
  process::Fd closer(fd);

  struct stat st {};
  // The check is made on the open descriptor, so type, size and time belong to the very file that
  // will be read. Anything but a regular file gives 404.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || !S_ISREG(st.st_mode)) {
    NotFound(w);
    return;
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  auto mtime = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));

  // Reads until n bytes are there, since pread may return fewer, and retries after a signal. End
  // of file and errors both end in a short count. pread leaves the file position alone, so reading
  // the head for type detection does not affect the body.
  auto readAt = [fd](char* buf, std::size_t n, std::uint64_t off) -> std::size_t {
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  };

  Content c;
  c.content_type = contentType.empty() ? ContentTypeForPath(path) : std::string(contentType);
  if (c.content_type.empty()) {
    // 512 bytes is as much as DetectContentType looks at.
    char head[512];
    std::size_t n = readAt(head, sizeof head, 0);
    c.content_type = DetectContentType(std::string_view(head, n));
  }
  c.size = size;
  c.modtime = mtime;
  char tag[64];
  // The tag joins the modification time, in clock ticks, and the size, both in hex, so a change to
  // either gives a new tag; a size of 4096 ends it in "-1000". Two 16-digit numbers with their
  // punctuation fit well within the buffer.
  std::snprintf(tag, sizeof tag, "\"%llx-%llx\"",
                static_cast<unsigned long long>(mtime.time_since_epoch().count()),
                static_cast<unsigned long long>(size));
  c.etag = tag;
  // readAt is captured by reference, which holds because serveContent calls the callback before
  // this function returns.
  c.write = [&readAt](ResponseWriter& rw, std::uint64_t offset, std::uint64_t length) {
    std::string buf(64 * 1024, '\0');
    while (length > 0) {
      // Sends at most 64 KiB at a time, so memory use does not grow with the file: 150000 bytes go
      // out as 65536, 65536 and 18928.
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
      std::size_t got = readAt(buf.data(), want, offset);
      if (got == 0) return false;  // the file shrank: the short body ends the connection
      if (!rw.Write(std::string_view(buf.data(), got))) return false;
      offset += got;
      length -= got;
    }
    return true;
  };
  serveContent(req, w, c);
}

}  // namespace orvex::http
