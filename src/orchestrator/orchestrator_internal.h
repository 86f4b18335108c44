// Module-internal parts of orchestrator, visible to its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "orchestrator/orchestrator.h"

namespace orvex::orchestrator {

// A client over a given provider list whose current provider is providers[current],
// with or without a key (a key can be gone from a provider by the time it is called).
Orchestrator newWithProvider(std::vector<config::AIProvider> providers, std::size_t current);

// The address of a provider's chat-completions endpoint.
std::string chatURL(const config::AIProvider& p);

// A provider's answer (status 200) read into its record; no choices is an error.
Result<ChatResponse> parseChatResponse(std::string_view body);

// How a request asks for its answer: whole, or as a stream (with the usage chunk where the
// provider's wire form has the option).
enum class answerForm { kWhole, kStream, kStreamWithUsage };

// The stream form a provider is asked for: the Anthropic wire form has no stream_options.
answerForm streamFormFor(const config::AIProvider& p);

// Reads a provider's answer to a stream request as its bytes arrive: server-sent events in
// the OpenAI-compatible chunk form or the Anthropic event form, or a plain JSON body (read
// as a whole answer, nothing going to the sink). Text deltas go to the sink at once; tool
// calls are assembled by their index and come out whole from Finish.
class streamReader {
 public:
  explicit streamReader(TextSink onText) : onText_(std::move(onText)) {}

  // Takes the next bytes; an error ends the answer (a provider's error event, a bound).
  Status Feed(std::string_view bytes);
  // The answer once the body ended; an event cut off by the end is dropped, and a missing
  // "[DONE]" is no error.
  Result<ChatResponse> Finish();
  // Text went to the sink.
  bool Delivered() const { return delivered_; }

 private:
  struct partialCall {
    std::string id, type, name, arguments;
  };
  Status line(std::string_view text);
  Status dispatch();
  Status chunk(const json::Json& obj);
  Status text(std::string_view piece);
  Status grow(std::size_t more);

  TextSink onText_;
  enum class mode { kUnknown, kEvents, kWhole } mode_ = mode::kUnknown;
  std::string buf_;   // the unfinished line, or the whole body
  std::string data_;  // the data lines of the event being read
  bool done_ = false;
  bool sawChunk_ = false;
  bool delivered_ = false;
  std::string content_;
  std::map<int64_t, partialCall> calls_;
  std::size_t answerBytes_ = 0;
  Usage usage_;
  bool sawUsage_ = false;
};

// The body of one request: the system prompt (when set) before messages, then the tools
// when there are some.
Result<std::string> requestBodyFor(const std::string& model, const std::string& systemPrompt,
                                   const std::vector<Message>& messages, const json::Raw& tools,
                                   answerForm form = answerForm::kWhole);

}  // namespace orvex::orchestrator
