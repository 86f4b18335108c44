/*
 * Keeps attached images as files in a directory and obtains text descriptions of them from a
 * vision service. saveImage decodes a data URI and returns the bare file name, which OpenImage and
 * cleanupImages later take together with the same directory. describeImages works from the
 * attachments' data URIs instead of the saved files, calling callVLM for one image after another.
 */
#include "chat/images.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "base/strings.h"
#include "base/base64.h"
#include "base/fs.h"
#include "base/httpclient.h"
#include "chat/prompts.h"

namespace orvex::chat {

std::string_view visionPrompt() { return prompts::kVisionPrompt; }

// What precedes the first comma is not examined: "data:image/png;base64,AAAA" decodes just "AAAA".
// The size limit applies to the decoded bytes, not to the longer base64 text.
Result<std::string> decodeDataURI(std::string_view dataURI) {
  auto comma = dataURI.find(',');
  if (comma == std::string_view::npos) return Invalid("invalid data URI");
  auto data = base64::Decode(dataURI.substr(comma + 1));
  if (!data) return Wrap(data.error(), "base64 decode").As(ErrorKind::kInvalid);
  if (data->size() > kMaxImageBytes) {
    return Error(ErrorKind::kTooLarge, "image too large (max 10MB)");
  }
  return std::move(*data);
}

namespace {

// Tells apart images saved within the same millisecond. It starts again at zero with the process,
// so the time in the name is needed too.
std::atomic<uint64_t> imageCounter{0};

// An image that cannot be opened: a missing name, a link or another kind of file is
// kNotFound, one this process may not read kForbidden, anything else kInternal.
Error openError(const std::string& context, int err) {
  ErrorKind kind = ErrorKind::kInternal;
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG: kind = ErrorKind::kNotFound; break;
    case EACCES:
    case EPERM: kind = ErrorKind::kForbidden; break;
    default: break;
  }
  return ErrnoError(context, err).As(kind);
}

// Any type other than these two, PNG included, gets ".png", and OpenImage later derives the
// content type from that extension.
std::string_view extensionFor(std::string_view mimeType) {
  if (mimeType == "image/jpeg") return ".jpg";
  if (mimeType == "image/webp") return ".webp";
  return ".png";
}

}  // namespace

// The first JPEG of a process is named by the time in milliseconds followed by "-1.jpg". The
// client's file name plays no part, and mode 0600 keeps the file to its owner.
Result<std::string> saveImage(const std::string& dir, std::string_view dataURI,
                              std::string_view /*filename*/, std::string_view mimeType) {
  ORVEX_TRY(std::string bytes, decodeDataURI(dataURI));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::string name =
      fmt::format("{}-{}{}", ms, imageCounter.fetch_add(1) + 1, extensionFor(mimeType));
  if (auto st = fs::WriteFileAtomic(fs::Join(dir, name), bytes, 0600); !st) {
    return Wrap(st.error(), "write image");
  }
  return name;
}

// Reduces the name to its last component, so "a/b.png" leads to "b.png" directly in dir.
std::string imagePath(const std::string& dir, std::string_view name) {
  std::string base = std::filesystem::path(std::string(name)).filename().string();
  return fs::Join(dir, base);
}

bool validImageName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 makes the NUL byte part of the set; without it the literal would end
  // before that byte.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The returned ImageFile owns the open descriptor, so the content is read from the very file that
// was checked here.
Result<ImageFile> OpenImage(const std::string& dir, std::string_view name) {
  // Cut at the first NUL so that the error message holds printable text up to there.
  std::string shown(name.substr(0, name.find('\0')));
  if (!validImageName(name)) return openError("open " + shown, ENOENT);
  std::string path = fs::Join(dir, name);
  // O_NOFOLLOW makes a link as the last component fail with ELOOP, reported as kNotFound.
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer, which the S_ISREG test then
  // turns away.
  process::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!f.valid()) return openError("open " + path, errno);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return openError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return openError("open " + path, ENOENT);
  std::string ext = strings::ToLower(std::filesystem::path(path).extension().string());
  std::string type = "application/octet-stream";
  if (ext == ".jpg" || ext == ".jpeg") type = "image/jpeg";
  if (ext == ".png") type = "image/png";
  if (ext == ".webp") type = "image/webp";
  return ImageFile{std::move(f), std::move(type)};
}

// Best effort: the error_code overload lets a failed removal pass without an exception, and the
// remaining names are still handled. A name such as "a/" has an empty last component and is
// skipped.
void cleanupImages(const std::string& dir, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::string base = std::filesystem::path(name).filename().string();
    if (!validImageName(base)) continue;
    std::error_code ec;
    std::filesystem::remove(fs::Join(dir, base), ec);
  }
}

// A transport failure, a status other than 200 and unparsable JSON are errors. A valid reply whose
// content is absent, empty or not a string counts as success with a placeholder.
Result<std::string> callVLM(const std::string& minimaxAPI, std::string_view apiKey,
                            std::string_view dataURI, std::string_view /*filename*/,
                            std::string_view /*mimeType*/, std::chrono::milliseconds timeout) {
  json::OJson body = json::OJson::object();
  body["image_url"] = std::string(dataURI);
  body["prompt"] = std::string(visionPrompt());
  httpclient::Request req;
  req.method = "POST";
  req.url = minimaxAPI + "/v1/coding_plan/vlm";
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + std::string(apiKey)}};
  req.body = json::Encode(body, json::kCompact);
  req.timeout = timeout;
  auto resp = httpclient::Do(req);
  if (!resp) return Wrap(resp.error(), "vlm request");
  if (resp->status != 200) return Errorf("vlm API error ({}): {}", resp->status, resp->body);
  auto parsed = json::Parse(resp->body);
  if (!parsed) return Wrap(parsed.error(), "parse vlm response");
  std::string content;
  if (parsed->is_object() && parsed->contains("content") && (*parsed)["content"].is_string()) {
    content = (*parsed)["content"].get<std::string>();
  }
  if (content.empty()) return std::string("(empty description)");
  return content;
}

// The result is empty unless the first active provider has a key and the expected name; later
// active providers are not considered. Otherwise it has one entry per image in the same order,
// with a failure described in its place.
std::vector<std::string> describeImages(const config::OrvexConfig& cfg,
                                        const std::vector<ImageAttachment>& images,
                                        const std::string& minimaxAPI,
                                        std::chrono::milliseconds timeout,
                                        std::vector<std::string>* errors) {
  const config::AIProvider* active = nullptr;
  for (const auto& p : cfg.AI.Providers) {
    if (p.Active) {
      active = &p;
      break;
    }
  }
  if (active == nullptr || active->APIKey.empty() || active->Name != "minimax") return {};
  std::vector<std::string> out;
  for (const auto& img : images) {
    auto d = callVLM(minimaxAPI, active->APIKey, img.Data, img.Filename, img.MimeType, timeout);
    out.push_back(d ? *d : fmt::format("(description unavailable: {})", d.error().message()));
    // Successes add an empty string, so entries appended here line up with the images.
    if (errors) errors->push_back(d ? std::string() : d.error().message());
  }
  return out;
}

}  // namespace orvex::chat
