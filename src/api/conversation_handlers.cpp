// Saved conversations: the archive beside the current conversation, search, export and
// delete; a new conversation (the current one archived) and an archived one opened again.
#include "api/handlers.h"
#include "api/server.h"
#include "chat/archive_store.h"
#include "chat/conversation_store.h"

namespace orvex::api {
namespace {

constexpr std::string_view kItemPrefix = "/api/conversations/";
constexpr std::string_view kOpenPrefix = "open/";

// The path after /api/conversations/, one more leading "/" removed.
std::string itemPath(const http::Request& r) {
  std::string_view path = r.path();
  path.remove_prefix(std::min(path.size(), kItemPrefix.size()));
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(path);
}

}  // namespace

void handleListConversations(Server& s, const http::Request& r, http::ResponseWriter& w) {
  // messages=false: each entry without its messages, for a list that stays small.
  auto archive = s.Archive().EncodedList(r.Query("messages") != "false");
  if (!archive) return writeError(w, archive.error());
  chat::ConversationStore& current = s.Conversations();
  auto [tokens, byRole] = current.ApproxTokenCountDetailed();
  std::string rest = ",\"summary\":";
  rest += json::Encode(json::OJson(current.GetSummary()), json::kCompact);
  rest += ",\"tokens\":" + std::to_string(tokens) + ",\"tokens_by_role\":";
  rest += json::Encode(json::ToJson(byRole), json::kCompact);
  rest += "}\n";
  // The archive's text may be tens of megabytes: it goes out as the store keeps it, and
  // the current messages straight from their records.
  auto page = current.History({});
  if (!page) return writeError(w, page.error());
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write("{\"conversations\":");
  w.Write(**archive);
  w.Write(",\"current_messages\":");
  chat::WriteMessagesJSON(page->messages, [&](std::string_view part) { w.Write(part); });
  w.Write(rest);
}

void handleSearchConversations(Server& s, const http::Request& r, http::ResponseWriter& w) {
  std::string q = r.Query("q");
  if (q.empty()) return writeError(w, "query parameter 'q' is required", 400);
  if (r.Query("scope") == "all") {
    auto found = s.Archive().SearchAll(q);
    if (!found) return writeError(w, found.error());
    return writeJSON(w, Fields{{"count", found->Count},
                               {"query", q},
                               {"results", json::ToJson(found->Hits)},
                               {"truncated", found->Truncated}});
  }
  auto results = s.Conversations().Search(q);
  writeJSON(w, Fields{{"count", results.size()}, {"query", q}, {"results", json::ToJson(results)}});
}

void handleExportConversation(Server& s, const http::Request& r, http::ResponseWriter& w) {
  std::string format = r.Query("format");
  bool markdown = format == "markdown" || format == "md";
  std::string body;
  // id=<entry>: an archived conversation instead of the current one.
  if (std::string id = r.Query("id"); !id.empty()) {
    auto saved = s.Archive().Get(id);
    if (!saved) return writeError(w, saved.error());
    body = markdown ? chat::ExportMarkdown(*saved) : chat::ExportJSON(*saved);
  } else {
    chat::ConversationStore& current = s.Conversations();
    body = markdown ? current.ExportMarkdown() : current.ExportJSON();
  }
  w.SetHeader("Content-Type", markdown ? "text/markdown; charset=utf-8" : "application/json");
  w.WriteHeader(200);
  w.Write(body);
}

void handleConversationItem(Server& s, const http::Request& r, http::ResponseWriter& w) {
  std::string path = itemPath(r);
  if (r.method() == "DELETE") {
    if (path.empty()) {
      s.Conversations().Clear();
      return writeJSON(w, json::Json{{"status", "cleared"}});
    }
    if (auto deleted = s.Archive().Delete(path); !deleted) return writeError(w, deleted.error());
    return writeJSON(w, json::Json{{"status", "deleted"}});
  }
  // POST: a new conversation, or an archived one opened.
  if (path == "new") {
    auto made = s.Archive().ArchiveCurrent();
    if (!made) return writeError(w, made.error());
    if (!*made) return writeJSON(w, json::Json{{"status", "empty"}});
    return writeJSON(
        w, json::Json{{"id", (*made)->ID}, {"status", "archived"}, {"title", (*made)->Title}});
  }
  if (path.starts_with(kOpenPrefix)) {
    std::string id = path.substr(kOpenPrefix.size());
    if (id.empty()) return writeError(w, "conversation id is required", 400);
    auto opened = s.Archive().Open(id);
    if (!opened) return writeError(w, opened.error());
    return writeJSON(
        w, json::Json{{"archived", opened->ArchivedID}, {"id", opened->ID}, {"status", "opened"}});
  }
  writeError(w, "DELETE only", 405);
}

}  // namespace orvex::api
