#include "orchestrator/orchestrator.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/httpclient.h"
#include "base/strings.h"
#include "orchestrator/orchestrator_internal.h"

namespace orvex::orchestrator {
namespace {

constexpr const char* kAnthropicVersion = "2023-06-01";

Message textMessage(std::string role, std::string_view text) {
  Message m;
  m.Role = std::move(role);
  m.Content = TextContent(text);
  return m;
}

// Appends a raw value as the encoder would write it after reading it back. Text contents
// made by TextContent are already in that form and are copied; anything else is checked
// and encoded again.
Status appendRaw(std::string& out, const json::Raw& raw) {
  if (json::IsEncodedString(raw.text)) {
    out += raw.text;
    return Ok();
  }
  // The text is appended only after it has been validated and parsed, so a bad value leaves out as
  // it was.
  ORVEX_CHECK(json::Validate(raw.text));
  ORVEX_TRY(json::OJson value, json::ParseOrdered(raw.text));
  out += json::Encode(value, json::kCompact);
  return Ok();
}

// Writes one message as JSON, taking a short path when only role and content are set. Both paths
// put content straight after role, and leave it out when it is empty.
Status appendMessage(std::string& out, const Message& m) {
  if (m.ToolCalls.empty() && m.ToolCallID.empty() && m.Name.empty()) {
    std::size_t mark = out.size();
    out += R"({"role":)";
    if (json::AppendString(out, m.Role)) {
      if (!m.Content.empty()) {
        out += R"(,"content":)";
        ORVEX_CHECK(appendRaw(out, m.Content));
      }
      out.push_back('}');
      return Ok();
    }
    // The role couldn't be appended directly, so whatever was written since mark is dropped and
    // the general form starts clean.
    out.resize(mark);
  }
  // The general form: the record without its content, with the content put in after the
  // role, which is always the first key.
  Message rest;
  rest.Role = m.Role;
  rest.ToolCalls = m.ToolCalls;
  rest.ToolCallID = m.ToolCallID;
  rest.Name = m.Name;
  // Content is unset in rest and so is omitted from the encoding. That leaves a gap to fill right
  // after the role.
  std::string encoded = json::Marshal(rest, json::kCompact);
  if (m.Content.empty()) {
    out += encoded;
    return Ok();
  }
  // Length of the encoding up to the end of the role value. For role "tool" it is 8 + 6 = 14, so
  // {"role":"tool","tool_call_id":"c1"} is cut after "tool", the content goes in, and the rest
  // follows from the comma on. This relies on role staying the first field of Message.
  std::size_t roleEnd =
      std::string_view(R"({"role":)").size() + json::Encode(json::OJson(m.Role), json::kCompact).size();
  out.append(encoded, 0, roleEnd);
  out += R"(,"content":)";
  ORVEX_CHECK(appendRaw(out, m.Content));
  out.append(encoded, roleEnd);
  return Ok();
}

// The parts of a request body that do not depend on the provider: the messages array
// (system prompt first when there is one) and the tools.
struct requestParts {
  std::string messages;
  std::string tools;  // empty when there are none
};

Result<requestParts> marshalParts(const std::string& systemPrompt,
                                  const std::vector<Message>& messages, const json::Raw& tools) {
  requestParts parts;
  // Only an estimate for reserve; a wrong guess costs a reallocation, not correctness.
  std::size_t size = systemPrompt.size() + 64;
  for (const auto& m : messages) size += m.Content.text.size() + m.Role.size() + 32;
  parts.messages.reserve(size);
  parts.messages.push_back('[');
  if (!systemPrompt.empty()) {
    Message system;
    system.Role = "system";
    system.Content = TextContent(systemPrompt);
    ORVEX_CHECK(appendMessage(parts.messages, system));
  }
  for (const auto& m : messages) {
    // A size above 1 means something follows the opening bracket, the system prompt included, so a
    // comma is due.
    if (parts.messages.size() > 1) parts.messages.push_back(',');
    if (auto st = appendMessage(parts.messages, m); !st) {
      return Wrap(st.error(), "marshal request");
    }
  }
  parts.messages.push_back(']');
  if (!tools.empty()) {
    if (auto st = appendRaw(parts.tools, tools); !st) return Wrap(st.error(), "marshal request");
  }
  return parts;
}

std::string requestBody(const std::string& model, const requestParts& parts,
                        answerForm form = answerForm::kWhole) {
  std::string body;
  body.reserve(parts.messages.size() + parts.tools.size() + model.size() + 64);
  body += R"({"model":)";
  if (!json::AppendString(body, model)) body += json::Encode(json::OJson(model), json::kCompact);
  body += R"(,"messages":)";
  body += parts.messages;
  switch (form) {
    case answerForm::kWhole:
      body += R"(,"stream":false)";
      break;
    case answerForm::kStream:
      body += R"(,"stream":true)";
      break;
    case answerForm::kStreamWithUsage:
      body += R"(,"stream":true,"stream_options":{"include_usage":true})";
      break;
  }
  if (!parts.tools.empty()) {
    body += R"(,"tools":)";
    body += parts.tools;
  }
  body.push_back('}');
  return body;
}

// The error text of a refused request keeps at most this much of the body it came with.
constexpr std::size_t kMaxErrorBody = 64 << 10;

// One attempt at one provider; with a reader, the body goes through it as it arrives.
Result<ChatResponse> callProvider(const config::AIProvider& p, std::string body,
                                  std::chrono::milliseconds timeout, std::stop_token stop,
                                  streamReader* reader = nullptr) {
  httpclient::Request req;
  req.method = "POST";
  req.url = chatURL(p);
  req.body = std::move(body);
  req.timeout = timeout;
  req.stop = std::move(stop);
  req.headers.push_back({"Content-Type", "application/json"});
  if (p.Name == "anthropic") {
    req.headers.push_back({"x-api-key", p.APIKey});
    req.headers.push_back({"anthropic-version", kAnthropicVersion});
  } else {
    req.headers.push_back({"Authorization", "Bearer " + p.APIKey});
  }
  // A failure after the status line arrived is a failure to read the body.
  bool answered = false;
  int status = 0;
  req.on_response = [&answered, &status](const httpclient::Response& r) {
    answered = true;
    status = r.status;
    return true;
  };
  std::string refusal;  // the body of a status other than 200 when streaming
  std::optional<Error> readError;
  if (reader != nullptr) {
    req.on_data = [&](std::string_view bytes) {
      if (status != 200) {
        refusal.append(bytes.substr(0, kMaxErrorBody - std::min(kMaxErrorBody, refusal.size())));
        return true;
      }
      if (auto st = reader->Feed(bytes); !st) {
        readError = st.error();
        return false;
      }
      return true;
    };
  }

  auto resp = httpclient::Do(req);
  if (!resp) {
    if (answered) return Wrap(resp.error(), "read response");
    return Wrap(resp.error(), "send request to " + p.Name);
  }
  if (reader == nullptr) {
    if (resp->status != 200) return Errorf("API error ({}): {}", resp->status, resp->body);
    return parseChatResponse(resp->body);
  }
  if (resp->status != 200) return Errorf("API error ({}): {}", resp->status, refusal);
  if (readError) return Wrap(*readError, "read response");
  return reader->Finish();
}

}  // namespace

// An answer without choices is an error too, so in sendWithFallback it leads on to the next
// provider even though the status was 200.
Result<ChatResponse> parseChatResponse(std::string_view body) {
  auto parsed = json::Decode<ChatResponse>(body);
  if (!parsed) return Wrap(parsed.error(), "parse response");
  if (parsed->Choices.empty()) return Error("no response from AI");
  return std::move(*parsed);
}

Result<std::string> requestBodyFor(const std::string& model, const std::string& systemPrompt,
                                   const std::vector<Message>& messages, const json::Raw& tools,
                                   answerForm form) {
  ORVEX_TRY(requestParts parts, marshalParts(systemPrompt, messages, tools));
  return requestBody(model, parts, form);
}

answerForm streamFormFor(const config::AIProvider& p) {
  return p.Name == "anthropic" ? answerForm::kStream : answerForm::kStreamWithUsage;
}

// Names are matched exactly, including case. A provider with any other name needs its own BaseURL.
std::string DefaultBaseURL(std::string_view name) {
  if (name == "zai") return kZaiBaseURL;
  if (name == "mimo") return kMiMoBaseURL;
  if (name == "openai") return kOpenAIBaseURL;
  if (name == "minimax") return kMiniMaxBaseURL;
  if (name == "anthropic") return kAnthropicBaseURL;
  return "";
}

// Trailing slashes are trimmed first, so bases ending in "/v1" and "/v1/" both lead to
// "/v1/chat/completions".
std::string chatURL(const config::AIProvider& p) {
  std::string base = p.BaseURL.empty() ? DefaultBaseURL(p.Name) : p.BaseURL;
  return strings::TrimRight(base, "/") + "/chat/completions";
}

json::Raw TextContent(std::string_view text) {
  json::Raw raw;
  // Room for the two quotes and for escapes in about one byte of sixteen: 1600 bytes of text
  // reserve 1600 + 100 + 2 = 1702.
  raw.text.reserve(text.size() + text.size() / 16 + 2);
  if (!json::AppendString(raw.text, text))
    raw.text = json::Encode(json::OJson(std::string(text)), json::kCompact);
  return raw;
}

std::string CleanAIResponse(std::string_view text) {
  // Compiled once and kept for the life of the process. The order matters: the paired tool_call
  // pattern has to run before the one for single prefixed tags, which would otherwise strip the
  // tags and leave the call's text behind.
  static const RE2* const kPatterns[] = {
      new RE2(R"((?s)<[Tt]hink[^>]*>.*?</[Tt]hink>)"),
      new RE2(R"((?s)<[a-zA-Z][a-zA-Z0-9]*:tool_call[^>]*>.*?</[a-zA-Z][a-zA-Z0-9]*:tool_call>)"),
      new RE2(R"((?s)</?[a-zA-Z][a-zA-Z0-9]*:[a-zA-Z_]+[^>]*>)"),
      new RE2(R"((?s)</?(invoke|parameter|tool_call|tool_result)[^>]*>)"),
      new RE2(R"((?m)^\[(?:terminal|shell|bash|command|execute)\]\s*\{[^}]*\}\s*$)"),
  };
  std::string s(text);
  for (const RE2* re : kPatterns) RE2::GlobalReplace(&s, *re, "");

  std::vector<std::string> kept;
  bool skipping = false;
  for (auto& line : strings::Split(s, "\n")) {
    std::string t = strings::TrimSpace(line);
    // A marker counts only when it stands alone on its line, so "a << 2" is kept. The lines A, <<,
    // B, >>, C become A and C. A block that is never closed drops everything to the end.
    if (t == "<<" || t == "<<<") {
      skipping = true;
      continue;
    }
    if (t == ">>" || t == ">>>") {
      skipping = false;
      continue;
    }
    if (!skipping) kept.push_back(std::move(line));
  }
  return strings::TrimSpace(strings::Join(kept, "\n"));
}

// A mutex can't be moved, so it lives behind a pointer to let New return the client by value.
Orchestrator::Orchestrator(std::vector<config::AIProvider> providers, std::size_t current)
    : providers_(std::move(providers)),
      current_(current),
      histMu_(std::make_unique<std::mutex>()) {}

Orchestrator::Orchestrator(Orchestrator&& o) noexcept
    : providers_(std::move(o.providers_)),
      current_(o.current_.load()),
      timeout_(o.timeout_),
      stop_(std::move(o.stop_)),
      history_(std::move(o.history_)),
      histMu_(std::move(o.histMu_)),
      systemPrompt_(std::move(o.systemPrompt_)),
      tools_(std::move(o.tools_)) {}

Orchestrator& Orchestrator::operator=(Orchestrator&& o) noexcept {
  providers_ = std::move(o.providers_);
  current_ = o.current_.load();
  timeout_ = o.timeout_;
  stop_ = std::move(o.stop_);
  history_ = std::move(o.history_);
  histMu_ = std::move(o.histMu_);
  systemPrompt_ = std::move(o.systemPrompt_);
  tools_ = std::move(o.tools_);
  return *this;
}

Orchestrator::~Orchestrator() = default;

// Takes the index unchecked; it must be below the number of providers, because later calls use it
// directly.
Orchestrator newWithProvider(std::vector<config::AIProvider> providers, std::size_t current) {
  return Orchestrator(std::move(providers), current);
}

// The first active provider decides: if its key is missing the call fails, even when a later
// active one has a key. The whole list is handed over, so the others remain available as
// fallbacks.
Result<Orchestrator> New(const config::OrvexConfig& cfg) {
  const auto& list = cfg.AI.Providers;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].Active) continue;
    if (list[i].APIKey.empty()) return Errorf("API key not set for {}", list[i].Name);
    return Orchestrator(list, i);
  }
  return Error("no active AI provider configured");
}

Result<Orchestrator> NewForInactiveProvider(const config::OrvexConfig& cfg) {
  const auto& list = cfg.AI.Providers;
  std::string active;
  for (const auto& p : list) {
    if (p.Active) {
      active = p.Name;
      break;
    }
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Compared by name, so a second entry named like the active provider is skipped too.
    if (list[i].Name != active && !list[i].APIKey.empty()) return Orchestrator(list, i);
  }
  return Error("no inactive provider with API key configured");
}

std::string Orchestrator::ProviderName() const { return providers_[current_.load()].Name; }

std::vector<Message> Orchestrator::History() const {
  std::lock_guard lock(*histMu_);
  return history_;
}

// The stored conversation is neither read nor changed, but the system prompt is still sent.
Result<std::string> Orchestrator::SendNoTools(std::string_view text) {
  ORVEX_TRY(ChatResponse resp, sendWithFallback(providers_[current_.load()].Model,
                                                {textMessage("user", text)}, json::Raw{}));
  if (resp.Choices.empty()) return Error("empty response from provider");
  return CleanAIResponse(resp.Choices.front().Message.Content);
}

// Records the question, sends a copy of the conversation, then records the answer. If the call
// fails, the question stays in the history without an answer.
Result<std::string> Orchestrator::Send(std::string_view text) {
  std::vector<Message> turn;
  {
    std::lock_guard lock(*histMu_);
    history_.push_back(textMessage("user", text));
    // Trimming happens only when a question is added. With a full history of 100, the question
    // makes 101 and the oldest entry goes; the answer then brings it to 101 until the next
    // question.
    if (history_.size() > kMaxHistory) {
      history_.erase(history_.begin(),
                     history_.begin() + static_cast<std::ptrdiff_t>(history_.size() - kMaxHistory));
    }
    // Copied so that the request can run without the lock.
    turn = history_;
  }
  ORVEX_TRY(ChatResponse resp, sendWithFallback(providers_[current_.load()].Model, turn, tools_));
  if (resp.Choices.empty()) return Error("empty response from provider");
  std::string cleaned = CleanAIResponse(resp.Choices.front().Message.Content);
  {
    std::lock_guard lock(*histMu_);
    // The cleaned text is stored, so removed reasoning and markup isn't sent back on the next
    // turn.
    history_.push_back(textMessage("assistant", cleaned));
  }
  return cleaned;
}

// Leaves the stored history alone: the caller owns the message list and must handle any tool calls
// in the response.
Result<ChatResponse> Orchestrator::SendWithTools(const std::vector<Message>& messages) {
  ORVEX_TRY(ChatResponse resp,
            sendWithFallback(providers_[current_.load()].Model, messages, tools_));
  if (resp.Choices.empty()) return Error("no response from AI");
  return resp;
}

Result<ChatResponse> Orchestrator::SendWithToolsStream(const std::vector<Message>& messages,
                                                       const TextSink& onText) {
  ORVEX_TRY(ChatResponse resp,
            sendWithFallback(providers_[current_.load()].Model, messages, tools_, &onText));
  if (resp.Choices.empty()) return Error("no response from AI");
  return resp;
}

Result<ChatResponse> Orchestrator::sendWithFallback(const std::string& model,
                                                    const std::vector<Message>& messages,
                                                    const json::Raw& tools,
                                                    const TextSink* onText) {
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < providers_.size(); ++i) {
    if (!providers_[i].APIKey.empty()) candidates.push_back(i);
  }
  if (candidates.empty()) return Error("no providers available");

  // The current provider first, then the others with a key in list order, "zai" last.
  const std::size_t current = current_.load();
  std::vector<std::size_t> order{current};
  std::vector<std::size_t> heldBack;
  for (std::size_t i : candidates) {
    if (providers_[i].Name == providers_[current].Name) continue;
    if (providers_[i].Name == "zai") {
      heldBack.push_back(i);
      continue;
    }
    order.push_back(i);
  }
  order.insert(order.end(), heldBack.begin(), heldBack.end());

  // Each provider is asked for its own model: another provider's model name would only be
  // refused. A provider without a model falls back to the current provider's.
  // Only the model differs from one attempt to the next.
  ORVEX_TRY(requestParts parts, marshalParts(systemPrompt_, messages, tools));
  std::optional<Error> last;
  for (std::size_t i : order) {
    const std::string& name = providers_[i].Model.empty() ? model : providers_[i].Model;
    if (onText == nullptr) {
      auto resp = callProvider(providers_[i], requestBody(name, parts), timeout_, stop_);
      if (resp) {
        current_ = i;
        return resp;
      }
      last = resp.error();
      if (stop_.stop_requested()) break;
      continue;
    }
    streamReader reader(*onText);
    auto resp = callProvider(providers_[i], requestBody(name, parts, streamFormFor(providers_[i])),
                             timeout_, stop_, &reader);
    if (resp) {
      current_ = i;
      return resp;
    }
    last = resp.error();
    // Text already shown cannot be taken back: another provider would write a second answer.
    if (stop_.stop_requested() || reader.Delivered()) break;
  }
  return *last;
}

}  // namespace orvex::orchestrator
