#include "api/respond.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvex::api {

void writeJSON(http::ResponseWriter& w, const json::Json& value, int status) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json::Encode(value));
}

void writeJSON(http::ResponseWriter& w, const json::OJson& value, int status) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json::Encode(value));
}

void writeJSON(http::ResponseWriter& w, const Fields& fields, int status) {
  writeJSON(w, json::ToJson(fields), status);
}

void writeError(http::ResponseWriter& w, std::string_view message, int status) {
  writeJSON(w, json::Json{{"error", std::string(message)}}, status);
}

void SetupSSEHeaders(http::ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  w.WriteHeader(200);
}

void SSEWriter::Write(const json::Json& event) {
  std::string frame = "data: " + json::Encode(event, json::kCompact) + "\n\n";
  if (!w_->Write(frame)) return;
  if (flusher_) w_->Flush();
}

void runWatchingClient(http::ResponseWriter& w, const std::function<void(std::stop_token)>& work,
                       ClientWatch watch) {
  std::stop_source gone;
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  // The writer is used here only until work returns, and by the caller only after the join.
  std::thread watcher([&] {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, watch.quiet, [&] { return finished; })) return;
    w.SetHeader("Content-Type", "application/json");
    w.WriteHeader(200);
    bool alive = w.Flush();
    while (alive) {
      if (cv.wait_for(lock, watch.every, [&] { return finished; })) return;
      alive = w.Write(" ");
    }
    gone.request_stop();
  });
  work(gone.get_token());
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_all();
  watcher.join();
}

}  // namespace orvex::api
