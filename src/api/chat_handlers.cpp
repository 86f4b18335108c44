#include "api/chat_handlers.h"

#include "agent/sudo.h"
#include "chat/context.h"
#include "chat/engine.h"
#include "api/server.h"
#include "base/paths.h"
#include "base/strings.h"
#include "platform/platform.h"

namespace orvex::api {

using namespace orvex::chat;

namespace {

// The host line of the system prompt; the host does not change while the server runs.
const std::string& hostName() {
  static const std::string name = [] {
    platform::SystemInfo info = platform::Detect();
    return info.OSName.empty() ? info.OS : info.OSName;
  }();
  return name;
}

}  // namespace

Result<orchestrator::Orchestrator> Server::newClient(const config::OrvexConfig& cfg) const {
  auto orch = orchestrator::New(cfg);
  if (orch) orch->SetRequestTimeout(endpoints_.ModelTimeout);
  return orch;
}

void Server::handleChat(const http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "POST") return writeError(w, "POST only", 405);
  if (r.body().size() > kMaxChatBody) return writeError(w, "http: request body too large", 400);
  auto req = json::Decode<chatRequest>(r.body());
  if (!req) return writeError(w, req.error().message(), 400);
  if (req->Message.empty()) return writeError(w, "no message", 400);
  if (req->Images.size() > kMaxImages) return writeError(w, "max 3 images", 400);

  auto home = paths::HomeDir();
  std::string text = resolveFileMentions(req->Message, home ? *home : std::string());
  config::OrvexConfig cfg = ConfigSnapshot();

  std::string stored = req->Message;
  std::vector<std::string> saved;
  if (!req->Images.empty()) {
    std::vector<std::string> descriptions =
        describeImages(cfg, req->Images, endpoints_.MiniMaxAPI, endpoints_.VisionTimeout);
    if (!descriptions.empty()) {
      std::string prefix;
      for (std::size_t i = 0; i < req->Images.size(); ++i) {
        const auto& img = req->Images[i];
        prefix += fmt::format("\n[Image {} ({}): {}]\n", i + 1, img.Filename, descriptions[i]);
        if (auto name = saveImage(imagesDir_, img.Data, img.Filename, img.MimeType)) {
          saved.push_back(std::move(*name));
        }
      }
      text = prefix + text;
    }
    std::vector<std::string> names;
    for (const auto& img : req->Images) names.push_back(img.Filename);
    stored += " [" + strings::Join(names, ", ") + "]";
  }
  if (saved.empty()) {
    convStore_->Add("user", stored);
  } else {
    convStore_->AddWithImages("user", stored, saved);
  }

  if (convStore_->ApproxTokenCount() > kSummarizeAt) autoSummarize();

  auto orch = newClient(cfg);
  if (!orch) return writeError(w, orch.error().message(), 503);
  bool needsSudo = agent::NeedsSudoPassword();
  orch->SetSystemPrompt(std::string(assistantPrompt()) +
                        systemLines(std::chrono::system_clock::now(), hostName(), needsSudo));
  orch->SetTools(agentToolsJSON_);

  if (req->AdvancedReflection) {
    if (auto report = runReflectionReport(text)) {
      text += "\n\n[RAPPORT PRÉALABLE — produit par un autre modèle, à valider]\n" + *report +
              "\n[/RAPPORT PRÉALABLE]";
    }
  }

  if (req->Stream) {
    handleStreamChat(w, *orch, text);
  } else {
    handleNonStreamChat(w, *orch, text);
  }
}

ChatEngine Server::newEngine(orchestrator::Orchestrator& orch, const agent::Registry& registry,
                             const json::Raw& toolsJSON) {
  ChatEngine engine(orch, registry, toolsJSON);
  engine.SetLimiter([this](std::string_view tool) { return AcquireAgentSlot(tool); });
  return engine;
}

std::optional<ToolTurn> Server::streamTurn(SSEWriter& sse, ChatEngine& engine,
                                           std::vector<orchestrator::Message> messages) {
  engine.OnChunk([&sse](const json::Json& event) { sse.Write(event); });
  // The context is never cancelled.
  ToolTurn turn = engine.RunWithTools(agent::ToolContext{}, std::move(messages));
  if (turn.Err) {
    sse.Write(json::Json{{"error", turn.Err->message()}});
    return std::nullopt;
  }
  return turn;
}

void Server::handleStreamChat(http::ResponseWriter& w, orchestrator::Orchestrator& orch,
                              const std::string& text) {
  SetupSSEHeaders(w);
  SSEWriter sse(w);
  auto messages = buildContextMessages(convStore_->GetDisplay(), convStore_->GetSummary(),
                                       agentToolsJSON_.text, text);
  ChatEngine engine = newEngine(orch, agentRegistry_, agentToolsJSON_);
  auto turn = streamTurn(sse, engine, std::move(messages));
  if (!turn) return;
  convStore_->Add("assistant", storedAnswer(*turn));
  consumption_->Record(engine.ProviderName(), engine.TotalTokens());
  sse.Write(json::Json{{"done", "true"}});
}

void Server::handleNonStreamChat(http::ResponseWriter& w, orchestrator::Orchestrator& orch,
                                 const std::string& text) {
  auto messages = buildContextMessages(convStore_->GetDisplay(), convStore_->GetSummary(),
                                       agentToolsJSON_.text, text);
  ChatEngine engine = newEngine(orch, agentRegistry_, agentToolsJSON_);
  auto answer = engine.RunNonStream(agent::ToolContext{}, std::move(messages));
  if (!answer) return writeError(w, answer.error().message(), 500);
  convStore_->Add("assistant", *answer);
  consumption_->Record(engine.ProviderName(), engine.TotalTokens());
  writeJSON(w, json::Json{{"content", *answer}});
}

void Server::handleChatHistory(const http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "GET") return writeError(w, "GET only", 405);
  // A map answer: keys in ascending order.
  json::OJson body = json::OJson::object();
  body["max_tokens"] = kContextCeiling;
  body["messages"] = json::ToJson(convStore_->Get());
  body["summarize_at"] = kSummarizeAt;
  body["summary"] = convStore_->GetSummary();
  body["tokens"] = convStore_->ApproxTokenCount();
  writeJSON(w, body);
}

void Server::handleChatClear(const http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "POST") return writeError(w, "POST only", 405);
  convStore_->Clear();
  writeJSON(w, json::Json{{"status", "ok"}});
}

void Server::handleChatSummarize(const http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "POST") return writeError(w, "POST only", 405);
  autoSummarize();
  writeJSON(w, json::Json{{"status", "ok"},
                          {"summary", convStore_->GetSummary()},
                          {"tokens", convStore_->ApproxTokenCount()}});
}

void Server::autoSummarize() {
  std::vector<FeedMessage> messages = convStore_->Get();
  if (messages.size() < kMinMessagesToSummarize) return;
  std::size_t half = messages.size() / 2;
  std::string transcript;
  for (std::size_t i = 0; i < half; ++i) {
    transcript += messages[i].Role + ": " + messages[i].Content + "\n\n";
  }
  std::string summary = convStore_->GetSummary();
  std::string input =
      summary.empty() ? transcript
                      : "Résumé précédent:\n" + summary + "\n\nNouveaux échanges:\n" + transcript;
  auto orch = newClient(ConfigSnapshot());
  if (!orch) return;
  orch->SetSystemPrompt(std::string(kSummaryPrompt));
  auto answer = orch->Send(input);
  if (!answer) return;
  convStore_->SetSummary(*answer);
  convStore_->MarkSummarized(static_cast<int>(half));
}

std::optional<std::string> Server::runReflectionReport(std::string_view text) {
  auto orch = orchestrator::NewForInactiveProvider(ConfigSnapshot());
  if (!orch) return std::nullopt;
  orch->SetRequestTimeout(endpoints_.ModelTimeout);
  orch->SetSystemPrompt(std::string(kReflectionPrompt));
  auto answer = orch->SendNoTools(text);
  if (!answer) return std::nullopt;
  return strings::TrimSpace(*answer);
}

}  // namespace orvex::api
