/*
 * Keeps one report text in a file of the configuration directory. Loading turns any failure into
 * an empty text, whereas saving passes its errors to the caller.
 */
#include "chat/analysis.h"

#include "base/fs.h"
#include "chat/prompts.h"
#include "config/config.h"

namespace orvex::chat {

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

Result<std::string> analysisPath() {
  ORVEX_TRY(std::string dir, config::ConfigDir());
  return fs::Join(dir, "system_analysis.md");
}

}  // namespace

std::string LoadSystemAnalysis() {
  auto path = analysisPath();
  if (!path) return {};
  auto data = fs::ReadFile(*path);
  return data ? std::move(*data) : std::string();
}

Status SaveSystemAnalysis(std::string_view text) {
  ORVEX_TRY(std::string path, analysisPath());
  // The directory must exist before the write; it is the path cut at its last slash.
  ORVEX_CHECK(fs::MkdirAll(path.substr(0, path.find_last_of('/')), kDirMode));
  return fs::WriteFileAtomic(path, text, kFileMode);
}

std::string_view analysisInstruction() { return prompts::kAnalysisInstruction; }
}  // namespace orvex::chat
