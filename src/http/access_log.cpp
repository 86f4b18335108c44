#include "http/access_log.h"

#include "base/timeutil.h"

namespace orvex::http {
namespace {

// A request's method and path are the client's text: kept short, so that a refused request
// cannot make its own line large.
constexpr std::size_t kMaxMethod = 16;
constexpr std::size_t kMaxPath = 512;

std::string clip(std::string_view s, std::size_t max) {
  return std::string(s.substr(0, std::min(s.size(), max)));
}

std::string line(const Refusal& r) { return json::Marshal(r, json::kAnswer); }

logfile::RotatingLogOptions fileOptions(const AccessLogOptions& o) {
  return {.path = o.path,
          .rotate_bytes = o.rotate_bytes,
          .keep = o.keep,
          .backlog = o.backlog,
          .dropped_line = [](std::uint64_t dropped) {
            Refusal note;
            note.Time = timeutil::NowRFC3339();
            note.Reason =
                std::to_string(dropped) + " refusals not logged: the disk did not keep up";
            return line(note);
          }};
}

}  // namespace

AccessLog::AccessLog(AccessLogOptions options)
    : options_(std::move(options)), file_(fileOptions(options_)) {}

void AccessLog::Record(const Request& r, int status, std::string_view reason) {
  Refusal entry;
  entry.Time = timeutil::NowRFC3339();
  entry.Peer = options_.who ? options_.who(r) : std::string("unknown");
  entry.Method = clip(r.method(), kMaxMethod);
  entry.Path = clip(r.path(), kMaxPath);
  entry.Status = status;
  entry.Reason = std::string(reason);
  std::string text = options_.path.empty() ? std::string() : line(entry);
  {
    std::lock_guard lock(mu_);
    recent_.push_front(std::move(entry));
    while (recent_.size() > options_.recent) recent_.pop_back();
  }
  if (!text.empty()) file_.Append(std::move(text));
}

std::vector<Refusal> AccessLog::Recent() const {
  std::lock_guard lock(mu_);
  return {recent_.begin(), recent_.end()};
}

}  // namespace orvex::http
