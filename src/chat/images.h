// Images attached to chat messages: checked, described through the MiniMax vision endpoint
// and saved in the images directory, from which /api/images/ serves them.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "config/config.h"

namespace orvex::chat {

inline constexpr std::size_t kMaxImageBytes = 10485760;
// The instruction sent with each image to describe.
std::string_view visionPrompt();

struct ImageAttachment {
  std::string Data;  // data:<type>;base64,<payload>
  std::string Filename;
  std::string MimeType;
  bool operator==(const ImageAttachment&) const = default;
};
constexpr auto OrvexFields(const ImageAttachment*) {
  using namespace orvex::rec;
  return std::make_tuple(field("data", &ImageAttachment::Data),
                         field("filename", &ImageAttachment::Filename),
                         field("mime_type", &ImageAttachment::MimeType));
}

// The bytes of a data URI: "invalid data URI", "base64 decode: ..." (kInvalid), or
// "image too large (max 10MB)" (kTooLarge).
Result<std::string> decodeDataURI(std::string_view dataURI);

// Writes the decoded image into dir (0600) as "<unix ms>-<counter><ext>"; gives the name.
Result<std::string> saveImage(const std::string& dir, std::string_view dataURI,
                              std::string_view filename, std::string_view mimeType);
// dir joined with the last element of name, so that a name cannot leave dir.
std::string imagePath(const std::string& dir, std::string_view name);
// Whether name can be an image file's name: not empty, not "." or "..", and without "/",
// "\\" or NUL.
bool validImageName(std::string_view name);
// A stored image, open for reading, and the type it is served with: image/jpeg, image/png
// or image/webp by extension, application/octet-stream for anything else.
struct ImageFile {
  process::Fd File;
  std::string ContentType;
};
// Opens the image name in dir. A name that validImageName refuses is ENOENT before anything
// touches the disk; a link is never followed (ELOOP) and anything but a regular file is
// ENOENT: all of these are kNotFound. Other errors are the system's: EACCES and EPERM are
// kForbidden, the rest kInternal.
Result<ImageFile> OpenImage(const std::string& dir, std::string_view name);
// Deletes imagePath(dir, name) for each name, ignoring every error.
void cleanupImages(const std::string& dir, const std::vector<std::string>& names);

// Posts one image to <minimaxAPI>/v1/coding_plan/vlm and gives its description.
Result<std::string> callVLM(const std::string& minimaxAPI, std::string_view apiKey,
                            std::string_view dataURI, std::string_view filename,
                            std::string_view mimeType, std::chrono::milliseconds timeout);
// Why no image is described when the active provider is not "minimax" with a key.
inline constexpr std::string_view kNoVisionService =
    "no image description: the active provider is not minimax with a key";

// One description per image when the active provider is "minimax" with a key, else none.
// An image whose description failed gets "(description unavailable: <why>)"; with errors
// given, errors holds one text per image: the failure, or "" for an image described.
std::vector<std::string> describeImages(const config::OrvexConfig& cfg,
                                        const std::vector<ImageAttachment>& images,
                                        const std::string& minimaxAPI,
                                        std::chrono::milliseconds timeout,
                                        std::vector<std::string>* errors = nullptr);

}  // namespace orvex::chat
