// A bounded log file of lines written by one background thread: Append never waits for the
// disk, the file is rotated at a size and a few rotated files are kept. The access log of
// refused requests and the audit log of tool runs both write through it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace orvex::logfile {

struct RotatingLogOptions {
  // The file, created with mode 0600; "" writes nothing (Append is then a no-op).
  std::string path;
  // The file is rotated when a line would take it past this size: <path>.1 becomes
  // <path>.2 and so on, <path> becomes <path>.1; keep rotated files are kept.
  std::size_t rotate_bytes = 1u << 20;
  int keep = 2;
  // Lines waiting for the disk at most; past it lines are counted, not queued, and the
  // count is written once the disk keeps up again.
  std::size_t backlog = 4096;
  // The line (with its line feed) that says how many lines were dropped; null: none is
  // written.
  std::function<std::string(std::uint64_t dropped)> dropped_line;
};

// Safe from any thread.
class RotatingLog {
 public:
  explicit RotatingLog(RotatingLogOptions options);
  // Writes what is queued, then stops the writer.
  ~RotatingLog();
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  // Queues one whole line (ending in a line feed) for the writer thread.
  void Append(std::string line);
  // Waits until every line appended so far has been written (or given up on).
  void Flush() const;

  const RotatingLogOptions& options() const { return options_; }

 private:
  void run();
  void writeLines(std::string_view lines);
  bool openFile();
  void rotate();

  const RotatingLogOptions options_;

  // Under mu_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  mutable std::condition_variable flushed_;
  std::string queued_;  // lines waiting for the writer
  std::size_t queued_lines_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t appended_ = 0;  // lines queued or counted as dropped, in all
  std::uint64_t written_ = 0;   // of those, the ones the writer is done with
  bool stopping_ = false;

  // Writer thread only.
  int fd_ = -1;
  std::size_t size_ = 0;

  std::thread writer_;
};

}  // namespace orvex::logfile
