/*
 * Serves scripted chat completions from a background thread and builds the replies and stream
 * chunks that tests hand to it. Each request is recorded and paired with the next queued reply, or
 * the default, under one mutex; the answer is written after that lock is released, as a single
 * body or piece by piece. The same mutex guards the stop flag, and its condition variable cuts
 * scripted waits short so that destruction need not sit them out.
 */
#include "support/fake_provider.h"

#include <stdexcept>

namespace orvex::testing {
namespace {

std::string completionBody(const FakeReply& r, const std::string& model, std::size_t n) {
  using OJ = nlohmann::ordered_json;
  OJ message = OJ::object();
  message["role"] = "assistant";
  // Content is null only when there are tool calls and no text; an empty reply without calls keeps
  // an empty string.
  if (r.content.empty() && !r.tool_calls.empty()) {
    message["content"] = nullptr;
  } else {
    message["content"] = r.content;
  }
  if (!r.tool_calls.empty()) {
    OJ calls = OJ::array();
    for (const auto& c : r.tool_calls) {
      calls.push_back({{"id", c.id},
                       {"type", "function"},
                       {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
    }
    message["tool_calls"] = std::move(calls);
  }
  OJ choice = {{"index", 0},
               {"message", std::move(message)},
               {"finish_reason", r.tool_calls.empty() ? "stop" : "tool_calls"}};
  // n is the count of requests so far, so the third request is answered with the id
  // chatcmpl-fake-3.
  OJ body = {{"id", "chatcmpl-fake-" + std::to_string(n)},
             {"object", "chat.completion"},
             {"created", 0},
             {"model", model},
             {"choices", OJ::array({std::move(choice)})},
             {"usage",
              {{"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", r.total_tokens}}}};
  return body.dump();
}

}  // namespace

FakeReply FakeReply::Text(std::string content, int64_t total_tokens) {
  FakeReply r;
  r.content = std::move(content);
  r.total_tokens = total_tokens;
  return r;
}

FakeReply FakeReply::ToolCalls(std::vector<FakeToolCall> calls, std::string content) {
  FakeReply r;
  r.tool_calls = std::move(calls);
  r.content = std::move(content);
  return r;
}

FakeReply FakeReply::Status(int status, std::string body) {
  FakeReply r;
  r.status = status;
  // Setting body, even to an empty string, makes serve send it in place of a built completion.
  r.body = std::move(body);
  return r;
}

// With no pieces, serve falls back to a completion body, still under the event-stream content
// type.
FakeReply FakeReply::Stream(std::vector<std::string> pieces, std::chrono::milliseconds drip) {
  FakeReply r;
  r.pieces = std::move(pieces);
  r.drip = drip;
  r.content_type = "text/event-stream";
  return r;
}

std::string SseEvent(const nlohmann::json& data) { return "data: " + data.dump() + "\n\n"; }

std::string TextChunk(std::string_view text) {
  return SseEvent({{"object", "chat.completion.chunk"},
                   {"choices", {{{"index", 0}, {"delta", {{"content", std::string(text)}}}}}}});
}

// index numbers the tool call inside the delta, while the choice is always 0. A later part of the
// same call passes an empty id and name, leaving only the index and the next piece of arguments.
std::string ToolChunk(int index, std::string_view id, std::string_view name,
                      std::string_view argsPart) {
  nlohmann::json call = {{"index", index}};
  if (!id.empty()) {
    call["id"] = std::string(id);
    call["type"] = "function";
  }
  nlohmann::json fn = nlohmann::json::object();
  if (!name.empty()) fn["name"] = std::string(name);
  fn["arguments"] = std::string(argsPart);
  call["function"] = fn;
  return SseEvent({{"object", "chat.completion.chunk"},
                   {"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}});
}

// The choices list is empty and the total is the sum: 12 and 5 give 17.
std::string UsageChunk(int64_t prompt, int64_t completion) {
  return SseEvent({{"object", "chat.completion.chunk"},
                   {"choices", nlohmann::json::array()},
                   {"usage",
                    {{"prompt_tokens", prompt},
                     {"completion_tokens", completion},
                     {"total_tokens", prompt + completion}}}});
}

FakeProvider::FakeProvider() : default_(FakeReply::Text("ok")) {
  // Listening before the thread starts means the port is known once the constructor returns, and a
  // failure throws with no thread to join.
  auto port = server_.Listen("127.0.0.1", 0);
  if (!port) throw std::runtime_error("fake provider: " + port.error().message());
  port_ = *port;
  thread_ = std::thread([this] {
    auto st =
        server_.Serve([this](const http::Request& req, http::ResponseWriter& w) { serve(req, w); });
    (void)st;
  });
}

FakeProvider::~FakeProvider() {
  {
    // Setting the flag under the lock keeps a waiter from missing the notification between testing
    // the flag and going to sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  server_.Stop();
  thread_.join();
}

std::string FakeProvider::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
}

void FakeProvider::Push(FakeReply reply) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(reply));
}

void FakeProvider::SetDefault(FakeReply reply) {
  std::lock_guard lock(mu_);
  default_ = std::move(reply);
}

std::vector<RecordedRequest> FakeProvider::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeProvider::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void FakeProvider::serve(const http::Request& req, http::ResponseWriter& w) {
  RecordedRequest rec;
  rec.method = req.method();
  rec.path = req.path();
  rec.headers = req.headers();
  rec.body = req.body();
  // Parsing without exceptions yields a discarded value for bad JSON, which is turned into null
  // for the test to see.
  rec.json = nlohmann::json::parse(rec.body, nullptr, /*allow_exceptions=*/false);
  if (rec.json.is_discarded()) rec.json = nullptr;
  std::string model;
  if (rec.json.is_object() && rec.json.contains("model") && rec.json["model"].is_string()) {
    model = rec.json["model"].get<std::string>();
  }

  FakeReply reply;
  std::size_t n = 0;
  {
    // Recording and taking a reply under one lock keeps replies in the order of the recorded
    // requests. It also happens before the delay, so a test can see a request whose answer is
    // still held back.
    std::unique_lock lock(mu_);
    requests_.push_back(std::move(rec));
    n = requests_.size();
    if (queue_.empty()) {
      reply = default_;
    } else {
      reply = std::move(queue_.front());
      queue_.pop_front();
    }
    if (reply.delay.count() > 0) {
      // The wait releases the mutex, so other requests and Push can proceed meanwhile.
      stopCv_.wait_for(lock, reply.delay, [this] { return stopping_; });
    }
  }

  w.SetHeader("Content-Type", reply.content_type);
  w.WriteHeader(reply.status);
  if (reply.pieces.empty()) {
    w.Write(reply.body ? *reply.body : completionBody(reply, model, n));
    return;
  }
  for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
    // The drip comes only between pieces: three pieces at 50 ms take about 100 ms. Stopping during
    // it returns early, without the throw below.
    if (i > 0 && reply.drip.count() > 0) {
      std::unique_lock lock(mu_);
      if (stopCv_.wait_for(lock, reply.drip, [this] { return stopping_; })) return;
    }
    if (!w.Write(reply.pieces[i]) || !w.Flush()) return;
  }
  // The transport cuts a streamed response short when its handler throws.
  if (reply.cut) throw std::runtime_error("fake provider: stream cut");
}

}  // namespace orvex::testing
