/*
 * Builds what the model reads for a turn: the system lines, the message with its @file mentions
 * replaced by file contents, and the window of history that fits the token budget. Mentions are
 * expanded first, since the expanded text is charged against that budget. The buildContextMessages
 * overloads all end in contextOf, which walks back from the newest message and puts the summary in
 * front when older messages are left out. Problems with a mentioned file become a note in the
 * text, not an error for the caller.
 */
#include "chat/context.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <span>

#include "chat/engine.h"
#include "chat/prompts.h"
#include "base/strings.h"
#include "base/timeutil.h"

namespace orvex::chat {

namespace stdfs = std::filesystem;

std::string_view assistantPrompt() { return prompts::kAssistantPrompt; }

// Starts with a line break because the result is appended straight to the prompt. Date and time
// are local, day first, as in "Date: 31/12/2024".
std::string systemLines(std::chrono::system_clock::time_point now, std::string_view osName,
                        bool needsSudo) {
  std::string out =
      fmt::format("\nDate: {}\nHeure: {}\nSystème: {}\n", timeutil::FormatLocal(now, "%d/%m/%Y"),
                  timeutil::FormatLocal(now, "%H:%M:%S"), osName);
  return out + privilegeLines(needsSudo);
}

std::string privilegeLines(bool needsSudo) {
  return fmt::format("Root: {}\n", needsSudo) +
         (needsSudo ? "⚠️ Session sans sudo sans mot de passe — les commandes sudo/doas "
                      "nécessitent une autorisation. N'utilise PAS sudo ou doas sans demander.\n"
                    : "⚠️ Session avec privilèges sudo sans mot de passe — les commandes sudo "
                      "s'exécuteront directement.\n");
}

namespace {

const RE2& mentionPattern() {
  // The name must end in a dot and letters or digits: "@src/a.cpp," matches as "@src/a.cpp"
  // without the comma, and "@README" does not match.
  static const RE2 re(R"(@(\S+\.[a-zA-Z0-9]+))");
  return re;
}

// Compares path components, not text, and does not touch the disk, so both paths must already be
// canonical. From /home/u, /home/u/a.txt is "a.txt" and inside, while /home/u2/a.txt is
// "../u2/a.txt" and outside.
bool isInside(const stdfs::path& path, const stdfs::path& dir) {
  auto rel = path.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

// The replacement of one mention (match is "@path").
std::string expandMention(std::string_view match, const std::string& home) {
  std::string path(match.substr(1));
  // Keeps the mention as typed and adds the reason, so the model can see which file is absent from
  // the text and why.
  auto marker = [&](std::string_view why) {
    return std::string(match) + " (erreur: " + std::string(why) + ")";
  };
  // An absolute path is the user's own choice; a relative one (or "~/") is taken from home
  // and must stay there.
  bool absolute = stdfs::path(path).is_absolute();
  stdfs::path p;
  if (absolute) {
    p = path;
  } else if (path.rfind("~/", 0) == 0) {
    // If what follows "~/" is itself absolute, as in "~//etc/a.conf", the join drops home; the
    // isInside check below still applies, because absolute was worked out from the whole mention.
    p = stdfs::path(home) / path.substr(2);
  } else {
    p = stdfs::path(home) / path;
  }
  std::error_code ec;
  if (!stdfs::exists(p, ec)) return marker("fichier non trouve");
  // Symbolic links are followed before the check, so a link cannot lead out of home.
  stdfs::path real = stdfs::canonical(p, ec);
  if (ec) return marker("fichier non trouve");
  if (!absolute) {
    // Home is resolved as well, or a home reached through a link would not match the resolved
    // file. An empty home fails here and the mention is refused.
    stdfs::path realHome = stdfs::canonical(home, ec);
    if (ec || !isInside(real, realHome)) return marker("chemin hors du dossier personnel");
  }
  if (stdfs::is_directory(real, ec)) return marker("c'est un dossier");
  // Pipes and devices are refused before the open, as reading one could block or never end.
  if (!stdfs::is_regular_file(real, ec)) return marker("fichier non trouve");

  std::ifstream in(real, std::ios::binary);
  if (!in) return marker("fichier non trouve");
  // Only what is kept is read: a huge file costs no more than the limit.
  std::string content(kMentionFileLimit + 1, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  // A file shorter than the buffer sets the end and fail bits but not bad, so it passes; gcount
  // then gives its real length.
  if (in.bad()) return marker("fichier non trouve");
  content.resize(static_cast<std::size_t>(in.gcount()));
  // A zero byte is taken as the sign of a binary file; only the bytes read are looked at.
  if (content.find('\0') != std::string::npos) return marker("fichier binaire");
  if (content.size() > kMentionFileLimit) {
    content.resize(kMentionFileLimit);
    content += "\n... (tronque a 50Ko)";
  }
  // The name comes from p, so a link shows under the name the user wrote and not that of its
  // target.
  std::string name = p.filename().string();
  return "[Fichier: " + name + "]\n" + content + "\n[Fin du fichier: " + name + "]";
}

}  // namespace

// Copies the text between mentions and puts each replacement in its place. The search goes on in
// the original message, after the mention, so an "@name.ext" inside an inserted file is not
// expanded in turn.
std::string resolveFileMentions(std::string_view message, const std::string& home) {
  std::string out;
  re2::StringPiece input(message.data(), message.size());
  re2::StringPiece m;
  std::size_t pos = 0;
  while (pos <= message.size() &&
         mentionPattern().Match(input, pos, message.size(), RE2::UNANCHORED, &m, 1)) {
    // The match points into message itself, so the difference of the two pointers is its offset.
    std::size_t start = static_cast<std::size_t>(m.data() - message.data());
    out.append(message.substr(pos, start - pos));
    out += expandMention(std::string_view(m.data(), m.size()), home);
    pos = start + m.size();
  }
  if (pos < message.size()) out.append(message.substr(pos));
  return out;
}

namespace {

// The window over stored; earlier says that messages older than stored exist (they were
// left out before stored was taken).
std::vector<orchestrator::Message> contextOf(std::span<const DisplayMessage> stored, bool earlier,
                                             std::string_view summary,
                                             std::string_view toolsJSON, std::string_view text) {
  long budget = contextBudget(toolsJSON, text);
  std::size_t first = stored.size();  // index of the oldest message taken
  long used = 0;
  // Takes an unbroken run ending at the newest message. With a budget of 100 and costs 50, 60, 30
  // from oldest to newest, it takes 30, then 60 (90 used), and stops at 50, leaving first at 1.
  while (first > 0) {
    const DisplayMessage& m = stored[first - 1];
    // This message and those before it are covered by the summary.
    if (m.Summarized) break;
    // A negative Tokens means no count is held, so one is estimated from the text.
    long cost = m.Tokens >= 0 ? m.Tokens : static_cast<long>(strings::EstimateTokens(m.Text));
    // Charging at least 1 keeps empty messages from being taken without limit.
    if (cost < 1) cost = 1;
    if (used + cost > budget) break;
    used += cost;
    --first;
  }

  std::vector<orchestrator::Message> out;
  out.reserve(stored.size() - first + 2);
  // The summary is sent only when something is left out. If first is 0, earlier still tells that
  // the tail given here was already cut.
  if ((first > 0 || earlier) && !summary.empty()) {
    out.push_back({.Role = "system",
                   .Content = orchestrator::TextContent("Résumé de la conversation précédente:\n" +
                                                        std::string(summary))});
  }
  for (std::size_t i = first; i < stored.size(); ++i) {
    const DisplayMessage& m = stored[i];
    // Stored system messages are not passed on, though they were charged to the budget above; the
    // summary is the only system message in the result.
    if (m.Role == "system") continue;
    out.push_back({.Role = m.Role, .Content = orchestrator::TextContent(m.Text)});
  }
  out.push_back({.Role = "user", .Content = orchestrator::TextContent(text)});
  return out;
}

}  // namespace

// The difference is signed and may fall below zero when text is long; the floor then still leaves
// kMinHistoryBudget for recent history.
int contextBudget(std::string_view toolsJSON, std::string_view text) {
  long budget = kContextBudget - static_cast<long>(strings::EstimateTokens(assistantPrompt())) -
                static_cast<long>(strings::EstimateTokens(toolsJSON)) -
                static_cast<long>(strings::EstimateTokens(text));
  if (budget < kMinHistoryBudget) budget = kMinHistoryBudget;
  return static_cast<int>(budget);
}

std::vector<orchestrator::Message> buildContextMessages(const std::vector<DisplayMessage>& stored,
                                                        std::string_view summary,
                                                        std::string_view toolsJSON,
                                                        std::string_view text) {
  return contextOf(stored, false, summary, toolsJSON, text);
}

std::vector<orchestrator::Message> buildContextMessages(const ContextTail& tail,
                                                        std::string_view summary,
                                                        std::string_view toolsJSON,
                                                        std::string_view text) {
  return contextOf(tail.messages, tail.earlier, summary, toolsJSON, text);
}

// Converts each message to its display form first, so costs are worked out on the readable text,
// then follows the same path as a full DisplayMessage list.
std::vector<orchestrator::Message> buildContextMessages(const std::vector<FeedMessage>& stored,
                                                        std::string_view summary,
                                                        std::string_view toolsJSON,
                                                        std::string_view text) {
  std::vector<DisplayMessage> display;
  display.reserve(stored.size());
  for (const auto& m : stored) {
    display.push_back({m.Role, extractDisplayContent(m.Role, m.Content), m.Summarized});
  }
  return buildContextMessages(display, summary, toolsJSON, text);
}

}  // namespace orvex::chat
