// History in pages, for the main and the shell conversations alike: the newest `limit`
// messages before a given message, written as JSON straight from the stored records.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "chat/record_json.h"

namespace orvex::chat {

// Most messages in one page.
inline constexpr std::size_t kMaxHistoryPage = 500;
// A page without limit (only before) holds this many.
inline constexpr std::size_t kDefaultHistoryPage = 100;

struct HistoryQuery {
  bool paged = false;      // false: every message, as without parameters
  std::size_t limit = 0;   // 1..kMaxHistoryPage when paged
  std::string before;      // a message id; empty: from the newest message
};

// The query of GET …/history from its "limit" and "before" parameters (nullopt when
// absent). A limit that is not a whole number from 1 to kMaxHistoryPage, or an empty
// before, is kInvalid.
Result<HistoryQuery> ParseHistoryQuery(const std::optional<std::string>& limit,
                                       const std::optional<std::string>& before);

// The messages of one answer, with the store's read lock held until it is dropped, so that
// they are written without being copied.
template <class M>
struct HistoryPage {
  std::shared_lock<std::shared_mutex> lock;
  std::span<const M> messages;
  bool more = false;  // older messages exist before the page (paged queries only)
};

// Where the page lies in msgs. before is looked up from the newest message back (ids are
// not enforced unique; the client pages back from what it has): an id that is not there is
// kNotFound.
template <class M>
Result<std::span<const M>> pageOf(const std::vector<M>& msgs, const HistoryQuery& q,
                                  bool* more) {
  *more = false;
  if (!q.paged) return std::span<const M>(msgs);
  std::size_t end = msgs.size();
  if (!q.before.empty()) {
    std::size_t i = msgs.size();
    while (i > 0 && msgs[i - 1].ID != q.before) --i;
    if (i == 0) return Error(ErrorKind::kNotFound, "no message with id " + Quote(q.before));
    end = i - 1;
  }
  std::size_t begin = end > q.limit ? end - q.limit : 0;
  *more = begin > 0;
  return std::span<const M>(msgs.data() + begin, end - begin);
}

// The messages as one compact JSON array, handed to write in pieces of about 64 KiB.
template <class M>
void WriteMessagesJSON(std::span<const M> msgs, const std::function<void(std::string_view)>& write) {
  constexpr std::size_t kPiece = 64 << 10;
  std::string buf;
  buf.reserve(kPiece + 4096);
  buf.push_back('[');
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    if (i > 0) buf.push_back(',');
    recjson::Append(buf, msgs[i], recjson::Layout{-1});
    if (buf.size() >= kPiece) {
      write(buf);
      buf.clear();
    }
  }
  buf.push_back(']');
  write(buf);
}

}  // namespace orvex::chat
