/*
 * Turns the two optional paging parameters of a history request into a checked HistoryQuery.
 */
#include "chat/history.h"

#include <charconv>

namespace orvex::chat {

// Without either parameter the query stays unpaged. A lone before gets a limit of 100. "0", "501",
// "+5" and "5a" are refused, as is a number too large for size_t, which from_chars reports through
// ec.
Result<HistoryQuery> ParseHistoryQuery(const std::optional<std::string>& limit,
                                       const std::optional<std::string>& before) {
  HistoryQuery q;
  if (!limit && !before) return q;
  q.paged = true;
  q.limit = kDefaultHistoryPage;
  if (limit) {
    const std::string& t = *limit;
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // from_chars takes no sign and no spaces; anything it leaves over is refused too.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || n < 1 ||
        n > kMaxHistoryPage) {
      return Invalid("limit must be a whole number from 1 to " + std::to_string(kMaxHistoryPage));
    }
    q.limit = n;
  }
  if (before) {
    if (before->empty()) return Invalid("before must be a message id");
    q.before = *before;
  }
  return q;
}

}  // namespace orvex::chat
