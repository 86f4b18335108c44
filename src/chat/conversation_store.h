// The running conversation of the main chat assistant, kept in conversation.json.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "chat/history.h"

namespace orvex::chat {

// An attached image that the model could not be shown: its file name as attached, and why.
struct ImageError {
  std::string Filename;
  std::string Error;
  bool operator==(const ImageError&) const = default;
};
constexpr auto OrvexFields(const ImageError*) {
  using namespace orvex::rec;
  return std::make_tuple(field("filename", &ImageError::Filename),
                         field("error", &ImageError::Error));
}

struct FeedMessage {
  std::string ID;
  std::string Role;  // "user" or "assistant"; "system" entries are skipped by readers
  std::string Content;
  std::string Time;                 // RFC 3339, local time
  std::vector<std::string> Images;  // file names in the images directory
  bool Summarized = false;          // covered by the summary; never sent to the model again
  // The attached images that were not described, so that the feed can say so under them.
  std::vector<ImageError> ImageErrors;
  // Of an assistant answer: the tokens the provider counted for it, when it said.
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  bool operator==(const FeedMessage&) const = default;
};
constexpr auto OrvexFields(const FeedMessage*) {
  using namespace orvex::rec;
  return std::make_tuple(field("id", &FeedMessage::ID), field("role", &FeedMessage::Role),
                         field("content", &FeedMessage::Content), field("time", &FeedMessage::Time),
                         field("images", &FeedMessage::Images, kOmitEmpty),
                         field("summarized", &FeedMessage::Summarized, kOmitEmpty),
                         field("image_errors", &FeedMessage::ImageErrors, kOmitEmpty),
                         field("prompt_tokens", &FeedMessage::PromptTokens, kOmitEmpty),
                         field("completion_tokens", &FeedMessage::CompletionTokens, kOmitEmpty));
}

struct Conversation {
  std::vector<FeedMessage> Messages;
  std::string Summary;
  std::string CreatedAt;
  std::string UpdatedAt;
};
constexpr auto OrvexFields(const Conversation*) {
  using namespace orvex::rec;
  return std::make_tuple(field("messages", &Conversation::Messages),
                         field("summary", &Conversation::Summary, kOmitEmpty),
                         field("created_at", &Conversation::CreatedAt),
                         field("updated_at", &Conversation::UpdatedAt));
}

struct SearchResult {
  std::string ID;
  std::string Role;
  std::string Content;
  std::string Time;
  bool operator==(const SearchResult&) const = default;
};
constexpr auto OrvexFields(const SearchResult*) {
  using namespace orvex::rec;
  return std::make_tuple(field("id", &SearchResult::ID), field("role", &SearchResult::Role),
                         field("content", &SearchResult::Content),
                         field("time", &SearchResult::Time));
}

// A stored message as the model is shown it.
struct DisplayMessage {
  std::string Role;
  std::string Text;  // extractDisplayContent of the message
  bool Summarized = false;
  int Tokens = -1;  // strings::EstimateTokens(Text); -1 when not worked out
};

// The newest messages that a context window can take: those after the last summarised
// message whose estimated tokens (at least 1 each) add up to at most budget, oldest first.
struct ContextTail {
  std::vector<DisplayMessage> messages;
  bool earlier = false;  // older messages were left out
};

// Most results of ConversationStore::Find that an answer lists.
inline constexpr std::size_t kMaxFindResults = 200;

// Estimated tokens above which the conversation is summarised.
inline constexpr int kSummarizeAt = 120000;

// A conversation.json larger than this is not loaded: it is kept aside under another name
// and the store starts empty, saying so (LoadNotice). The records take about the file's
// size in memory, and every change rewrites the file whole.
inline constexpr std::uint64_t kMaxConversationFile = 128ull << 20;

// The directory of saved chat images: <config dir>/images, or /tmp/orvex/images.
std::string imagesDir();

// A new message id: local time as YYYYMMDDhhmmss.mmm, "-", Unix time in nanoseconds.
std::string newMessageID();

class ConversationStore {
 public:
  // Loads path; an unparsable file is renamed aside and the store starts empty.
  // Clear deletes the images of the cleared messages from imagesDir.
  ConversationStore(std::string path, std::string imagesDir);
  ConversationStore(const ConversationStore&) = delete;
  ConversationStore& operator=(const ConversationStore&) = delete;

  const std::string& Path() const { return path_; }

  std::vector<FeedMessage> Get() const;
  // The messages in the form given to the model, in order.
  std::vector<DisplayMessage> GetDisplay() const;
  // The part of GetDisplay that a window of budget tokens can take; only that part is
  // worked out, so a turn costs the same however long the conversation.
  ContextTail GetContextTail(int budget) const;
  // A page of messages (every message when q is not paged); kNotFound for an unknown id.
  Result<HistoryPage<FeedMessage>> History(const HistoryQuery& q) const;
  std::size_t Size() const;
  // Why the file found at start was not loaded; empty when it was (or there was none).
  const std::string& LoadNotice() const { return loadNotice_; }
  std::string GetSummary() const;

  FeedMessage Add(std::string_view role, std::string_view content);
  // An assistant answer with the tokens the provider counted for it.
  FeedMessage AddAnswer(std::string_view content, int64_t promptTokens, int64_t completionTokens);
  FeedMessage AddWithImages(std::string_view role, std::string_view content,
                            std::vector<std::string> images,
                            std::vector<ImageError> imageErrors = {});
  // Empties the conversation; the image files of the old messages are deleted in the
  // background, but for those the image guard says are still in use.
  void Clear();
  // Replaces the whole conversation under the write lock, so that no message can come in
  // between. change sees the current conversation and gives the next one (nullopt: keep it
  // as it is), having done beforehand what must go together with the swap (the archive
  // writes its file there). When conversation.json cannot then be written, undo is called,
  // the conversation stays as it was and the write's error is returned; an error from
  // change leaves everything as it was. No image file is deleted: the caller keeps the old
  // messages somewhere.
  using Change = std::function<Result<std::optional<Conversation>>(const Conversation&)>;
  Status Replace(const Change& change, const std::function<void()>& undo);
  // Whether a message of the conversation refers to the image file name.
  bool UsesImage(std::string_view name) const;
  // Tells Clear which image files something else still refers to (an archived
  // conversation); they are kept. Set before serving.
  void SetImageGuard(std::function<bool(const std::string& name)> inUse);
  void SetSummary(std::string_view summary);
  // Marks the first n messages as summarised; the last message is never marked.
  void MarkSummarized(int n);

  // Estimated tokens of the unsummarised messages (code points / 4 each) plus the summary;
  // the map holds the per-role share of the messages.
  std::pair<int, std::map<std::string, int>> ApproxTokenCountDetailed() const;
  int ApproxTokenCount() const;
  bool NeedsSummarization() const;

  // Messages whose content contains query, without regard to case, in message order.
  std::vector<SearchResult> Search(std::string_view query) const;
  // Messages whose readable text contains query as plain text, folded for search (case and
  // Latin diacritics ignored), in message order: at most max of them, with how many match.
  struct Found {
    std::string ID;
    std::string Role;
    std::string Time;
    std::string Snippet;  // the line around the first match
    bool operator==(const Found&) const = default;
  };
  std::vector<Found> Find(std::string_view query, std::size_t max, std::size_t* count) const;

  std::string ExportMarkdown() const;
  std::string ExportJSON() const;

 private:
  void load();
  FeedMessage add(FeedMessage m);
  void save();  // caller holds the write lock
  Status trySave();  // the same, telling whether the file was written
  void retoken();    // meta_ for every message of conv_

  mutable std::shared_mutex mu_;
  std::string path_;
  std::string imagesDir_;
  std::function<bool(const std::string&)> imageGuard_;  // set before serving
  std::string loadNotice_;                              // set by load
  Conversation conv_;
  // What is worked out once for each message: the estimated tokens of its readable text
  // (the text itself is worked out again when a window needs it, never kept), and whether
  // its texts are valid UTF-8, which spares the file's writer looking at them again.
  std::vector<int> tokens_;
  std::vector<bool> valid_;
};

// The file's text for c, as json::Marshal(c, json::kIndented) writes it, handed to write
// in pieces instead of built whole. valid, when given, says for each message whether its
// texts are known to be valid UTF-8 (recjson::AllValid).
Status WriteConversationFile(const Conversation& c,
                             const std::function<Status(std::string_view)>& write,
                             const std::vector<bool>* valid = nullptr);
// The conversation of a file's text, read message by message so that no parsed document of
// the whole file is built; the same records and errors as json::Decode<Conversation>.
Result<Conversation> DecodeConversationFile(std::string_view text);
// The export forms of a conversation: Markdown (stamped with the time of the export) and
// the file's own JSON.
std::string ExportMarkdown(const Conversation& c);
std::string ExportJSON(const Conversation& c);

// The store of the main chat, in <config dir>/conversation.json (/tmp/orvex when the
// configuration directory is unknown).
std::unique_ptr<ConversationStore> NewConversationStore();

}  // namespace orvex::chat
