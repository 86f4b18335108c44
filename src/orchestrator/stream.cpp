// The reader of a provider's streamed answer.
#include <cstdint>
#include <string>

#include "orchestrator/orchestrator_internal.h"

namespace orvex::orchestrator {
namespace {

const json::Json* member(const json::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

std::string textAt(const json::Json& obj, const char* key) {
  const json::Json* v = member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t numberAt(const json::Json& obj, const char* key) {
  const json::Json* v = member(obj, key);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  return 0;
}

}  // namespace

Status streamReader::Feed(std::string_view bytes) {
  if (mode_ == mode::kUnknown) {
    // A JSON object first means the provider ignored "stream" and answered whole.
    std::size_t first = bytes.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return Ok();
    bytes.remove_prefix(first);
    mode_ = bytes.front() == '{' ? mode::kWhole : mode::kEvents;
  }
  if (mode_ == mode::kWhole) {
    if (buf_.size() + bytes.size() > kMaxStreamAnswer) {
      return Errorf("response body exceeds {} bytes", kMaxStreamAnswer);
    }
    buf_.append(bytes);
    return Ok();
  }
  while (!bytes.empty() && !done_) {
    std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      if (buf_.size() + bytes.size() > kMaxStreamEvent) {
        return Errorf("stream event exceeds {} bytes", kMaxStreamEvent);
      }
      buf_.append(bytes);
      return Ok();
    }
    std::string_view piece = bytes.substr(0, nl);
    bytes.remove_prefix(nl + 1);
    if (buf_.size() + piece.size() > kMaxStreamEvent) {
      return Errorf("stream event exceeds {} bytes", kMaxStreamEvent);
    }
    if (buf_.empty()) {
      ORVEX_CHECK(line(piece));
    } else {
      buf_.append(piece);
      std::string whole = std::move(buf_);
      buf_.clear();
      ORVEX_CHECK(line(whole));
    }
  }
  return Ok();
}

Status streamReader::line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.empty()) return dispatch();
  if (text.front() == ':') return Ok();  // a comment (keep-alive)
  std::string_view field = text;
  std::string_view value;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field != "data") return Ok();  // "event:", "id:", "retry:" say nothing the data does not
  if (data_.size() + value.size() + 1 > kMaxStreamEvent) {
    return Errorf("stream event exceeds {} bytes", kMaxStreamEvent);
  }
  if (!data_.empty()) data_.push_back('\n');
  data_.append(value);
  // An event ends at a blank line, but a data line that holds a whole JSON value is taken at
  // once: the blank line may come in the next packet, and the text would wait for it.
  if (data_.front() == '{') {
    auto parsed = json::Parse(data_);
    if (parsed) {
      data_.clear();
      return chunk(*parsed);
    }
  }
  if (data_ == "[DONE]") return dispatch();
  return Ok();
}

Status streamReader::dispatch() {
  if (data_.empty()) return Ok();
  std::string data;
  data.swap(data_);
  if (data == std::string_view("[DONE]")) {
    done_ = true;
    return Ok();
  }
  auto parsed = json::Parse(data);
  // A line that is not JSON carries nothing we can read; the console ignores such lines too.
  if (!parsed) return Ok();
  return chunk(*parsed);
}

Status streamReader::grow(std::size_t more) {
  answerBytes_ += more;
  if (answerBytes_ > kMaxStreamAnswer) {
    return Errorf("stream answer exceeds {} bytes", kMaxStreamAnswer);
  }
  return Ok();
}

Status streamReader::text(std::string_view piece) {
  if (piece.empty()) return Ok();
  ORVEX_CHECK(grow(piece.size()));
  content_.append(piece);
  delivered_ = true;
  if (onText_) onText_(piece);
  return Ok();
}

Status streamReader::chunk(const json::Json& obj) {
  if (!obj.is_object()) return Ok();
  sawChunk_ = true;
  if (const json::Json* err = member(obj, "error")) {
    std::string what = err->is_object() && err->contains("message") && (*err)["message"].is_string()
                           ? (*err)["message"].get<std::string>()
                           : json::Encode(*err, json::kCompact);
    return Errorf("API error (stream): {}", what);
  }
  if (const json::Json* u = member(obj, "usage"); u != nullptr && u->is_object()) {
    // The OpenAI form counts in its last chunk; the Anthropic form splits the two counts
    // between message_start and message_delta.
    if (u->contains("prompt_tokens") || u->contains("total_tokens")) {
      usage_.PromptTokens = numberAt(*u, "prompt_tokens");
      usage_.CompletionTokens = numberAt(*u, "completion_tokens");
      usage_.TotalTokens = numberAt(*u, "total_tokens");
      sawUsage_ = true;
    }
    if (u->contains("output_tokens")) {
      usage_.CompletionTokens = numberAt(*u, "output_tokens");
      sawUsage_ = true;
    }
  }

  std::string type = textAt(obj, "type");
  if (!type.empty()) {
    if (type == "message_start") {
      if (const json::Json* m = member(obj, "message")) {
        if (const json::Json* u = member(*m, "usage")) {
          usage_.PromptTokens = numberAt(*u, "input_tokens");
          sawUsage_ = true;
        }
      }
    } else if (type == "content_block_start") {
      const json::Json* block = member(obj, "content_block");
      if (block != nullptr && textAt(*block, "type") == "tool_use") {
        partialCall& c = calls_[numberAt(obj, "index")];
        c.id = textAt(*block, "id");
        c.type = "function";
        c.name = textAt(*block, "name");
        ORVEX_CHECK(grow(c.id.size() + c.name.size()));
      } else if (block != nullptr) {
        ORVEX_CHECK(text(textAt(*block, "text")));
      }
    } else if (type == "content_block_delta") {
      const json::Json* delta = member(obj, "delta");
      if (delta == nullptr) return Ok();
      std::string kind = textAt(*delta, "type");
      if (kind == "text_delta") {
        ORVEX_CHECK(text(textAt(*delta, "text")));
      } else if (kind == "input_json_delta") {
        std::string part = textAt(*delta, "partial_json");
        ORVEX_CHECK(grow(part.size()));
        calls_[numberAt(obj, "index")].arguments += part;
      }
    } else if (type == "message_stop") {
      done_ = true;
    }
    if (type != "chat.completion.chunk" && !obj.contains("choices")) return Ok();
  }

  const json::Json* choices = member(obj, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return Ok();
  const json::Json& first = (*choices)[0];
  const json::Json* delta = member(first, "delta");
  // Some servers send the last chunk with a whole "message" instead of a delta.
  if (delta == nullptr) delta = member(first, "message");
  if (delta == nullptr || !delta->is_object()) return Ok();
  ORVEX_CHECK(text(textAt(*delta, "content")));
  const json::Json* tcs = member(*delta, "tool_calls");
  if (tcs == nullptr || !tcs->is_array()) return Ok();
  for (std::size_t i = 0; i < tcs->size(); ++i) {
    const json::Json& tc = (*tcs)[i];
    if (!tc.is_object()) continue;
    int64_t index = tc.contains("index") ? numberAt(tc, "index") : static_cast<int64_t>(i);
    partialCall& c = calls_[index];
    std::string id = textAt(tc, "id");
    std::string kind = textAt(tc, "type");
    if (!id.empty()) c.id = std::move(id);
    if (!kind.empty()) c.type = std::move(kind);
    if (const json::Json* fn = member(tc, "function")) {
      std::string name = textAt(*fn, "name");
      std::string args = textAt(*fn, "arguments");
      ORVEX_CHECK(grow(name.size() + args.size()));
      // The name comes whole in the call's first delta; a server that repeats it is not
      // taken to be spelling it out.
      if (c.name != name) c.name += name;
      c.arguments += args;
    }
  }
  return Ok();
}

Result<ChatResponse> streamReader::Finish() {
  if (mode_ == mode::kWhole) return parseChatResponse(buf_);
  if (!done_) {
    // The last line may have come without its line feed; an event cut in the middle is not
    // JSON and is dropped.
    if (!buf_.empty()) {
      std::string rest = std::move(buf_);
      buf_.clear();
      ORVEX_CHECK(line(rest));
    }
    ORVEX_CHECK(dispatch());
  }
  if (!sawChunk_) return Error("no response from AI");
  ChatResponse resp;
  Choice choice;
  choice.Message.Role = "assistant";
  choice.Message.Content = std::move(content_);
  for (auto& [index, c] : calls_) {
    ToolCallMsg call;
    call.ID = std::move(c.id);
    call.Type = c.type.empty() ? "function" : std::move(c.type);
    call.Function.Name = std::move(c.name);
    call.Function.Arguments = std::move(c.arguments);
    choice.Message.ToolCalls.push_back(std::move(call));
  }
  resp.Choices.push_back(std::move(choice));
  if (sawUsage_) {
    resp.Usage = usage_;
    if (resp.Usage.TotalTokens == 0) {
      resp.Usage.TotalTokens = usage_.PromptTokens + usage_.CompletionTokens;
    }
  }
  return resp;
}

}  // namespace orvex::orchestrator
