// The answer of a history request: a map-shaped answer (keys ascending) whose "messages"
// are written from the store's records in pieces, never held whole a second time.
#pragma once

#include <optional>
#include <string>

#include "api/respond.h"
#include "chat/history.h"

namespace orvex::api {

// The paging parameters of r; an error answer (400) and nullopt when they are bad.
inline std::optional<chat::HistoryQuery> historyQuery(const http::Request& r,
                                                      http::ResponseWriter& w) {
  auto param = [&](std::string_view key) -> std::optional<std::string> {
    if (!r.HasQuery(key)) return std::nullopt;
    return r.Query(key);
  };
  auto q = chat::ParseHistoryQuery(param("limit"), param("before"));
  if (!q) {
    writeError(w, q.error());
    return std::nullopt;
  }
  return *q;
}

// fields holds every other member, encoded; a paged answer gains "has_more".
template <class M>
void writeHistory(http::ResponseWriter& w, const chat::HistoryQuery& q,
                  const chat::HistoryPage<M>& page, EncodedFields fields) {
  if (q.paged) fields["has_more"] = page.more ? "true" : "false";
  fields["messages"] = {};
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  std::string piece = "{";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) piece += ',';
    first = false;
    json::AppendStringReplacing(piece, key);
    piece += ':';
    if (key != "messages") {
      piece += value;
      continue;
    }
    w.Write(piece);
    piece.clear();
    chat::WriteMessagesJSON(page.messages, [&](std::string_view part) { w.Write(part); });
  }
  piece += "}\n";
  w.Write(piece);
}

}  // namespace orvex::api
