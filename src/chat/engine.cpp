/*
 * Drives the exchange between a model and its tools, and gives the finished turn a form that can
 * be stored and read back. RunWithTools sends the messages, hands the requested calls to runTool,
 * and adds both the request and the results to the same message list before the next model call.
 * Streamed pieces pass through ThinkingSplitter on their way to the event sink, while the text
 * that is kept passes through cleanChoiceText. The ToolTurn filled along the way is what
 * storedAnswer writes as text, and extractDisplayContent later makes such text readable.
 */
#include "chat/engine.h"

#include <re2/re2.h>

#include <algorithm>
#include <exception>

#include "base/strings.h"

namespace orvex::chat {
namespace {

namespace orch = orvex::orchestrator;

// Built on the first call and never freed, so no use during shutdown can meet a destroyed pattern.
// With (?s) the dot also matches line breaks, and the lazy .*? ends at the nearest closing tag, so
// two blocks in one text do not swallow what lies between them.
const RE2& thinkPattern() {
  static const RE2* const re = new RE2(R"((?s)<[Tt]hink[^>]*>.*?</[Tt]hink>)");
  return *re;
}

// The text of a choice as it is shown and sent back to the model.
std::string cleanChoiceText(const std::string& content) {
  return orch::CleanAIResponse(cleanThinkingTags(content));
}

// The ID ties the result to its call, which matters when one assistant message asks for several.
orch::Message toolMessage(const orch::ToolCallMsg& call, std::string_view result) {
  orch::Message m;
  m.Role = "tool";
  m.Content = orch::TextContent(result);
  m.ToolCallID = call.ID;
  m.Name = call.Function.Name;
  return m;
}

orch::Message assistantMessage(std::string_view text, std::vector<orch::ToolCallMsg> calls) {
  orch::Message m;
  m.Role = "assistant";
  m.Content = orch::TextContent(text);
  m.ToolCalls = std::move(calls);
  return m;
}

// A missing key or a value of another type gives an empty string, so a record of unexpected shape
// does not throw.
std::string stringAt(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

json::Json ToJson(const ToolCallRecord& r) {
  json::Json j = json::Json::object();
  j["tool_call_id"] = r.ToolCallID;
  j["name"] = r.Name;
  j["args"] = r.Args;
  return j;
}

json::Json ToJson(const ToolResultRecord& r) {
  json::Json j = json::Json::object();
  j["tool_call_id"] = r.ToolCallID;
  j["name"] = r.Name;
  j["args"] = r.Args;
  j["result"] = r.Result;
  j["is_error"] = r.IsError;
  return j;
}

std::string storedToolAnswer(std::string_view content, const std::vector<ToolCallRecord>& calls,
                             const std::vector<ToolResultRecord>& results) {
  json::Json j = json::Json::object();
  j["content"] = std::string(content);
  j["tool_calls"] = json::Json::array();
  for (const auto& c : calls) j["tool_calls"].push_back(ToJson(c));
  j["tool_results"] = json::Json::array();
  for (const auto& r : results) j["tool_results"].push_back(ToJson(r));
  return json::Encode(j, json::kCompact);
}

// Tool segments are passed over: texts "A" and "B" with a tool between them give "A", an empty
// line, then "B".
std::string stoppedText(const ToolTurn& turn) {
  std::vector<std::string> texts;
  for (const auto& seg : turn.Segments) {
    if (seg.value("type", "") == "text") texts.push_back(seg.value("text", ""));
  }
  return strings::Join(texts, "\n\n");
}

std::string storedStoppedAnswer(const ToolTurn& turn) {
  json::Json j = json::Json::object();
  j["content"] = stoppedText(turn);
  j["segments"] = turn.Segments;
  j["stopped"] = true;
  j["tool_calls"] = json::Json::array();
  for (const auto& c : turn.ToolCalls) j["tool_calls"].push_back(ToJson(c));
  j["tool_results"] = json::Json::array();
  for (const auto& r : turn.ToolResults) j["tool_results"].push_back(ToJson(r));
  return json::Encode(j, json::kCompact);
}

// Starts from the stopped form, so the two differ in nothing but the flag.
std::string storedInterruptedAnswer(const ToolTurn& turn) {
  json::Json j = json::Json::parse(storedStoppedAnswer(turn));
  j.erase("stopped");
  j["interrupted"] = true;
  return json::Encode(j, json::kCompact);
}

// The two flags are tested first because a turn cut short has no final Content; its text is in
// Segments alone.
std::string storedAnswer(const ToolTurn& turn) {
  if (turn.Stopped) return storedStoppedAnswer(turn);
  if (turn.Interrupted) return storedInterruptedAnswer(turn);
  if (turn.ToolCalls.empty()) return turn.Content;
  return storedToolAnswer(turn.Content, turn.ToolCalls, turn.ToolResults);
}

// A stored answer with content "Hi", a call "ls" with args "{}" and its result "a" becomes "Hi",
// "[ls] {}" and "[result:ls] a", each on its own line. List entries that are not objects are
// skipped, and text that does not parse comes back unchanged.
std::string extractDisplayContent(std::string_view role, std::string_view content) {
  if (role != "assistant") return std::string(content);
  // Only an object can be a stored answer: plain text is known from its first character.
  std::size_t first = content.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos ||
      (content[first] != '{' && !content.starts_with("\xEF\xBB\xBF"))) {
    return std::string(content);
  }
  auto parsed = json::Parse(content);
  if (!parsed || !parsed->is_object()) return std::string(content);
  const json::Json& obj = *parsed;
  // A stored answer has a text and two lists of records; anything else is shown as is.
  auto member = [&](const char* key) -> const json::Json* {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
  };
  const json::Json* text = member("content");
  const json::Json* calls = member("tool_calls");
  const json::Json* results = member("tool_results");
  if ((text && !text->is_string()) || (calls && !calls->is_array()) ||
      (results && !results->is_array())) {
    return std::string(content);
  }
  std::string out = text ? text->get<std::string>() : "";
  if (calls) {
    for (const auto& c : *calls) {
      if (!c.is_object()) continue;
      out += "\n[" + stringAt(c, "name") + "] " + stringAt(c, "args");
    }
  }
  if (results) {
    for (const auto& r : *results) {
      if (!r.is_object()) continue;
      out += "\n[result";
      std::string name = stringAt(r, "name");
      if (!name.empty()) out += ":" + name;
      out += "] " + stringAt(r, "result");
    }
  }
  return out;
}

std::string cleanThinkingTags(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, thinkPattern(), "");
  return strings::TrimSpace(s);
}

namespace {

// The tags the splitter knows, compared with the first letter of either case.
constexpr std::string_view kOpenTag = "<think";    // then anything up to ">"
constexpr std::string_view kCloseTag = "</think>";
// An opening tag longer than this is taken as text: "<think" starting a long line of prose
// would otherwise hold the answer back.
constexpr std::size_t kMaxOpenTag = 256;

// Whether text could begin tag (text may be shorter than it).
bool couldOpen(std::string_view text, std::string_view tag, std::size_t letter) {
  // Just the common length is compared, so "<th" could still open "<think", while "<b" is ruled
  // out at its second character.
  std::size_t n = std::min(text.size(), tag.size());
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[i];
    // One position alone may hold a capital: "<Think" passes, "<THINK" does not.
    if (i == letter && c == 'T') c = 't';
    if (c != tag[i]) return false;
  }
  return true;
}

}  // namespace

// The key follows inside_ at the moment of the call, so pending text must go out before a tag
// flips the state.
void ThinkingSplitter::out(std::string_view text) {
  if (text.empty()) return;
  emit_(json::Json{{inside_ ? "thinking" : "content", std::string(text)}});
}

// Bytes stay in hold_ until it is settled whether they belong to a tag. Fed "a<th", it sends "a"
// as content and keeps "<th"; fed "ink>b" next, hold_ is "<think>b", so it emits thinking_start,
// drops the tag and sends "b" as thinking.
void ThinkingSplitter::Feed(std::string_view piece) {
  hold_.append(piece);
  std::size_t pos = 0;  // hold_[..pos) is dealt with
  std::size_t from = 0;  // start of the text not sent yet
  auto send = [&](std::size_t end) {
    out(std::string_view(hold_).substr(from, end - from));
    from = end;
  };
  while (pos < hold_.size()) {
    std::size_t lt = hold_.find('<', pos);
    if (lt == std::string::npos) {
      pos = hold_.size();
      break;
    }
    std::string_view rest = std::string_view(hold_).substr(lt);
    // Inside a block just the closing tag counts, so a nested "<think>" goes out as thinking text.
    std::string_view tag = inside_ ? kCloseTag : kOpenTag;
    std::size_t letter = inside_ ? 2 : 1;
    if (!couldOpen(rest, tag, letter)) {
      pos = lt + 1;
      continue;
    }
    if (rest.size() < tag.size()) {
      pos = lt;
      break;  // wait for the rest of the tag
    }
    std::size_t end = lt + tag.size();
    if (!inside_) {
      std::size_t gt = rest.find('>', tag.size());
      if (gt == std::string_view::npos) {
        if (rest.size() > kMaxOpenTag) {
          // Stepping past the "<" alone lets a real tag further on in the same text still be
          // found.
          pos = lt + 1;
          continue;
        }
        pos = lt;
        break;
      }
      // gt counts from the "<", not from the start of hold_: with lt 3 and gt 6 the text after the
      // tag begins at index 10.
      end = lt + gt + 1;
    }
    // What precedes the tag belongs to the old state, so it is sent before the event and the flip.
    // Setting from to end then leaves the tag itself out of the text.
    send(lt);
    from = end;
    emit_(json::Json{{inside_ ? "thinking_end" : "thinking_start", true}});
    inside_ = !inside_;
    pos = end;
  }
  send(pos);
  // The undecided rest moves to the front, which is why both indexes can start from 0 in the next
  // call.
  hold_.erase(0, pos);
}

// A partial tag left at the end turned out to be plain text. A block still open gets its
// thinking_end here, so a stream that breaks off does not leave the receiver in thinking.
void ThinkingSplitter::Finish() {
  out(hold_);
  hold_.clear();
  if (inside_) {
    emit_(json::Json{{"thinking_end", true}});
    inside_ = false;
  }
}

ChatEngine::ChatEngine(orch::Orchestrator& orch, const agent::Registry& registry,
                       json::Raw toolsJSON)
    : orch_(&orch), registry_(&registry), toolsJSON_(std::move(toolsJSON)) {}


// A refusal by the limiter or the text of a std::exception stands in for the result, so the model
// learns of it and the turn goes on. The tool message is appended for refused calls too, keeping
// each call paired with an answer.
ChatEngine::CallOutcome ChatEngine::runTool(const agent::ToolContext& ctx,
                                            const orch::ToolCallMsg& call,
                                            std::vector<orch::Message>& messages) {
  CallOutcome out;
  std::function<void()> release;
  bool admitted = true;
  if (limiter_) {
    auto slot = limiter_(call.Function.Name);
    if (slot) {
      release = std::move(*slot);
    } else {
      admitted = false;
      out.result = slot.error().message();
      out.isError = true;
    }
  }
  if (admitted) {
    agent::ToolResponse resp;
    try {
      resp = registry_->Execute(ctx,
                                {call.ID, call.Function.Name, json::Raw{call.Function.Arguments}});
    } catch (const std::exception& e) {
      resp = {e.what(), true, {}};
    }
    // Reached after a caught exception as well, so a failed call also gives its slot back.
    if (release) release();
    out.result = std::move(resp.Content);
    out.isError = resp.IsError;
    out.meta = std::move(resp.Meta);
  }
  messages.push_back(toolMessage(call, out.result));
  return out;
}

// Each pass is one model call plus the tools it asks for; an answer without tool calls ends the
// loop. Using up maxModelCalls_ leaves Err unset and Content empty, with the records gathered so
// far.
ToolTurn ChatEngine::RunWithTools(const agent::ToolContext& ctx,
                                  std::vector<orch::Message> messages, const EventSink& events,
                                  std::stop_token turnStop) {
  auto emit = [&events](const json::Json& event) {
    if (!events) return;
    // The sink writes to a browser that may have gone; the turn goes on regardless.
    try {
      events(event);
    } catch (const std::exception&) {
    }
  };
  ToolTurn turn;
  const std::stop_token& stop = turnStop;
  for (int i = 0; i < maxModelCalls_; ++i) {
    if (stop.stop_requested()) {
      turn.Stopped = true;
      return turn;
    }
    // The raw text of this call that went out as it streamed.
    std::string streamed;
    // The splitter lives for one model call, and Finish runs even when the stream failed, so held
    // text is out before any error event.
    auto resp = [&] {
      if (!streaming_ || !events) return orch_->SendWithTools(messages);
      ThinkingSplitter split(emit);
      auto r = orch_->SendWithToolsStream(messages, [&](std::string_view piece) {
        streamed.append(piece);
        split.Feed(piece);
      });
      split.Finish();
      return r;
    }();
    // Done before the two checks below because both a stopped and a failed turn keep this text.
    if (!resp && !streamed.empty()) {
      // What the browser was shown of the answer stays with the turn.
      if (std::string shown = cleanChoiceText(streamed); !shown.empty()) {
        turn.Segments.push_back({{"type", "text"}, {"text", std::move(shown)}});
      }
    }
    // The model call cut short by the stop is no failure of the model.
    if (!resp && stop.stop_requested()) {
      turn.Stopped = true;
      return turn;
    }
    if (!resp) {
      emit({{"error", resp.error().message()}});
      turn.Err = resp.error();
      // A failure before the first piece is a plain error; the interrupted form needs text that
      // had already streamed.
      turn.Interrupted = !streamed.empty();
      return turn;
    }
    // totalTokens_ runs on across turns of this engine, while the two counts below belong to this
    // turn.
    if (resp->Usage.TotalTokens > 0) totalTokens_ += resp->Usage.TotalTokens;
    turn.PromptTokens += resp->Usage.PromptTokens;
    turn.CompletionTokens += resp->Usage.CompletionTokens;
    if (resp->Choices.empty()) {
      turn.Err = Error("empty response from provider");
      return turn;
    }
    // Refers into resp, not into messages, so it stays valid when messages grows during the tool
    // loop.
    const auto& choice = resp->Choices.front().Message;
    std::string text = cleanChoiceText(choice.Content);
    if (!text.empty()) {
      // Text that already went out piece by piece is not sent a second time; a stream that
      // delivered no pieces still gets its one content event.
      if (streamed.empty()) emit({{"content", text}});
      turn.Segments.push_back({{"type", "text"}, {"text", text}});
    }
    if (choice.ToolCalls.empty()) {
      turn.Content = std::move(text);
      return turn;
    }
    // The request has to stand before its tool messages, which runTool appends next.
    messages.push_back(assistantMessage(text, choice.ToolCalls));
    for (const auto& call : choice.ToolCalls) {
      // The calls not started yet are left out: nothing of them was shown.
      if (stop.stop_requested()) {
        turn.Stopped = true;
        return turn;
      }
      ToolCallRecord rec{call.ID, call.Function.Name, call.Function.Arguments};
      // Sent before the tool runs, so a slow call is visible while it is under way.
      emit({{"tool_call", ToJson(rec)}});
      turn.ToolCalls.push_back(rec);

      CallOutcome out = runTool(ctx, call, messages);
      json::Json event = json::Json::object();
      // The tool's extras ride along; they never replace the three keys of the result.
      for (const auto& [k, v] : out.meta) event[k] = v;
      event["tool_call_id"] = call.ID;
      event["content"] = out.result;
      event["is_error"] = out.isError;
      emit({{"tool_result", event}});
      turn.ToolResults.push_back(
          {call.ID, call.Function.Name, call.Function.Arguments, out.result, out.isError});
      json::Json seg = ToJson(rec);
      seg["type"] = "tool";
      seg["result"] = out.result;
      seg["is_error"] = out.isError;
      turn.Segments.push_back(std::move(seg));
    }
  }
  return turn;
}

// An error wins over any text gathered earlier in the turn.
Result<std::string> ChatEngine::RunNonStream(const agent::ToolContext& ctx,
                                             std::vector<orch::Message> messages) {
  ToolTurn turn = RunWithTools(ctx, std::move(messages));
  if (turn.Err) return *turn.Err;
  if (turn.Content.empty()) return std::string(kNoTextResponse);
  return std::move(turn.Content);
}

}  // namespace orvex::chat
