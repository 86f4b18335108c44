#include "workflow/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace orvex::workflow {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0755;

std::string dirOf(const std::string& path) {
  auto p = path.find_last_of('/');
  if (p == std::string::npos) return ".";
  return p == 0 ? "/" : path.substr(0, p);
}

// Makes a new directory entry durable.
void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

journal::journal(std::string path, std::size_t existing)
    : path_(std::move(path)),
      open_(std::make_shared<journalBatch>()),
      written_(existing),
      end_(existing) {
  if (existing > 0) ends_.emplace_back(0, existing);
}

journal::ticket journal::append(std::string_view line) {
  std::lock_guard lock(mu_);
  pending_ += line;
  end_ += line.size();
  ends_.emplace_back(++appended_, end_);
  return open_;
}

uint64_t journal::appended() {
  std::lock_guard lock(mu_);
  return appended_;
}

std::size_t journal::bytes() {
  std::lock_guard lock(mu_);
  return end_;
}

orvex::Status journal::ensureOpen() {
  if (fd_.valid()) return Ok();
  ORVEX_CHECK(fs::MkdirAll(dirOf(path_), kDirMode));
  bool existed = fs::Exists(path_);
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
  if (fd < 0) return ErrnoError("open " + path_, errno);
  fd_.reset(fd);
  // The mode is the store's whatever the file was created with.
  (void)::fchmod(fd, kFileMode);
  if (!existed) syncDir(dirOf(path_));
  return Ok();
}

orvex::Status journal::writeOut(std::string_view data, uint64_t at) {
  ORVEX_CHECK(ensureOpen());
  std::size_t off = 0;
  orvex::Status st;
  while (off < data.size()) {
    ssize_t n = ::write(fd_.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = ErrnoError("write " + path_, errno);
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  if (st && ::fdatasync(fd_.get()) != 0) st = ErrnoError("sync " + path_, errno);
  if (!st && off > 0) {
    // A line cut short would run into the next one: the file goes back to its last whole
    // line, or, when even that fails, takes no more lines.
    if (::ftruncate(fd_.get(), static_cast<off_t>(at)) != 0) broken_ = true;
  }
  return st;
}

orvex::Status journal::wait(const ticket& t) {
  std::unique_lock lock(mu_);
  while (!t->done) {
    if (busy_) {
      cv_.wait(lock);
      continue;
    }
    // No write is under way and t is not done, so t is the open batch: this caller writes it.
    busy_ = true;
    std::string data = std::exchange(pending_, std::string());
    ticket b = std::exchange(open_, std::make_shared<journalBatch>());
    const uint64_t at = written_;
    const uint64_t last = appended_;
    orvex::Status st = broken_ ? Error("journal " + path_ + " is unusable after a failed write")
                               : Ok();
    lock.unlock();
    if (st) st = writeOut(data, at);
    lock.lock();
    if (st) {
      written_ += data.size();
    } else {
      // The batch's lines are not in the file: the lines queued after them move up.
      std::deque<std::pair<uint64_t, uint64_t>> kept;
      for (auto [line, end] : ends_) {
        if (end <= at) {
          kept.emplace_back(line, end);
        } else if (line > last) {
          kept.emplace_back(line, end - data.size());
        }
      }
      ends_ = std::move(kept);
      end_ -= data.size();
    }
    b->done = true;
    b->status = std::move(st);
    busy_ = false;
    cv_.notify_all();
  }
  return t->status;
}

orvex::Status journal::cut(uint64_t upTo) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !busy_; });
  std::size_t count = 0;
  while (count < ends_.size() && ends_[count].first <= upTo) ++count;
  if (count == 0) return Ok();
  const uint64_t off = ends_[count - 1].second;
  const uint64_t fileEnd = written_;
  busy_ = true;
  lock.unlock();

  orvex::Status st = ensureOpen();
  std::string tail;
  if (st && off < fileEnd) {
    // Lines after the cut are already in the file: they are read back and the file is
    // replaced by them whole, so that a crash leaves either journal, never one cut short.
    tail.resize(fileEnd - off);
    ssize_t n = ::pread(fd_.get(), tail.data(), tail.size(), static_cast<off_t>(off));
    if (n != static_cast<ssize_t>(tail.size())) {
      st = n < 0 ? ErrnoError("read " + path_, errno) : Error("read " + path_ + ": short read");
    }
    if (st) st = fs::WriteFileAtomic(path_, tail, kFileMode);
    if (st) {
      fd_.reset();
      (void)ensureOpen();  // else the next write opens it
    }
  } else if (st) {
    if (::ftruncate(fd_.get(), 0) != 0 || ::fdatasync(fd_.get()) != 0) {
      st = ErrnoError("truncate " + path_, errno);
    }
  }

  lock.lock();
  if (st) {
    // Queued lines up to the cut are in workflows.json already; written after the cut
    // they would bring back an older state.
    if (off > fileEnd) pending_.erase(0, off - fileEnd);
    written_ = fileEnd - std::min(off, fileEnd);
    ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(count));
    for (auto& e : ends_) e.second -= off;
    end_ -= off;
  }
  busy_ = false;
  cv_.notify_all();
  return st;
}

}  // namespace orvex::workflow
