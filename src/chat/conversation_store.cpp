#include "chat/conversation_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <locale>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "chat/engine.h"
#include "base/fs.h"
#include "base/store.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "config/config.h"

namespace orvex::chat {
namespace {

constexpr store::Modes kModes{.file = 0600, .dir = 0755};

std::string now() { return timeutil::NowRFC3339(); }

Conversation freshConversation() {
  Conversation c;
  c.CreatedAt = now();
  c.UpdatedAt = c.CreatedAt;
  return c;
}

std::string encodeConversation(const Conversation& c) {
  return json::Marshal(c, json::kIndented);
}

// A message as it appears in the file: one level inside the messages array.
std::string encodeNested(const FeedMessage& m) {
  return json::Nest(json::Marshal(m, json::kIndented), "    ");
}

// Unicode lower case of UTF-8 text (falls back to ASCII when no UTF-8 locale exists).
std::string lowerText(std::string_view s) {
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      static const std::locale loc("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(loc);
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  if (facet == nullptr) return strings::ToLower(s);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t w = 0;
    char32_t r = strings::DecodeRune(s, &w);
    s.remove_prefix(w);
    strings::AppendRune(out, static_cast<char32_t>(facet->tolower(static_cast<wchar_t>(r))));
  }
  return out;
}

int tokensOf(std::string_view text) { return static_cast<int>(strings::EstimateTokens(text)); }

std::string roleLabel(const std::string& role) {
  if (role == "user") return "👤 Utilisateur";
  if (role == "assistant") return "🤖 Assistant";
  if (role == "system") return "⚙️ Système";
  return role;
}

// "YYYY-MM-DD hh:mm" of a stored RFC 3339 time, in the offset it was written with.
std::string shortTime(const std::string& stored) {
  timeutil::Clock::time_point t;
  if (stored.empty() || !timeutil::ParseRFC3339(stored, t)) return "";
  return stored.substr(0, 10) + " " + stored.substr(11, 5);
}

}  // namespace

std::string imagesDir() {
  return store::PathIn(config::ConfigDir(), "images", store::kFallbackDir);
}

std::string newMessageID() { return timeutil::StampNanoID(timeutil::Clock::now()); }

ConversationStore::ConversationStore(std::string path, std::string imagesDir)
    : path_(std::move(path)), imagesDir_(std::move(imagesDir)) {
  load();
}

std::unique_ptr<ConversationStore> NewConversationStore() {
  return std::make_unique<ConversationStore>(
      store::PathIn(config::ConfigDir(), "conversation.json", store::kFallbackDir), imagesDir());
}

ConversationStore::derived ConversationStore::derive(const FeedMessage& m) {
  derived d;
  std::string display = extractDisplayContent(m.Role, m.Content);
  d.tokens = tokensOf(display);
  if (display != m.Content) d.display = std::move(display);
  return d;
}

void ConversationStore::load() {
  auto loaded = store::Load(path_, [&](std::string_view text) -> Status {
    ORVEX_TRY(conv_, json::Decode<Conversation>(text));
    return Ok();
  });
  if (loaded != store::Loaded::kRead) {
    conv_ = freshConversation();
    return;
  }
  derived_.reserve(conv_.Messages.size());
  for (const auto& m : conv_.Messages) derived_.push_back(derive(m));
}

// The same text as encodeConversation, with the messages encoded once each instead of on
// every save: the file is rewritten on every message.
std::string ConversationStore::encodeFile() {
  if (conv_.Messages.empty()) return encodeConversation(conv_);
  while (encoded_.size() < conv_.Messages.size()) {
    encoded_.push_back(encodeNested(conv_.Messages[encoded_.size()]));
  }
  Conversation rest;
  rest.Summary = conv_.Summary;
  rest.CreatedAt = conv_.CreatedAt;
  rest.UpdatedAt = conv_.UpdatedAt;
  std::string tail = encodeConversation(rest);
  constexpr std::string_view kEmpty = "{\n  \"messages\": []";
  if (!std::string_view(tail).starts_with(kEmpty)) return encodeConversation(conv_);
  std::size_t size = tail.size() + 32;
  for (const auto& e : encoded_) size += e.size() + 6;
  std::string out;
  out.reserve(size);
  out += "{\n  \"messages\": [\n    ";
  for (std::size_t i = 0; i < encoded_.size(); ++i) {
    if (i > 0) out += ",\n    ";
    out += encoded_[i];
  }
  out += "\n  ]";
  out.append(tail, kEmpty.size());
  return out;
}

void ConversationStore::save() { (void)trySave(); }

Status ConversationStore::trySave() {
  conv_.UpdatedAt = now();
  return store::Save(path_, encodeFile(), kModes);
}

std::vector<FeedMessage> ConversationStore::Get() const {
  std::shared_lock lock(mu_);
  return conv_.Messages;
}

std::vector<DisplayMessage> ConversationStore::GetDisplay() const {
  std::shared_lock lock(mu_);
  std::vector<DisplayMessage> out;
  out.reserve(conv_.Messages.size());
  for (std::size_t i = 0; i < conv_.Messages.size(); ++i) {
    const FeedMessage& m = conv_.Messages[i];
    const auto& display = derived_[i].display;
    out.push_back({m.Role, display ? *display : m.Content, m.Summarized, derived_[i].tokens});
  }
  return out;
}

std::string ConversationStore::GetSummary() const {
  std::shared_lock lock(mu_);
  return conv_.Summary;
}

FeedMessage ConversationStore::Add(std::string_view role, std::string_view content) {
  return AddWithImages(role, content, {});
}

FeedMessage ConversationStore::AddWithImages(std::string_view role, std::string_view content,
                                             std::vector<std::string> images,
                                             std::vector<ImageError> imageErrors) {
  FeedMessage m;
  m.ID = newMessageID();
  m.Role = std::string(role);
  m.Content = std::string(content);
  m.Time = now();
  m.Images = std::move(images);
  m.ImageErrors = std::move(imageErrors);
  return add(std::move(m));
}

FeedMessage ConversationStore::AddAnswer(std::string_view content, int64_t promptTokens,
                                         int64_t completionTokens) {
  FeedMessage m;
  m.ID = newMessageID();
  m.Role = "assistant";
  m.Content = std::string(content);
  m.Time = now();
  m.PromptTokens = promptTokens;
  m.CompletionTokens = completionTokens;
  return add(std::move(m));
}

FeedMessage ConversationStore::add(FeedMessage m) {
  derived d = derive(m);
  std::unique_lock lock(mu_);
  conv_.Messages.push_back(m);
  derived_.push_back(std::move(d));
  save();
  return m;
}

void ConversationStore::Clear() {
  std::vector<std::string> images;
  {
    std::unique_lock lock(mu_);
    for (const auto& m : conv_.Messages) {
      images.insert(images.end(), m.Images.begin(), m.Images.end());
    }
    conv_.Messages.clear();
    derived_.clear();
    encoded_.clear();
    conv_.Summary.clear();
    conv_.CreatedAt = now();
    conv_.UpdatedAt = conv_.CreatedAt;
    save();
  }
  if (imageGuard_) std::erase_if(images, imageGuard_);
  if (images.empty()) return;
  std::thread([dir = imagesDir_, images = std::move(images)] {
    for (const auto& name : images) {
      // Names come from the store; anything that would leave the directory is skipped.
      if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        continue;
      (void)::unlink(fs::Join(dir, name).c_str());
    }
  }).detach();
}

Status ConversationStore::Replace(const Change& change, const std::function<void()>& undo) {
  std::unique_lock lock(mu_);
  ORVEX_TRY(std::optional<Conversation> next, change(conv_));
  if (!next) return Ok();
  Conversation old = std::exchange(conv_, std::move(*next));
  std::vector<std::string> oldEncoded = std::exchange(encoded_, {});
  if (auto saved = trySave(); !saved) {
    conv_ = std::move(old);
    encoded_ = std::move(oldEncoded);
    if (undo) undo();
    return saved.error();
  }
  derived_.clear();
  derived_.reserve(conv_.Messages.size());
  for (const auto& m : conv_.Messages) derived_.push_back(derive(m));
  return Ok();
}

bool ConversationStore::UsesImage(std::string_view name) const {
  std::shared_lock lock(mu_);
  for (const auto& m : conv_.Messages) {
    for (const auto& image : m.Images) {
      if (image == name) return true;
    }
  }
  return false;
}

void ConversationStore::SetImageGuard(std::function<bool(const std::string& name)> inUse) {
  imageGuard_ = std::move(inUse);
}

void ConversationStore::SetSummary(std::string_view summary) {
  std::unique_lock lock(mu_);
  conv_.Summary = std::string(summary);
  save();
}

void ConversationStore::MarkSummarized(int n) {
  std::unique_lock lock(mu_);
  if (n <= 0 || static_cast<size_t>(n) >= conv_.Messages.size()) return;
  for (int i = 0; i < n; ++i) conv_.Messages[i].Summarized = true;
  encoded_.clear();
  save();
}

std::pair<int, std::map<std::string, int>> ConversationStore::ApproxTokenCountDetailed() const {
  std::shared_lock lock(mu_);
  int total = 0;
  std::map<std::string, int> byRole;
  for (std::size_t i = 0; i < conv_.Messages.size(); ++i) {
    const FeedMessage& m = conv_.Messages[i];
    if (m.Role == "system" || m.Summarized) continue;
    int n = derived_[i].tokens;
    total += n;
    byRole[m.Role] += n;
  }
  if (!conv_.Summary.empty()) total += tokensOf(conv_.Summary);
  return {total, byRole};
}

int ConversationStore::ApproxTokenCount() const { return ApproxTokenCountDetailed().first; }

bool ConversationStore::NeedsSummarization() const { return ApproxTokenCount() > kSummarizeAt; }

std::vector<SearchResult> ConversationStore::Search(std::string_view query) const {
  std::string q = lowerText(query);
  std::shared_lock lock(mu_);
  std::vector<SearchResult> out;
  for (const auto& m : conv_.Messages) {
    if (lowerText(m.Content).find(q) == std::string::npos) continue;
    out.push_back({m.ID, m.Role, m.Content, m.Time});
  }
  return out;
}

std::string ConversationStore::ExportMarkdown() const {
  std::shared_lock lock(mu_);
  std::string out = "# Conversation Export\n\n";
  out += fmt::format("Exporté le: {}\n\n", now());
  if (!conv_.Summary.empty()) out += "## Résumé\n\n" + conv_.Summary + "\n\n---\n\n";
  out += "## Messages\n\n";
  int i = 0;
  for (const auto& m : conv_.Messages) {
    out += fmt::format("### [{}] {} ({})\n\n", ++i, roleLabel(m.Role), shortTime(m.Time));
    out += m.Content;
    out += "\n\n---\n\n";
  }
  return out;
}

std::string ConversationStore::ExportJSON() const {
  std::shared_lock lock(mu_);
  return encodeConversation(conv_);
}

}  // namespace orvex::chat
