#include "chat/archive_store.h"

#include <string.h>
#include <sys/stat.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>

#include "base/fs.h"
#include "base/store.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "chat/chat_internal.h"
#include "chat/engine.h"
#include "chat/images.h"
#include "config/config.h"

namespace orvex::chat {
namespace {

constexpr store::Modes kModes{.file = 0600, .dir = 0755};
constexpr std::string_view kFileName = "conversations.json";

// Whether text is an RFC 3339 time. The parser's clock counts nanoseconds from 1970 and
// cannot hold every year (the zero time is year 1): the year's digits are checked apart.
bool isTime(std::string_view text) {
  if (text.size() < 4 || !std::all_of(text.begin(), text.begin() + 4,
                                      [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  std::string probe(text);
  probe.replace(0, 4, "2000");
  timeutil::Clock::time_point t;
  return timeutil::ParseRFC3339(probe, t);
}

// Writes the layout json::Marshal gives: compact, or two spaces a level after a margin.
struct layout {
  std::string& out;
  int margin;  // < 0: compact

  void line(int depth) {
    if (margin < 0) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(margin + 2 * depth), ' ');
  }
  void key(std::string_view k, bool first, int depth) {
    if (!first) out.push_back(',');
    line(depth);
    out.push_back('"');
    out += k;
    out += margin < 0 ? "\":" : "\": ";
  }
  void text(std::string_view s) { json::AppendStringReplacing(out, s); }
};

std::string firstLine(std::string_view s) {
  std::string t = strings::TrimSpace(s);
  if (auto nl = t.find('\n'); nl != std::string::npos) t = strings::TrimSpace(t.substr(0, nl));
  return t;
}

std::string cutTitle(std::string t) {
  if (strings::RuneCount(t) <= kTitleLength) return t;
  std::size_t at = 0;
  for (std::size_t n = 0; n + 1 < kTitleLength && at < t.size(); ++n) {
    std::size_t w = 0;
    (void)strings::DecodeRune(std::string_view(t).substr(at), &w);
    at += w;
  }
  return strings::ToValidUTF8(strings::TrimSpace(t.substr(0, at))) + "…";
}

Conversation toConversation(const SavedConversation& s) {
  Conversation c;
  c.Summary = s.Summary;
  c.CreatedAt = s.CreatedAt;
  c.UpdatedAt = s.UpdatedAt;
  c.Messages.reserve(s.Messages.size());
  for (const auto& m : s.Messages) {
    c.Messages.push_back({m.ID, m.Role, m.Content, m.Time, m.Images, m.Summarized});
  }
  return c;
}

}  // namespace

Result<std::vector<SavedConversation>> decodeArchive(std::string_view text) {
  ORVEX_TRY(SavedConversations file, json::Decode<SavedConversations>(text));
  for (const auto& c : file.Items) {
    for (const std::string* t : {&c.CreatedAt, &c.UpdatedAt}) {
      if (!isTime(*t)) return Errorf("parsing time {} as RFC 3339", Quote(*t));
    }
  }
  return std::move(file.Items);
}

void appendSavedConversation(std::string& out, const SavedConversation& c, int indent) {
  layout o{out, indent};
  out.push_back('{');
  o.key("id", true, 1);
  o.text(c.ID);
  o.key("title", false, 1);
  o.text(c.Title);
  if (!c.Summary.empty()) {
    o.key("summary", false, 1);
    o.text(c.Summary);
  }
  o.key("created_at", false, 1);
  o.text(c.CreatedAt);
  o.key("updated_at", false, 1);
  o.text(c.UpdatedAt);
  if (!c.Messages.empty()) {
    o.key("messages", false, 1);
    out.push_back('[');
    for (std::size_t i = 0; i < c.Messages.size(); ++i) {
      const MessageEntry& m = c.Messages[i];
      if (i > 0) out.push_back(',');
      o.line(2);
      out.push_back('{');
      o.key("id", true, 3);
      o.text(m.ID);
      o.key("role", false, 3);
      o.text(m.Role);
      o.key("content", false, 3);
      o.text(m.Content);
      o.key("time", false, 3);
      o.text(m.Time);
      if (!m.Images.empty()) {
        o.key("images", false, 3);
        out.push_back('[');
        for (std::size_t j = 0; j < m.Images.size(); ++j) {
          if (j > 0) out.push_back(',');
          o.line(4);
          o.text(m.Images[j]);
        }
        o.line(3);
        out.push_back(']');
      }
      if (m.Summarized) {
        o.key("summarized", false, 3);
        out += "true";
      }
      o.line(2);
      out.push_back('}');
    }
    o.line(1);
    out.push_back(']');
  }
  o.line(0);
  out.push_back('}');
}

void appendConversationHeading(std::string& out, const SavedConversation& c) {
  layout o{out, -1};
  out.push_back('{');
  o.key("id", true, 1);
  o.text(c.ID);
  o.key("title", false, 1);
  o.text(c.Title);
  if (!c.Summary.empty()) {
    o.key("summary", false, 1);
    o.text(c.Summary);
  }
  o.key("created_at", false, 1);
  o.text(c.CreatedAt);
  o.key("updated_at", false, 1);
  o.text(c.UpdatedAt);
  o.key("message_count", false, 1);
  out += std::to_string(c.Messages.size());
  out.push_back('}');
}

std::string conversationTitle(const Conversation& c) {
  for (const auto& m : c.Messages) {
    if (m.Role != "user") continue;
    if (std::string t = firstLine(m.Content); !t.empty()) return cutTitle(std::move(t));
  }
  if (std::string t = firstLine(strings::TrimLeft(c.Summary, "# \t\n")); !t.empty()) {
    return cutTitle(std::move(t));
  }
  for (const auto& m : c.Messages) {
    if (std::string t = firstLine(extractDisplayContent(m.Role, m.Content)); !t.empty()) {
      return cutTitle(std::move(t));
    }
  }
  return "Conversation";
}

// An archived conversation, and the folded texts of its messages worked out on first use:
// the entry never changes once made.
struct ArchiveStore::entry {
  explicit entry(SavedConversation r) : rec(std::move(r)) {}

  // Each message's readable text folded for search ("" for system entries).
  const std::vector<std::string>& foldedTexts() const {
    std::call_once(foldOnce, [&] {
      folded.reserve(rec.Messages.size());
      for (const auto& m : rec.Messages) {
        folded.push_back(m.Role == "system"
                             ? std::string()
                             : foldForSearch(extractDisplayContent(m.Role, m.Content)));
      }
    });
    return folded;
  }

  const SavedConversation rec;

 private:
  mutable std::once_flag foldOnce;
  mutable std::vector<std::string> folded;
};

// The entries' encoded forms joined into one text: the file, or a list answer. Kept between
// changes, an entry appended or cut out costs the bytes it moves, not an encoding of the
// whole archive.
class ArchiveStore::joinedText {
 public:
  enum class Form { kFile, kList, kHeadings };
  explicit joinedText(Form form) : form_(form) {
    if (form == Form::kFile) {
      open_ = "{\n  \"items\": [\n    ";
      sep_ = ",\n    ";
      close_ = "\n  ]\n}";
      empty_ = "{\n  \"items\": []\n}";
    }
  }

  // The text of entries, built when it was not kept. A text handed out is never changed
  // afterwards: a change then works on a copy.
  std::shared_ptr<const std::string> get(const std::vector<entryPtr>& entries) {
    if (!text_) build(entries);
    return text_;
  }
  void reset() {
    text_.reset();
    starts_.clear();
    sizes_.clear();
  }
  void append(const SavedConversation& c) {
    if (!text_) return;
    std::string& s = own();
    if (starts_.empty()) {
      s = open_;
    } else {
      s.resize(s.size() - close_.size());
      s += sep_;
    }
    starts_.push_back(s.size());
    encode(s, c);
    sizes_.push_back(s.size() - starts_.back());
    s += close_;
  }
  void erase(std::size_t i) {
    if (!text_) return;
    std::string& s = own();
    if (starts_.size() == 1) {
      s = empty_;
      starts_.clear();
      sizes_.clear();
      return;
    }
    // The first entry goes with the separator after it, any other with the one before.
    std::size_t from = i == 0 ? starts_[0] : starts_[i] - sep_.size();
    std::size_t to = i == 0 ? starts_[1] : starts_[i] + sizes_[i];
    s.erase(from, to - from);
    starts_.erase(starts_.begin() + static_cast<std::ptrdiff_t>(i));
    sizes_.erase(sizes_.begin() + static_cast<std::ptrdiff_t>(i));
    for (std::size_t j = i; j < starts_.size(); ++j) starts_[j] -= to - from;
  }

 private:
  void build(const std::vector<entryPtr>& entries) {
    auto s = std::make_shared<std::string>();
    starts_.clear();
    sizes_.clear();
    if (entries.empty()) {
      *s = empty_;
    } else {
      // Sized beforehand: a text grown by doubling would hold up to twice its bytes.
      std::size_t size = 0;
      for (const auto& e : entries) size += roughSize(e->rec);
      s->reserve(size + size / 8 + 4096);
      *s = open_;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) *s += sep_;
        starts_.push_back(s->size());
        encode(*s, entries[i]->rec);
        sizes_.push_back(s->size() - starts_.back());
      }
      *s += close_;
    }
    text_ = std::move(s);
  }
  // About the bytes of an entry's form, indentation and escapes aside.
  std::size_t roughSize(const SavedConversation& c) const {
    std::size_t n = 160 + c.ID.size() + c.Title.size() + c.Summary.size();
    if (form_ == Form::kHeadings) return n;
    for (const auto& m : c.Messages) {
      n += (form_ == Form::kFile ? 140 : 50) + m.ID.size() + m.Role.size() + m.Content.size() +
           m.Time.size();
      for (const auto& image : m.Images) n += 16 + image.size();
    }
    return n;
  }
  std::string& own() {
    if (text_.use_count() > 1) text_ = std::make_shared<std::string>(*text_);
    return *text_;
  }
  void encode(std::string& out, const SavedConversation& c) const {
    switch (form_) {
      case Form::kFile:
        return appendSavedConversation(out, c, 4);
      case Form::kList:
        return appendSavedConversation(out, c, -1);
      case Form::kHeadings:
        return appendConversationHeading(out, c);
    }
  }

  Form form_;
  std::string_view open_ = "[", sep_ = ",", close_ = "]", empty_ = "[]";
  std::shared_ptr<std::string> text_;
  std::vector<std::size_t> starts_, sizes_;  // each entry's bytes in text_
};

ArchiveStore::ArchiveStore(std::string path, ConversationStore& current, std::string imagesDir)
    : path_(std::move(path)),
      current_(&current),
      imagesDir_(std::move(imagesDir)),
      file_(std::make_unique<joinedText>(joinedText::Form::kFile)),
      list_(std::make_unique<joinedText>(joinedText::Form::kList)),
      headings_(std::make_unique<joinedText>(joinedText::Form::kHeadings)) {}

ArchiveStore::~ArchiveStore() = default;

std::unique_ptr<ArchiveStore> NewArchiveStore(ConversationStore& current) {
  auto dir = config::ConfigDir();
  std::string path = dir ? fs::Join(*dir, kFileName) : std::string(kFileName);
  return std::make_unique<ArchiveStore>(std::move(path), current, imagesDir());
}

ArchiveStore::entryPtr ArchiveStore::makeEntry(SavedConversation rec) {
  return std::make_shared<const entry>(std::move(rec));
}

void ArchiveStore::resetLocked(std::vector<entryPtr> entries) {
  entries_ = std::move(entries);
  imageRefs_.clear();
  for (const auto& e : entries_) {
    for (const auto& m : e->rec.Messages) {
      for (const auto& image : m.Images) ++imageRefs_[image];
    }
  }
  file_->reset();
  std::lock_guard lock(listMu_);
  list_->reset();
  headings_->reset();
}

void ArchiveStore::changeLocked(const std::vector<std::size_t>& removed,
                                const std::vector<entryPtr>& added) {
  auto count = [&](const entryPtr& e, int by) {
    for (const auto& m : e->rec.Messages) {
      for (const auto& image : m.Images) {
        if ((imageRefs_[image] += by) <= 0) imageRefs_.erase(image);
      }
    }
  };
  std::lock_guard lock(listMu_);
  for (auto i = removed.rbegin(); i != removed.rend(); ++i) {
    count(entries_[*i], -1);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*i));
    for (joinedText* t : {file_.get(), list_.get(), headings_.get()}) t->erase(*i);
  }
  for (const auto& e : added) {
    count(e, +1);
    entries_.push_back(e);
    for (joinedText* t : {file_.get(), list_.get(), headings_.get()}) t->append(e->rec);
  }
}

Status ArchiveStore::reloadLocked() {
  fs::FileStamp now = fs::StampOf(path_);
  if (loaded_ && now == stamp_) return Ok();
  if (path_.empty()) {
    loaded_ = true;
    return Ok();
  }
  auto data = fs::ReadFile(path_);
  if (!data) {
    if (!Is(data.error(), std::errc::no_such_file_or_directory)) return data.error();
    resetLocked({});
  } else if (auto items = decodeArchive(*data)) {
    std::vector<entryPtr> entries;
    entries.reserve(items->size());
    for (auto& c : *items) entries.push_back(makeEntry(std::move(c)));
    resetLocked(std::move(entries));
#if defined(__GLIBC__)
    // The parsed document of a large file takes several times its size and is gone now;
    // the allocator would otherwise keep those pages.
    if (data->size() > (8u << 20)) (void)::malloc_trim(0);
#endif
  } else {
    // Kept for the user under another name; until that works nothing is written over it.
    auto aside = fs::MoveAside(path_);
    if (!aside) return Wrap(aside.error(), "moving the unreadable archive aside");
    resetLocked({});
    now = fs::StampOf(path_);
  }
  stamp_ = now;
  loaded_ = true;
  return Ok();
}

Result<std::shared_lock<std::shared_mutex>> ArchiveStore::readLock() {
  {
    std::shared_lock lock(mu_);
    if (loaded_ && fs::StampOf(path_) == stamp_) return lock;
  }
  std::unique_lock lock(mu_);
  ORVEX_CHECK(reloadLocked());
  lock.unlock();
  return std::shared_lock(mu_);
}

Status ArchiveStore::saveLocked() {
  ORVEX_CHECK(store::Save(path_, *file_->get(entries_), kModes));
  stamp_ = fs::StampOf(path_);
  return Ok();
}

Result<std::vector<SavedConversation>> ArchiveStore::List() {
  ORVEX_TRY(auto lock, readLock());
  std::vector<SavedConversation> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e->rec);
  return out;
}

Result<std::shared_ptr<const std::string>> ArchiveStore::EncodedList(bool withMessages) {
  ORVEX_TRY(auto lock, readLock());
  std::lock_guard building(listMu_);
  return (withMessages ? list_ : headings_)->get(entries_);
}

Result<Conversation> ArchiveStore::Get(std::string_view id) {
  ORVEX_TRY(auto lock, readLock());
  for (const auto& e : entries_) {
    if (e->rec.ID == id) return toConversation(e->rec);
  }
  return NotFound("conversation not found");
}

bool ArchiveStore::UsesImage(const std::string& name) {
  auto lock = readLock();
  // An archive that cannot be read may still refer to it.
  if (!lock) return true;
  return imageRefs_.contains(name);
}

void ArchiveStore::dropImages(std::vector<std::string> names) {
  std::erase_if(names, [&](const std::string& n) { return current_->UsesImage(n); });
  cleanupImages(imagesDir_, names);
}

Status ArchiveStore::Delete(std::string_view id) {
  std::vector<std::string> orphans;
  {
    std::unique_lock lock(mu_);
    ORVEX_CHECK(reloadLocked());
    std::vector<std::size_t> removed;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i]->rec.ID == id) removed.push_back(i);
    }
    if (removed.empty()) return NotFound("conversation not found");
    std::vector<entryPtr> before = entries_;
    changeLocked(removed, {});
    if (auto saved = saveLocked(); !saved) {
      resetLocked(std::move(before));
      return saved.error();
    }
    for (std::size_t i : removed) {
      for (const auto& m : before[i]->rec.Messages) {
        for (const auto& image : m.Images) {
          if (!imageRefs_.contains(image)) orphans.push_back(image);
        }
      }
    }
  }
  // Outside the lock: the current conversation's lock is never taken under this one.
  dropImages(std::move(orphans));
  return Ok();
}

SavedConversation ArchiveStore::fromConversation(const Conversation& c) {
  SavedConversation s;
  s.ID = newMessageID();
  s.Title = conversationTitle(c);
  s.Summary = c.Summary;
  std::string now = timeutil::NowRFC3339();
  // A conversation loaded from a file without times still gets times a reader accepts.
  if (isTime(c.CreatedAt)) {
    s.CreatedAt = c.CreatedAt;
  } else if (!c.Messages.empty() && isTime(c.Messages.front().Time)) {
    s.CreatedAt = c.Messages.front().Time;
  } else {
    s.CreatedAt = now;
  }
  s.UpdatedAt = isTime(c.UpdatedAt) ? c.UpdatedAt : now;
  s.Messages.reserve(c.Messages.size());
  for (const auto& m : c.Messages) {
    s.Messages.push_back({m.ID, m.Role, m.Content, m.Time, m.Images, m.Summarized});
  }
  return s;
}

Result<std::optional<SavedConversation>> ArchiveStore::ArchiveCurrent() {
  std::optional<SavedConversation> made;
  auto change = [&](const Conversation& c) -> Result<std::optional<Conversation>> {
    if (c.Messages.empty()) return std::optional<Conversation>();
    SavedConversation saved = fromConversation(c);
    std::unique_lock lock(mu_);
    ORVEX_CHECK(reloadLocked());
    std::vector<entryPtr> before = entries_;
    changeLocked({}, {makeEntry(saved)});
    if (auto st = saveLocked(); !st) {
      resetLocked(std::move(before));
      return st.error();
    }
    made = std::move(saved);
    Conversation fresh;
    fresh.CreatedAt = timeutil::NowRFC3339();
    fresh.UpdatedAt = fresh.CreatedAt;
    return std::optional<Conversation>(std::move(fresh));
  };
  auto undo = [&] {
    std::unique_lock lock(mu_);
    std::vector<entryPtr> next = entries_;
    std::erase_if(next, [&](const entryPtr& e) { return e->rec.ID == made->ID; });
    resetLocked(std::move(next));
    (void)saveLocked();
    made.reset();
  };
  ORVEX_CHECK(current_->Replace(change, undo));
  return made;
}

Result<OpenResult> ArchiveStore::Open(std::string_view id) {
  OpenResult result;
  entryPtr opened;
  std::size_t openedAt = 0;
  auto change = [&](const Conversation& c) -> Result<std::optional<Conversation>> {
    std::optional<SavedConversation> saved;
    if (!c.Messages.empty()) saved = fromConversation(c);
    std::unique_lock lock(mu_);
    ORVEX_CHECK(reloadLocked());
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const entryPtr& e) { return e->rec.ID == id; });
    if (it == entries_.end()) return NotFound("conversation not found");
    opened = *it;
    openedAt = static_cast<std::size_t>(it - entries_.begin());
    std::vector<entryPtr> before = entries_;
    std::vector<entryPtr> added;
    if (saved) {
      result.ArchivedID = saved->ID;
      added.push_back(makeEntry(std::move(*saved)));
    }
    changeLocked({openedAt}, added);
    if (auto st = saveLocked(); !st) {
      resetLocked(std::move(before));
      return st.error();
    }
    result.ID = opened->rec.ID;
    return std::optional<Conversation>(toConversation(opened->rec));
  };
  auto undo = [&] {
    std::unique_lock lock(mu_);
    std::vector<entryPtr> next = entries_;
    std::erase_if(next, [&](const entryPtr& e) { return e->rec.ID == result.ArchivedID; });
    next.insert(next.begin() + static_cast<std::ptrdiff_t>(std::min(openedAt, next.size())),
                opened);
    resetLocked(std::move(next));
    (void)saveLocked();
  };
  ORVEX_CHECK(current_->Replace(change, undo));
  return result;
}

Result<SearchAllResult> ArchiveStore::SearchAll(std::string_view query) {
  std::string q = foldForSearch(query);
  if (q.empty()) return Invalid("query parameter 'q' is required");
  SearchAllResult out;
  // Counts a match and keeps it while there is room; display is the message's readable text.
  auto take = [&](SearchHit hit, std::string_view display) {
    ++out.Count;
    if (out.Hits.size() >= kMaxSearchHits) {
      out.Truncated = true;
      return;
    }
    if (auto at = findFolded(display, q))
      hit.Snippet = snippetAround(display, at->first, at->second);
    out.Hits.push_back(std::move(hit));
  };
  auto contains = [&](std::string_view folded) {
    return ::memmem(folded.data(), folded.size(), q.data(), q.size()) != nullptr;
  };

  // Read before the archive's lock is taken: that order is never reversed.
  std::vector<FeedMessage> current = current_->Get();
  for (const auto& m : current) {
    if (m.Role == "system") continue;
    std::string display = extractDisplayContent(m.Role, m.Content);
    if (!contains(foldForSearch(display))) continue;
    take({"", "", true, m.ID, m.Role, m.Time, ""}, display);
  }

  ORVEX_TRY(auto lock, readLock());
  for (const auto& e : entries_) {
    const auto& folded = e->foldedTexts();
    for (std::size_t i = 0; i < folded.size(); ++i) {
      const MessageEntry& m = e->rec.Messages[i];
      if (m.Role == "system" || !contains(folded[i])) continue;
      take({e->rec.ID, e->rec.Title, false, m.ID, m.Role, m.Time, ""},
           out.Hits.size() < kMaxSearchHits ? extractDisplayContent(m.Role, m.Content)
                                            : std::string());
    }
  }
  return out;
}

}  // namespace orvex::chat
