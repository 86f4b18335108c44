#include "base/rotating_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace orvex::logfile {

RotatingLog::RotatingLog(RotatingLogOptions options) : options_(std::move(options)) {
  if (!options_.path.empty()) writer_ = std::thread([this] { run(); });
}

RotatingLog::~RotatingLog() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (fd_ >= 0) ::close(fd_);
}

void RotatingLog::Append(std::string line) {
  if (options_.path.empty()) return;
  {
    std::lock_guard lock(mu_);
    ++appended_;
    if (queued_lines_ >= options_.backlog) {
      ++dropped_;
    } else {
      queued_ += line;
      ++queued_lines_;
    }
  }
  cv_.notify_one();
}

void RotatingLog::Flush() const {
  std::unique_lock lock(mu_);
  std::uint64_t target = appended_;
  flushed_.wait(lock, [&] { return written_ >= target || !writer_.joinable(); });
}

void RotatingLog::run() {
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
    if (dropped > 0 && options_.dropped_line) lines += options_.dropped_line(dropped);
    writeLines(lines);
    lock.lock();
    written_ += done;
    flushed_.notify_all();
  }
}

// On the writer thread. A file that cannot be opened or written loses these lines, never
// the caller's time.
void RotatingLog::writeLines(std::string_view lines) {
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

bool RotatingLog::openFile() {
  if (fd_ >= 0) return true;
  fd_ = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  return true;
}

// <path>.<keep-1> becomes <path>.<keep> (the oldest goes), ..., <path> becomes <path>.1.
void RotatingLog::rotate() {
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

}  // namespace orvex::logfile
