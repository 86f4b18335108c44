// A scriptable OpenAI-compatible chat-completions server on 127.0.0.1 for tests. It records
// every request and answers from a queue of scripted replies (then a default reply).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/http.h"

namespace orvex::testing {

struct FakeToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // the JSON text of the arguments
};

// One scripted answer.
struct FakeReply {
  int status = 200;
  std::string content;  // the assistant's text
  std::vector<FakeToolCall> tool_calls;
  int64_t total_tokens = 0;
  // When set, sent as the whole body instead of a completion built from the fields above.
  std::optional<std::string> body;
  std::string content_type = "application/json";
  // Wait this long before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  // When not empty, the body is these pieces written one by one, each flushed, with drip
  // between them (a provider writing its stream); body and the fields above are unused.
  std::vector<std::string> pieces;
  std::chrono::milliseconds drip{0};
  // After the pieces, the connection is dropped without ending the body (a cut stream).
  bool cut = false;

  static FakeReply Text(std::string content, int64_t total_tokens = 0);
  static FakeReply ToolCalls(std::vector<FakeToolCall> calls, std::string content = "");
  // A status with a raw body, e.g. Status(401, R"({"error":"bad key"})").
  static FakeReply Status(int status, std::string body);
  // A text/event-stream answer made of raw pieces (see the helpers below).
  static FakeReply Stream(std::vector<std::string> pieces,
                          std::chrono::milliseconds drip = std::chrono::milliseconds(0));
  FakeReply& After(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
};

// One server-sent event of the OpenAI-compatible stream form: "data: <json>\n\n".
std::string SseEvent(const nlohmann::json& data);
// The chunk of a text delta, of a tool-call delta (fields left empty are left out), and of
// the final usage.
std::string TextChunk(std::string_view text);
std::string ToolChunk(int index, std::string_view id, std::string_view name,
                      std::string_view argsPart);
std::string UsageChunk(int64_t prompt, int64_t completion);
inline constexpr std::string_view kDoneEvent = "data: [DONE]\n\n";

struct RecordedRequest {
  std::string method;
  std::string path;  // "/v1/chat/completions"
  http::Headers headers;
  std::string body;     // as received
  nlohmann::json json;  // the body parsed; null when it is not JSON
};

class FakeProvider {
 public:
  // Listens on an ephemeral port of 127.0.0.1; throws when it cannot.
  FakeProvider();
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>/v1".
  std::string BaseURL() const;

  // Queues a reply; each request, whatever its path, takes the next one.
  void Push(FakeReply reply);
  // The reply once the queue is empty (by default Text("ok")).
  void SetDefault(FakeReply reply);

  std::vector<RecordedRequest> Requests() const;
  std::size_t RequestCount() const;

 private:
  void serve(const http::Request& req, http::ResponseWriter& w);

  http::Server server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::deque<FakeReply> queue_;
  FakeReply default_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace orvex::testing
