// The append-only journal beside workflows.json (module-internal): each change of a workflow
// is one line, made durable before the change is answered, so that the whole file need not
// be rewritten for it. The engine folds the journal into the file from time to time and then
// cuts the lines the file holds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/fd.h"

namespace orvex::workflow {

// The lines that one write carries to the disk, and its outcome.
struct journalBatch {
  bool done = false;
  orvex::Status status;
};

class journal {
 public:
  using ticket = std::shared_ptr<journalBatch>;

  // path may already hold `existing` bytes of complete lines, older than any line to come.
  journal(std::string path, std::size_t existing);
  journal(const journal&) = delete;
  journal& operator=(const journal&) = delete;

  const std::string& path() const { return path_; }

  // Queues line (ending in a line feed). Called in the order of the changes, under the
  // engine's write lock, so the journal's order is the order of the changes in memory.
  ticket append(std::string_view line);
  // Returns once the line of t is written and synced, with the failure of the write that
  // carried it otherwise. The first caller that finds no write under way writes every line
  // queued so far: callers that arrive meanwhile share the next write.
  orvex::Status wait(const ticket& t);
  // How many lines were queued so far. Read under the engine's lock, it is the cut that
  // matches a snapshot taken under the same lock.
  uint64_t appended();
  // The file now holds every change up to line `upTo`: those lines go, the later ones stay.
  // On failure the journal stays as it was (replaying lines the file holds is harmless).
  orvex::Status cut(uint64_t upTo);
  // Bytes in the file and queued.
  std::size_t bytes();

 private:
  // Only the caller that set busy_ touches fd_ and the file.
  orvex::Status ensureOpen();
  orvex::Status writeOut(std::string_view data, uint64_t at);

  const std::string path_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;  // queued, not yet written
  ticket open_;          // the batch the queued lines will go out in
  uint64_t appended_ = 0;
  uint64_t written_ = 0;  // bytes of the file
  uint64_t end_ = 0;      // bytes of the file, the write under way and the queued lines
  // (line number, offset of its end from the start of the file) of every line in the file
  // or queued; line 0 stands for what the file held at start.
  std::deque<std::pair<uint64_t, uint64_t>> ends_;
  bool busy_ = false;    // a write or a cut is under way
  bool broken_ = false;  // a failed write could not be undone: nothing more is appended
  process::Fd fd_;
};

}  // namespace orvex::workflow
