/*
 * Writes and reads back one version record per name, as a JSON file in a folder per kind. Save and
 * InstalledVersion check the name and build the path in the same way, so one finds what the other
 * wrote. Reading turns every failure into an empty version, while writing reports a refused name
 * or a failed write.
 */
#include "base/receipt.h"

#include "base/fs.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/timeutil.h"

namespace orvex::receipt {
namespace {

// The explicit length 3 keeps the NUL in the searched set; without it the literal would end there.
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string Dir(std::string_view kind) {
  auto home = paths::HomeDir();
  if (!home) return {};
  return fs::Join(fs::Join(*home, ".orvex/receipts"), kind);
}

Status Save(std::string_view kind, std::string_view name, std::string_view version) {
  if (!plainName(name)) return Error("invalid receipt name: " + Quote(name));
  std::string dir = Dir(kind);
  if (dir.empty()) return {};
  (void)fs::MkdirAll(dir, 0755);
  json::OJson doc;
  doc["name"] = std::string(name);
  doc["version"] = std::string(version);
  doc["updated_at"] = timeutil::NowRFC3339();
  return fs::WriteFileAtomic(fs::Join(dir, std::string(name) + ".json"),
                             json::Encode(doc, json::kIndented), 0644);
}

std::string InstalledVersion(std::string_view kind, std::string_view name) {
  if (!plainName(name)) return {};
  std::string dir = Dir(kind);
  if (dir.empty()) return {};
  auto text = fs::ReadFile(fs::Join(dir, std::string(name) + ".json"));
  if (!text) return {};
  // The last argument turns off exceptions, so malformed text gives a discarded value that fails
  // is_object.
  auto doc = json::OJson::parse(*text, nullptr, false);
  if (!doc.is_object()) return {};
  auto it = doc.find("version");
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace orvex::receipt
