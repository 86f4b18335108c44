// Saved conversations of the main chat, kept in conversations.json: listed, searched,
// opened again and deleted; the current conversation is archived when a new one starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "chat/conversation_store.h"

namespace orvex::chat {

// What a time that was never set reads as: the zero time in RFC 3339.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// A message of a saved conversation. Images and Summarized are left out when empty, so a
// plain message keeps the four keys {id, role, content, time}; they carry what the current
// conversation needs again when the entry is opened.
struct MessageEntry {
  std::string ID;
  std::string Role;
  std::string Content;
  std::string Time;
  std::vector<std::string> Images;
  bool Summarized = false;
  bool operator==(const MessageEntry&) const = default;
};
constexpr auto OrvexFields(const MessageEntry*) {
  using namespace orvex::rec;
  return std::make_tuple(field("id", &MessageEntry::ID), field("role", &MessageEntry::Role),
                         field("content", &MessageEntry::Content),
                         field("time", &MessageEntry::Time),
                         field("images", &MessageEntry::Images, kOmitEmpty),
                         field("summarized", &MessageEntry::Summarized, kOmitEmpty));
}

struct SavedConversation {
  std::string ID;
  std::string Title;
  std::string Summary;
  // RFC 3339 texts, kept as they were read; absent or null ones read as kZeroTime, and a
  // text that is not a time makes the file unreadable.
  std::string CreatedAt{kZeroTime};
  std::string UpdatedAt{kZeroTime};
  std::vector<MessageEntry> Messages;
  bool operator==(const SavedConversation&) const = default;
};
constexpr auto OrvexFields(const SavedConversation*) {
  using namespace orvex::rec;
  using S = SavedConversation;
  return std::make_tuple(field("id", &S::ID), field("title", &S::Title),
                         field("summary", &S::Summary, kOmitEmpty),
                         field("created_at", &S::CreatedAt), field("updated_at", &S::UpdatedAt),
                         field("messages", &S::Messages, kOmitEmpty));
}

// The file's one object; the key is matched without regard to case.
struct SavedConversations {
  std::vector<SavedConversation> Items;
};
constexpr auto OrvexFields(const SavedConversations*) {
  using namespace orvex::rec;
  return std::make_tuple(field("items", &SavedConversations::Items));
}

// One message that matched a search, with a one-line extract around the match.
struct SearchHit {
  std::string ConversationID;  // empty for the current conversation
  std::string Title;
  bool Current = false;
  std::string MessageID;
  std::string Role;
  std::string Time;
  std::string Snippet;
  bool operator==(const SearchHit&) const = default;
};
constexpr auto OrvexFields(const SearchHit*) {
  using namespace orvex::rec;
  using H = SearchHit;
  return std::make_tuple(field("conversation_id", &H::ConversationID), field("title", &H::Title),
                         field("current", &H::Current), field("message_id", &H::MessageID),
                         field("role", &H::Role), field("time", &H::Time),
                         field("snippet", &H::Snippet));
}

// Hits a search gives at most; Count still counts every matching message.
inline constexpr std::size_t kMaxSearchHits = 200;

struct SearchAllResult {
  std::vector<SearchHit> Hits;  // current conversation first, then the archive in file order
  std::size_t Count = 0;        // matching messages, hits beyond kMaxSearchHits included
  bool Truncated = false;
};

// What opening an archived conversation did.
struct OpenResult {
  std::string ID;          // the conversation now current
  std::string ArchivedID;  // the entry the previous current conversation became; empty when
                           // it had no messages
};

// The archive. It is read once and kept in memory, with the texts worked out from it (the
// file, the list answers) kept between changes, and read again when the file changed on
// disk. Operations that also change the current conversation run under its store's lock
// and then this one's, always in that order.
class ArchiveStore {
 public:
  // current must outlive the store; imagesDir is where the messages' images are.
  ArchiveStore(std::string path, ConversationStore& current, std::string imagesDir);
  ~ArchiveStore();
  ArchiveStore(const ArchiveStore&) = delete;
  ArchiveStore& operator=(const ArchiveStore&) = delete;

  const std::string& Path() const { return path_; }

  // The entries, in file order. A missing file is an empty archive; one that cannot be read
  // is an error (and stays where it is); one that cannot be decoded is moved aside and the
  // archive starts empty.
  Result<std::vector<SavedConversation>> List();
  // The same list as a compact JSON array text. Without messages, each entry is its id,
  // title, summary, times and "message_count" only.
  Result<std::shared_ptr<const std::string>> EncodedList(bool withMessages = true);

  // The entry id in the current conversation's form, for its export; "conversation not
  // found" (kNotFound) when no entry has it.
  Result<Conversation> Get(std::string_view id);

  // Removes every entry with that id ("conversation not found", kNotFound, when none has
  // it); then deletes the images only those entries referred to.
  Status Delete(std::string_view id);

  // Archives the current conversation and empties it, as one change: when the archive
  // cannot be written nothing is cleared. A conversation without messages is not archived
  // (nullopt). Gives the new entry.
  Result<std::optional<SavedConversation>> ArchiveCurrent();

  // Makes the entry id the current conversation, archiving the current one first (when it
  // has messages); the entry leaves the archive. Unknown id: "conversation not found"
  // (kNotFound) and nothing changes.
  Result<OpenResult> Open(std::string_view id);

  // Messages of the current conversation and of every archived one whose readable text
  // contains query as plain text, without regard to case or diacritics. An empty query is
  // kInvalid with "query parameter 'q' is required".
  Result<SearchAllResult> SearchAll(std::string_view query);

  // Whether an archived message refers to the image file name (true when the archive
  // cannot be read: it may).
  bool UsesImage(const std::string& name);

 private:
  struct entry;
  using entryPtr = std::shared_ptr<const entry>;
  class joinedText;
  static entryPtr makeEntry(SavedConversation rec);

  // Reads the file when it was never read or changed since; caller holds mu_ exclusively.
  Status reloadLocked();
  // Takes mu_ shared with the archive up to date.
  Result<std::shared_lock<std::shared_mutex>> readLock();
  // Writes entries_; caller holds mu_ exclusively.
  Status saveLocked();
  // Removes the entries at the indexes given (ascending), then appends added, keeping the
  // joined texts in step; caller holds mu_ exclusively.
  void changeLocked(const std::vector<std::size_t>& removed, const std::vector<entryPtr>& added);
  // Replaces every entry (a load, or a change taken back): the texts are built again.
  void resetLocked(std::vector<entryPtr> entries);
  // A new entry for the conversation c.
  static SavedConversation fromConversation(const Conversation& c);
  // Deletes the images that nothing refers to any more.
  void dropImages(std::vector<std::string> names);

  const std::string path_;
  ConversationStore* current_;
  const std::string imagesDir_;

  // Guarded by mu_.
  mutable std::shared_mutex mu_;
  bool loaded_ = false;
  fs::FileStamp stamp_;  // the file as last read or written
  std::vector<entryPtr> entries_;
  std::map<std::string, int, std::less<>> imageRefs_;  // image name -> messages using it
  std::unique_ptr<joinedText> file_;

  // The list answers, built on demand under mu_ (shared or exclusive) and listMu_; changes
  // under mu_ exclusive keep them in step.
  mutable std::mutex listMu_;
  std::unique_ptr<joinedText> list_, headings_;
};

// The archive of the main chat: <config dir>/conversations.json (the bare name in the
// working directory when the configuration directory is unknown).
std::unique_ptr<ArchiveStore> NewArchiveStore(ConversationStore& current);

}  // namespace orvex::chat
