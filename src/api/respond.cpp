#include "api/respond.h"

#include <condition_variable>
#include <exception>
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

void writeEncodedJSON(http::ResponseWriter& w, const EncodedFields& fields, int status) {
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    if (out.size() > 1) out += ',';
    json::AppendStringReplacing(out, key);
    out += ':';
    out += value;
  }
  out += "}\n";
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(out);
}

void writeError(http::ResponseWriter& w, std::string_view message, int status) {
  writeJSON(w, json::Json{{"error", std::string(message)}}, status);
}

int statusFor(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalid: return 400;
    case ErrorKind::kUnauthorized: return 401;
    case ErrorKind::kForbidden: return 403;
    case ErrorKind::kNotFound: return 404;
    case ErrorKind::kConflict: return 409;
    case ErrorKind::kTooLarge: return 413;
    case ErrorKind::kBusy: return 429;
    case ErrorKind::kUpstream: return 502;
    case ErrorKind::kUnavailable: return 503;
    case ErrorKind::kInternal: break;
  }
  return 500;
}

void writeError(http::ResponseWriter& w, const Error& err) {
  writeError(w, err.message(), statusFor(err.kind()));
}

void SetupSSEHeaders(http::ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  w.WriteHeader(200);
}

void SSEWriter::Write(const json::Json& event) {
  // The blank line ends the event for the reader. The compact form keeps the JSON on the one data
  // line.
  std::string frame = "data: " + json::Encode(event, json::kCompact) + "\n\n";
  if (!w_->Write(frame)) return;
  if (flusher_) w_->Flush();
}

void SSEWriter::Write(const json::OJson& event) {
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
  std::exception_ptr failure;
  // The work runs beside; the writer stays with this thread.
  std::thread worker([&] {
    try {
      work(gone.get_token());
    } catch (...) {
      // An exception leaving a thread function would end the process, so it is kept here and
      // thrown again on the calling thread after the join.
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(mu);
      finished = true;
    }
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // With the default periods, work of 4.5 seconds sends the headers at 2 seconds and spaces at 3
  // and 4, then returns.
  if (!cv.wait_for(lock, watch.quiet, [&] { return finished; })) {
    lock.unlock();
    w.SetHeader("Content-Type", "application/json");
    w.WriteHeader(200);
    bool alive = w.Flush();
    lock.lock();
    while (alive && !cv.wait_for(lock, watch.every, [&] { return finished; })) {
      // Unlocked during the write, so that a slow client does not keep the worker from reporting
      // its end.
      lock.unlock();
      alive = w.Write(" ");
      lock.lock();
    }
    // This is only a request: the join below still waits until work returns.
    if (!alive) gone.request_stop();
  }
  lock.unlock();
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace orvex::api
