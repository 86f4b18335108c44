/*
 * Keeps one conversation in memory beside per-message token estimates and UTF-8 marks, and
 * rewrites its JSON file after a change. The vectors conv_.Messages, tokens_ and valid_ share one
 * index, so code that alters the messages must bring the other two back in step. Writers hold mu_
 * exclusively through both the change and the save, while readers share it. Loading runs the
 * streaming decoder and then retoken; saving runs the streaming writer, which reuses the marks.
 * Context windows are cut with the stored estimates, and the readable text is extracted again when
 * it is asked for.
 */
#include "chat/conversation_store.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <locale>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "chat/chat_internal.h"
#include "chat/engine.h"
#include "chat/record_json.h"
#include "base/fs.h"
#include "base/store.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "config/config.h"

namespace orvex::chat {
namespace {

// The conversation file is readable and writable by its owner only; 0755 is for the directory.
constexpr store::Modes kModes{.file = 0600, .dir = 0755};

std::string now() { return timeutil::NowRFC3339(); }

// The clock is read once, so both times of a new conversation are equal.
Conversation freshConversation() {
  Conversation c;
  c.CreatedAt = now();
  c.UpdatedAt = c.CreatedAt;
  return c;
}

// Unicode lower case of UTF-8 text (falls back to ASCII when no UTF-8 locale exists).
std::string lowerText(std::string_view s) {
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      // The locale is static because it owns the facet: the pointer returned below would dangle if
      // the locale were destroyed. An unknown locale name makes the constructor throw, which
      // selects the ASCII fallback.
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
    // The facet maps one character to one character, so a lower case form that needs several code
    // points is not produced.
    strings::AppendRune(out, static_cast<char32_t>(facet->tolower(static_cast<wchar_t>(r))));
  }
  return out;
}

int tokensOf(std::string_view text) { return static_cast<int>(strings::EstimateTokens(text)); }

// Whether extractDisplayContent may change the message: only an assistant's text that
// opens as an object can be a stored answer.
bool isStoredAnswer(const FeedMessage& m) {
  std::string_view c = m.Content;
  // A byte order mark at the very start is tested separately, since the first non-blank byte is
  // then 0xEF and not the brace.
  std::size_t first = c.find_first_not_of(" \t\n\r");
  return m.Role == "assistant" && first != std::string_view::npos &&
         (c[first] == '{' || c.starts_with("\xEF\xBB\xBF"));
}

// tokensOf(extractDisplayContent(m)), without copying a plain text.
int displayTokens(const FeedMessage& m) {
  if (!isStoredAnswer(m)) return tokensOf(m.Content);
  return tokensOf(extractDisplayContent(m.Role, m.Content));
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strings::ToLower(a) == strings::ToLower(b);
}

// Size at which the writer hands over its buffer. It is compared after a whole message has been
// appended, so a piece can be larger by up to about one message.
constexpr std::size_t kFilePiece = 256 << 10;

std::string roleLabel(const std::string& role) {
  if (role == "user") return "👤 Utilisateur";
  if (role == "assistant") return "🤖 Assistant";
  if (role == "system") return "⚙️ Système";
  // A role without a label appears in the export as it was stored.
  return role;
}

// "YYYY-MM-DD hh:mm" of a stored RFC 3339 time, in the offset it was written with.
std::string shortTime(const std::string& stored) {
  timeutil::Clock::time_point t;
  // Parsing comes before the cuts below: substr(11, 5) would throw on a text shorter than 11
  // characters. Characters 0 to 9 are the date and 11 to 15 the hour and minute, which leaves out
  // the separator at 10 and the seconds.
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
  // No lock is taken here, as no other thread can know the object while it is being constructed.
  load();
}

std::unique_ptr<ConversationStore> NewConversationStore() {
  return std::make_unique<ConversationStore>(
      store::PathIn(config::ConfigDir(), "conversation.json", store::kFallbackDir), imagesDir());
}

Status WriteConversationFile(const Conversation& c,
                             const std::function<Status(std::string_view)>& write,
                             const std::vector<bool>* valid) {
  using recjson::Append;
  using recjson::Layout;
  constexpr Layout kFile{0};
  std::string buf;
  buf.reserve(kFilePiece + 4096);
  // The messages are laid out by hand so that the buffer can be emptied between two of them. This
  // relies on messages being the first entry of the Conversation field table; moving it there
  // would make the order here differ from the table's.
  buf += "{\n  \"messages\": ";
  if (c.Messages.empty()) {
    buf += "[]";
  } else {
    buf += "[";
    for (std::size_t i = 0; i < c.Messages.size(); ++i) {
      if (i > 0) buf.push_back(',');
      buf += "\n    ";
      Layout layout = kFile;
      // A missing or too short valid vector counts as "not known to be valid", so a caller may
      // pass an empty one without harm to the indexing.
      layout.valid = valid != nullptr && i < valid->size() && (*valid)[i];
      Append(buf, c.Messages[i], layout, 2);
      if (buf.size() >= kFilePiece) {
        ORVEX_CHECK(write(buf));
        buf.clear();
      }
    }
    buf += "\n  ]";
  }
  // The fields after the messages (the record's first field), through its own table.
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              // The messages are recognised by their type, not by their key: another field of type
              // std::vector<FeedMessage> would be left out of the file as well.
              if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(c.*(f.ptr))>,
                                            std::vector<FeedMessage>>) {
                const auto& m = c.*(f.ptr);
                // This return leaves the inner lambda only, so an empty optional field is skipped
                // and the fold goes on with the next one.
                if ((f.flags & rec::kOmitEmpty) && json::detail::IsEmpty(m)) return;
                buf += ",\n  ";
                json::AppendStringReplacing(buf, f.json);
                buf += ": ";
                Append(buf, m, kFile, 1);
              }
            }(),
            ...);
      },
      OrvexFields(static_cast<const Conversation*>(nullptr)));
  buf += "\n}";
  // The last piece holds whatever is left, so write is called at least once even for a
  // conversation without messages.
  return write(buf);
}

Result<Conversation> DecodeConversationFile(std::string_view text) {
  ORVEX_CHECK(json::CheckDepth(text));
  // Every message is read into its record as soon as it has been parsed and then dropped
  // from the document, which is left with the other fields only. Messages gathered under
  // each key that could be the messages field: the record's rule (exact key, else without
  // regard to case) picks one at the end.
  std::map<std::string, std::vector<FeedMessage>> gathered;
  std::string key;         // the top-level key being read
  bool inMessages = false;  // inside the array of a messages key
  std::optional<Error> failed;
  json::Json::parser_callback_t cb = [&](int depth, json::Json::parse_event_t event,
                                         json::Json& parsed) -> bool {
    using E = json::Json::parse_event_t;
    // Depth counts the containers around the event. In {"messages":[{"id":"a"}]} the key and the
    // array's start come at depth 1, and the end of the message object at depth 2.
    if (depth == 1 && event == E::key) {
      key = parsed.get<std::string>();
      inMessages = false;
    } else if (depth == 1 && event == E::array_start && equalFold(key, "messages")) {
      // When the same key occurs twice with an array, the later array replaces what the earlier
      // one gathered. Keys that differ in case keep separate entries.
      gathered[key].clear();
      inMessages = true;
    } else if (depth == 1 && (event == E::array_end || event == E::object_end)) {
      inMessages = false;
    } else if (depth == 2 && inMessages &&
               (event == E::object_end || event == E::array_end || event == E::value)) {
      // Numbers, strings and nested arrays in the list come here too, so that an element of the
      // wrong kind goes through the same conversion as a message instead of being passed over.
      FeedMessage m;
      if (auto st = json::FromJson(parsed, m, "messages"); !st) {
        // The first conversion error is kept and parsing goes on, so a syntax error further down
        // the text is the one reported.
        if (!failed) failed = st.error();
      } else {
        gathered[key].push_back(std::move(m));
      }
      // Returning false makes the parser discard the element, which keeps the document small while
      // a long list is read.
      return false;
    }
    return true;
  };
  json::Json rest;
  try {
    rest = json::Json::parse(text.begin(), text.end(), cb);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // The library's messages open with a bracketed tag, as in "[json.exception.parse_error.101]
    // parse error ..."; the text after "] " is kept.
    if (auto p = what.find("] "); !what.empty() && what[0] == '[' && p != std::string::npos) {
      what = what.substr(p + 2);
    }
    return Error("invalid JSON: " + what);
  }
  if (failed) return *failed;
  Conversation c;
  // The elements were discarded during the parse, so this fills the other fields and leaves the
  // message list to the block below.
  ORVEX_CHECK(json::FromJson(rest, c));
  if (rest.is_object()) {
    if (const json::Json* m = json::detail::FindMember(rest, "messages")) {
      for (auto it = rest.begin(); it != rest.end(); ++it) {
        // FindMember gives the chosen value without its key. Comparing addresses finds the entry
        // it belongs to, and with it the key under which the messages were gathered.
        if (&it.value() != m) continue;
        if (auto g = gathered.find(it.key()); g != gathered.end()) {
          c.Messages = std::move(g->second);
        }
      }
    }
  }
  return c;
}

// Rebuilds both side vectors from conv_. Other than during construction, the caller must hold the
// write lock.
void ConversationStore::retoken() {
  tokens_.clear();
  tokens_.reserve(conv_.Messages.size());
  valid_.clear();
  valid_.reserve(conv_.Messages.size());
  for (const auto& m : conv_.Messages) {
    tokens_.push_back(displayTokens(m));
    valid_.push_back(recjson::AllValid(m));
  }
}

void ConversationStore::load() {
  struct stat st {};
  // The size is tested before anything is read, so an oversized file costs no memory. The limit is
  // 134217728 bytes, and a file of exactly that size is still loaded.
  if (!path_.empty() && ::stat(path_.c_str(), &st) == 0 &&
      static_cast<std::uint64_t>(st.st_size) > kMaxConversationFile) {
    auto aside = fs::MoveAside(path_);
    loadNotice_ = fmt::format(
        "{} is {} bytes, over the limit of {} bytes: {}; a new conversation was started",
        path_, st.st_size, kMaxConversationFile,
        aside ? "kept as " + *aside : "it could not be moved aside (" +
                                          aside.error().message() + "), nothing is written");
    log::Line(loadNotice_);
    // A file that could not be moved must not be written over: the store keeps to memory.
    if (!aside) path_.clear();
    conv_ = freshConversation();
    return;
  }
  std::size_t size = 0;
  auto loaded = store::Load(path_, [&](std::string_view text) -> Status {
    size = text.size();
    ORVEX_TRY(conv_, DecodeConversationFile(text));
    return Ok();
  });
  if (loaded != store::Loaded::kRead) {
    if (loaded == store::Loaded::kMovedAside) {
      loadNotice_ = path_ + " could not be read; it was kept aside and a new conversation was started";
      log::Line(loadNotice_);
    }
    // The side vectors are still empty at this point, which matches a conversation without
    // messages, so retoken is not needed.
    conv_ = freshConversation();
    return;
  }
  retoken();
#if defined(__GLIBC__)
  // The file's text and the parser's pieces are gone; the allocator would keep their pages.
  if (size > (8u << 20)) (void)::malloc_trim(0);
#endif
}

// A failed write is not reported to the caller. The change stays in memory, and the next save
// writes the whole conversation again.
void ConversationStore::save() { (void)trySave(); }

// Needs the write lock, since it sets UpdatedAt, and needs valid_ to match conv_.Messages or to be
// empty.
Status ConversationStore::trySave() {
  conv_.UpdatedAt = now();
  return store::SaveStreamed(
      path_, [&](const auto& write) { return WriteConversationFile(conv_, write, &valid_); },
      kModes);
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
    out.push_back({m.Role, extractDisplayContent(m.Role, m.Content), m.Summarized, tokens_[i]});
  }
  return out;
}

// Walks back from the newest message and stops at the first one that is summarised or does not
// fit; older, smaller ones are not tried. With estimates 50, 40, 30 and a budget of 100, it takes
// 30 and 40, then stops since 120 is over, so first is 1 and earlier is true.
ContextTail ConversationStore::GetContextTail(int budget) const {
  std::shared_lock lock(mu_);
  const auto& msgs = conv_.Messages;
  std::size_t first = msgs.size();
  long used = 0;
  while (first > 0) {
    const FeedMessage& m = msgs[first - 1];
    if (m.Summarized) break;
    // Counting at least 1 keeps messages with an estimate of 0 from entering the window without
    // limit.
    long cost = std::max(tokens_[first - 1], 1);
    if (used + cost > budget) break;
    used += cost;
    --first;
  }
  ContextTail out;
  out.earlier = first > 0;
  out.messages.reserve(msgs.size() - first);
  for (std::size_t i = first; i < msgs.size(); ++i) {
    const FeedMessage& m = msgs[i];
    out.messages.push_back(
        {m.Role, extractDisplayContent(m.Role, m.Content), m.Summarized, tokens_[i]});
  }
  return out;
}

Result<HistoryPage<FeedMessage>> ConversationStore::History(const HistoryQuery& q) const {
  // The page takes the shared lock with it, so writers wait for as long as the caller keeps the
  // page. Calling a writing method from the same thread meanwhile would deadlock.
  HistoryPage<FeedMessage> page{std::shared_lock(mu_), {}, false};
  ORVEX_TRY(page.messages, pageOf(conv_.Messages, q, &page.more));
  return page;
}

std::size_t ConversationStore::Size() const {
  std::shared_lock lock(mu_);
  return conv_.Messages.size();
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
  // Both values depend on the new message alone, so they are worked out before the lock to keep
  // other threads waiting less.
  int tokens = displayTokens(m);
  bool valid = recjson::AllValid(m);
  std::unique_lock lock(mu_);
  conv_.Messages.push_back(m);
  tokens_.push_back(tokens);
  valid_.push_back(valid);
  save();
  return m;
}

void ConversationStore::Clear() {
  // The names are copied out because the messages holding them are gone once the lock is released,
  // and files are deleted only after the emptied conversation has been saved.
  std::vector<std::string> images;
  {
    std::unique_lock lock(mu_);
    for (const auto& m : conv_.Messages) {
      images.insert(images.end(), m.Images.begin(), m.Images.end());
    }
    conv_.Messages.clear();
    conv_.Messages.shrink_to_fit();
    tokens_.clear();
    valid_.clear();
    conv_.Summary.clear();
    conv_.CreatedAt = now();
    conv_.UpdatedAt = conv_.CreatedAt;
    save();
  }
  // The guard runs with mu_ released, so it may call this store's own methods.
  if (imageGuard_) std::erase_if(images, imageGuard_);
  if (images.empty()) return;
  // The thread owns copies of the directory and the names and does not capture this, so it does
  // not depend on the store's lifetime.
  std::thread([dir = imagesDir_, images = std::move(images)] {
    for (const auto& name : images) {
      // Names come from the store; anything that would leave the directory is skipped.
      if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        continue;
      (void)::unlink(fs::Join(dir, name).c_str());
    }
  }).detach();
}

// Both change and undo run with the write lock held, so neither may call a method of this store
// that locks: mu_ is not recursive.
Status ConversationStore::Replace(const Change& change, const std::function<void()>& undo) {
  std::unique_lock lock(mu_);
  ORVEX_TRY(std::optional<Conversation> next, change(conv_));
  if (!next) return Ok();
  Conversation old = std::exchange(conv_, std::move(*next));
  // The marks belong to the old messages: the new ones are written unchecked.
  std::vector<bool> oldValid = std::exchange(valid_, {});
  if (auto saved = trySave(); !saved) {
    // tokens_ has not been touched yet and still fits the old messages, so restoring these two is
    // enough.
    conv_ = std::move(old);
    valid_ = std::move(oldValid);
    if (undo) undo();
    return saved.error();
  }
  // Done after the write has succeeded, because the rollback above counts on the old estimates.
  retoken();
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
  // A count that is too large is refused, not clipped: of 5 messages, n = 4 marks the first four
  // and n = 5 marks none.
  if (n <= 0 || static_cast<size_t>(n) >= conv_.Messages.size()) return;
  for (int i = 0; i < n; ++i) conv_.Messages[i].Summarized = true;
  save();
}

std::pair<int, std::map<std::string, int>> ConversationStore::ApproxTokenCountDetailed() const {
  std::shared_lock lock(mu_);
  int total = 0;
  std::map<std::string, int> byRole;
  for (std::size_t i = 0; i < conv_.Messages.size(); ++i) {
    const FeedMessage& m = conv_.Messages[i];
    if (m.Role == "system" || m.Summarized) continue;
    int n = tokens_[i];
    total += n;
    byRole[m.Role] += n;
  }
  // The summary enters the total but no role's share. With 30 for user, 50 for assistant and a
  // summary of 20, the total is 100 while the map adds up to 80.
  if (!conv_.Summary.empty()) total += tokensOf(conv_.Summary);
  return {total, byRole};
}

int ConversationStore::ApproxTokenCount() const { return ApproxTokenCountDetailed().first; }

// The comparison is strict: an estimate of exactly 120000 does not ask for a summary yet.
bool ConversationStore::NeedsSummarization() const { return ApproxTokenCount() > kSummarizeAt; }

// Looks at the stored content, not the readable text, and includes system messages. An empty query
// matches every message.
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

namespace {
// The file's own text, built whole (an export is handed over in one piece).
std::string exportJSON(const Conversation& c, const std::vector<bool>* valid) {
  std::string out;
  (void)WriteConversationFile(
      c,
      [&](std::string_view piece) {
        out += piece;
        return Ok();
      },
      valid);
  return out;
}
}  // namespace

std::string ConversationStore::ExportMarkdown() const {
  std::shared_lock lock(mu_);
  // The qualifier is needed: inside the class, the plain name would find this member instead of
  // the free function.
  return chat::ExportMarkdown(conv_);
}

std::string ConversationStore::ExportJSON() const {
  std::shared_lock lock(mu_);
  return exportJSON(conv_, &valid_);
}

std::vector<ConversationStore::Found> ConversationStore::Find(std::string_view query,
                                                              std::size_t max,
                                                              std::size_t* count) const {
  std::string q = foldForSearch(query);
  std::vector<Found> out;
  *count = 0;
  // Unlike Search, an empty folded query finds nothing.
  if (q.empty()) return out;
  std::shared_lock lock(mu_);
  // Declared outside the loop body's inner block because text may be a view into it until the
  // snippet has been cut.
  std::string display;
  for (const auto& m : conv_.Messages) {
    if (m.Role == "system") continue;
    std::string_view text = m.Content;
    if (isStoredAnswer(m)) {
      display = extractDisplayContent(m.Role, m.Content);
      text = display;
    }
    // Most messages do not match: they are folded once, without the offsets that only a
    // match needs.
    std::string folded = foldForSearch(text);
    if (::memmem(folded.data(), folded.size(), q.data(), q.size()) == nullptr) continue;
    auto at = findFolded(text, q);
    if (!at) continue;
    // Matches beyond max are still counted: with max 2 and 5 matches, two results are returned and
    // *count is 5.
    if (++*count > max) continue;
    out.push_back({m.ID, m.Role, m.Time, snippetAround(text, at->first, at->second)});
  }
  return out;
}

std::string ExportMarkdown(const Conversation& c) {
  std::string out = "# Conversation Export\n\n";
  out += fmt::format("Exporté le: {}\n\n", now());
  if (!c.Summary.empty()) out += "## Résumé\n\n" + c.Summary + "\n\n---\n\n";
  out += "## Messages\n\n";
  int i = 0;
  // Every message is exported with its stored content, system and summarised ones included,
  // numbered from 1.
  for (const auto& m : c.Messages) {
    out += fmt::format("### [{}] {} ({})\n\n", ++i, roleLabel(m.Role), shortTime(m.Time));
    out += m.Content;
    out += "\n\n---\n\n";
  }
  return out;
}

// No marks are known for a conversation from outside the store, so the writer treats no message as
// already checked.
std::string ExportJSON(const Conversation& c) { return exportJSON(c, nullptr); }

}  // namespace orvex::chat
