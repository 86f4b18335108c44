#include "http/access_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

}  // namespace

AccessLog::AccessLog(AccessLogOptions options) : options_(std::move(options)) {
  if (!options_.path.empty()) writer_ = std::thread([this] { run(); });
}

AccessLog::~AccessLog() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (fd_ >= 0) ::close(fd_);
}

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
    if (options_.path.empty()) return;
    ++recorded_;
    if (queued_lines_ >= options_.backlog) {
      ++dropped_;
    } else {
      queued_ += text;
      ++queued_lines_;
    }
  }
  cv_.notify_one();
}

std::vector<Refusal> AccessLog::Recent() const {
  std::lock_guard lock(mu_);
  return {recent_.begin(), recent_.end()};
}

void AccessLog::Flush() {
  std::unique_lock lock(mu_);
  std::uint64_t target = recorded_;
  flushed_.wait(lock, [&] { return written_ >= target || !writer_.joinable(); });
}

void AccessLog::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || queued_lines_ > 0 || dropped_ > 0; });
    if (queued_lines_ == 0 && dropped_ == 0) return;  // stopping, nothing left
    std::string lines;
    lines.swap(queued_);
    std::uint64_t done = queued_lines_ + dropped_;
    std::uint64_t dropped = dropped_;
    queued_lines_ = 0;
    dropped_ = 0;
    lock.unlock();
    if (dropped > 0) {
      Refusal note;
      note.Time = timeutil::NowRFC3339();
      note.Reason = std::to_string(dropped) + " refusals not logged: the disk did not keep up";
      lines += line(note);
    }
    writeLines(lines);
    lock.lock();
    written_ += done;
    flushed_.notify_all();
  }
}

// On the writer thread. A file that cannot be opened or written loses these lines, never
// the server's time.
void AccessLog::writeLines(std::string_view lines) {
  while (!lines.empty()) {
    if (!openFile()) return;
    // The whole lines that fit before the limit; an empty file takes one however long.
    std::size_t room = options_.rotate_bytes > size_ ? options_.rotate_bytes - size_ : 0;
    std::size_t take = 0;
    while (take < lines.size()) {
      std::size_t nl = lines.find('\n', take);
      std::size_t next = nl == std::string_view::npos ? lines.size() : nl + 1;
      if (next > room && !(take == 0 && size_ == 0)) break;
      take = next;
    }
    if (take == 0) {
      rotate();
      continue;
    }
    std::string_view piece = lines.substr(0, take);
    while (!piece.empty()) {
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A full disk or the like: start again from a fresh open next time.
        ::close(fd_);
        fd_ = -1;
        return;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
      size_ += static_cast<std::size_t>(n);
    }
    lines.remove_prefix(take);
  }
}

bool AccessLog::openFile() {
  if (fd_ >= 0) return true;
  fd_ = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  return true;
}

// <path>.<keep-1> becomes <path>.<keep> (the oldest goes), ..., <path> becomes <path>.1.
void AccessLog::rotate() {
  const std::string& path = options_.path;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
  if (options_.keep <= 0) {
    (void)::unlink(path.c_str());
    return;
  }
  for (int i = options_.keep; i >= 1; --i) {
    std::string from = i == 1 ? path : path + "." + std::to_string(i - 1);
    std::string to = path + "." + std::to_string(i);
    (void)::rename(from.c_str(), to.c_str());
  }
}

}  // namespace orvex::http
