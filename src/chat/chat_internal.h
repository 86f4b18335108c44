// Pieces of the chat module that its tests reach directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "chat/archive_store.h"

namespace orvex::chat {

// Text folded for plain-text search: lower case with the diacritics of Latin letters
// removed ("É" and "é" give "e", "œ" gives "oe", "ß" gives "ss"), combining marks dropped;
// a byte that is not UTF-8 becomes U+FFFD. When origins is given, origins[i] is the offset
// in text of the character that folded byte i comes from.
std::string foldForSearch(std::string_view text, std::vector<uint32_t>* origins = nullptr);

// Where the folded query first occurs in text, as a byte range of text; nullopt when it
// does not. The query is taken as plain text, never as a pattern.
std::optional<std::pair<std::size_t, std::size_t>> findFolded(std::string_view text,
                                                              std::string_view foldedQuery);

// Characters of context a snippet keeps on each side of the match.
inline constexpr std::size_t kSnippetContext = 60;
// One line of text around [begin, end): kSnippetContext characters on each side, each run
// of white space as one space, and "…" where text was cut.
std::string snippetAround(std::string_view text, std::size_t begin, std::size_t end);

// The entries of a conversations.json text; an error when it is not JSON of that shape or a
// time in it is not RFC 3339.
Result<std::vector<SavedConversation>> decodeArchive(std::string_view text);

// An archived conversation as json::Marshal writes it (the same bytes, written directly):
// compact with indent < 0, else two spaces a level with every line after the first
// starting with indent spaces more.
void appendSavedConversation(std::string& out, const SavedConversation& c, int indent);
// The same without the messages, followed by "message_count": their number (compact).
void appendConversationHeading(std::string& out, const SavedConversation& c);

// The title of an archived conversation: the first line of its first user message, else of
// its summary, else of its first message, cut to kTitleLength characters.
inline constexpr std::size_t kTitleLength = 80;
std::string conversationTitle(const Conversation& c);

// The JSON value in a model's answer: the inside of a ```json (else ```) block when there
// is one, trimmed, cut from the first "{" to the last "}" when both are there in that
// order, and parsed; when that is not JSON, {"error": "failed to parse AI response as
// JSON", "raw": text}. Numbers come out as the double they read as.
json::Json parseAIJSONResponse(std::string_view text);

}  // namespace orvex::chat
