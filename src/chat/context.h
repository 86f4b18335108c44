// What the main chat model sees: the assistant prompt with its date, host and privilege
// lines, the expansion of @file mentions, and the window of stored messages that fits the
// token budget.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "chat/conversation_store.h"
#include "orchestrator/orchestrator.h"

namespace orvex::chat {

// Largest accepted body of POST /api/chat.
inline constexpr std::size_t kMaxChatBody = 52428800;
inline constexpr std::size_t kMaxImages = 3;
// A user's text (main and shell chat) is refused above this many bytes, before anything is
// stored; images have limits of their own.
inline constexpr std::size_t kMaxMessageText = 1u << 20;
// "message too large: <bytes> bytes (limit 1048576)"
inline std::string messageTooLargeText(std::size_t bytes) {
  return "message too large: " + std::to_string(bytes) + " bytes (limit " +
         std::to_string(kMaxMessageText) + ")";
}
// A text over kMaxMessageText is kTooLarge with messageTooLargeText.
inline Status CheckMessageText(std::string_view text) {
  if (text.size() <= kMaxMessageText) return Ok();
  return Error(ErrorKind::kTooLarge, messageTooLargeText(text.size()));
}
// Longer mentioned files are cut to this many bytes.
inline constexpr std::size_t kMentionFileLimit = 50000;
// Reported as max_tokens by the history endpoint.
inline constexpr int kContextCeiling = 150000;
// Base of the history window, and its floor.
inline constexpr int kContextBudget = 145950;
inline constexpr int kMinHistoryBudget = 1000;

// The French assistant prompt, without the date and system lines.
std::string_view assistantPrompt();

// "\nDate: DD/MM/YYYY\nHeure: hh:mm:ss\nSystème: <os>\nRoot: <needsSudo>\n" and the
// privilege warning line.
std::string systemLines(std::chrono::system_clock::time_point now, std::string_view osName,
                        bool needsSudo);

// "Root: <needsSudo>\n" and the French warning line on what sudo will do.
std::string privilegeLines(bool needsSudo);

// Replaces every "@path.ext" mention by the file between [Fichier: name] and
// [Fin du fichier: name] markers. Absolute paths are read as given; relative paths and
// "~/" are taken from home and may not leave it; those, directories, binary and unreadable
// files keep the mention followed by a French error marker. Only message is scanned: a
// mention inside an inserted file is left as it is.
std::string resolveFileMentions(std::string_view message, const std::string& home);

// The tokens of history that the window for `text` may take: kContextBudget less the
// prompt, the tools and text, at least kMinHistoryBudget.
int contextBudget(std::string_view toolsJSON, std::string_view text);

// The messages handed to the chat engine for `text` (the expanded current message):
// an optional summary message, the newest unsummarised stored messages that fit the
// budget, then text itself. The second form works out the readable text of each message.
std::vector<orchestrator::Message> buildContextMessages(const std::vector<DisplayMessage>& stored,
                                                        std::string_view summary,
                                                        std::string_view toolsJSON,
                                                        std::string_view text);
// The same over the tail the store gives for contextBudget (GetContextTail): the same
// messages, without the cost of the older ones.
std::vector<orchestrator::Message> buildContextMessages(const ContextTail& tail,
                                                        std::string_view summary,
                                                        std::string_view toolsJSON,
                                                        std::string_view text);
std::vector<orchestrator::Message> buildContextMessages(const std::vector<FeedMessage>& stored,
                                                        std::string_view summary,
                                                        std::string_view toolsJSON,
                                                        std::string_view text);

}  // namespace orvex::chat
