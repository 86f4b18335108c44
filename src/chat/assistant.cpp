/*
 * Runs a chat exchange with a model in two steps. Begin stores the user's message, sets up a
 * client and builds the message list; Stream or Answer then runs the tool loop on that Turn and
 * stores the reply. Both steps share the conversation store, whose older half Begin has summarized
 * once it grows past a limit. Summary and reflection report are extras: if either fails, the
 * exchange goes on without it.
 */
#include "chat/assistant.h"

#include <fmt/format.h>

#include "agent/sudo.h"
#include "base/paths.h"
#include "base/strings.h"
#include "chat/context.h"
#include "chat/prompts.h"
#include "platform/platform.h"

namespace orvex::chat {

namespace {

// The host line of the system prompt; the host does not change while the server runs.
const std::string& hostName() {
  // Detection runs once, on the first call, and later calls reuse the name.
  static const std::string name = [] {
    platform::SystemInfo info = platform::Detect();
    return info.OSName.empty() ? info.OS : info.OSName;
  }();
  return name;
}

}  // namespace

std::string_view summaryPrompt() { return prompts::kSummaryPrompt; }
std::string_view reflectionPrompt() { return prompts::kReflectionPrompt; }

Result<orchestrator::Orchestrator> NewModelClient(const config::OrvexConfig& cfg,
                                                  std::chrono::milliseconds timeout) {
  auto orch = orchestrator::New(cfg);
  // A failed creation skips the timeout and is returned as it is, so the caller gets the original
  // error.
  if (orch) orch->SetRequestTimeout(timeout);
  return orch;
}

ToolTurn RunTurn(Turn& turn, const agent::Registry& tools, const json::Raw& toolsJSON,
                 const AgentLimiter& limiter, const UsageRecorder& usage,
                 const EventSink& events) {
  // The turn's messages are moved out below, so a Turn can be run only once.
  ChatEngine engine(turn.client, tools, toolsJSON);
  engine.SetLimiter(limiter);
  // The context is never cancelled.
  ToolTurn out = engine.RunWithTools(agent::ToolContext{}, std::move(turn.messages), events);
  // Tokens are recorded only for a turn that ended without error, and only when a recorder was
  // given.
  if (!out.Err && usage) usage(engine.ProviderName(), engine.TotalTokens());
  return out;
}

// The tools JSON is built from the member, since the parameter has been moved from by then; tools_
// must therefore be declared before toolsJSON_. The store is held by pointer and must outlive the
// assistant.
Assistant::Assistant(ConversationStore& store, agent::Registry tools, std::string imagesDir,
                     AgentLimiter limiter, UsageRecorder usage)
    : store_(&store),
      tools_(std::move(tools)),
      toolsJSON_(tools_.OpenAIToolsJSON()),
      imagesDir_(std::move(imagesDir)),
      limiter_(std::move(limiter)),
      usage_(std::move(usage)) {}

Result<Turn> Assistant::Begin(const config::OrvexConfig& cfg, const ChatRequest& req) {
  auto home = paths::HomeDir();
  // Resolved mentions go into the model's text only; the stored message keeps what the user typed.
  std::string text = resolveFileMentions(req.Message, home ? *home : std::string());

  std::string stored = req.Message;
  std::vector<std::string> saved;
  if (!req.Images.empty()) {
    std::vector<std::string> descriptions =
        describeImages(cfg, req.Images, endpoints_.MiniMaxAPI, endpoints_.VisionTimeout);
    if (!descriptions.empty()) {
      std::string prefix;
      for (std::size_t i = 0; i < req.Images.size(); ++i) {
        const auto& img = req.Images[i];
        // Indexing relies on one description for each image, in the same order.
        prefix += fmt::format("\n[Image {} ({}): {}]\n", i + 1, img.Filename, descriptions[i]);
        // An image that cannot be saved is left out of the stored names, but its description still
        // reaches the model.
        if (auto name = saveImage(imagesDir_, img.Data, img.Filename, img.MimeType)) {
          saved.push_back(std::move(*name));
        }
      }
      text = prefix + text;
    }
    std::vector<std::string> names;
    for (const auto& img : req.Images) names.push_back(img.Filename);
    stored += " [" + strings::Join(names, ", ") + "]";
  }
  // Stored before the client exists, so the message stays in the conversation even if creating the
  // client fails.
  if (saved.empty()) {
    store_->Add("user", stored);
  } else {
    store_->AddWithImages("user", stored, saved);
  }

  // Runs after the add, so the new message counts, and before the context is built, so that the
  // context sees the new summary.
  if (store_->ApproxTokenCount() > kSummarizeAt) Summarize(cfg);

  ORVEX_TRY(orchestrator::Orchestrator client, NewModelClient(cfg, endpoints_.ModelTimeout));
  client.SetSystemPrompt(std::string(assistantPrompt()) +
                         systemLines(std::chrono::system_clock::now(), hostName(),
                                     agent::NeedsSudoPassword()));
  client.SetTools(toolsJSON_);

  if (req.AdvancedReflection) {
    // Added to the text after storing, so the report reaches the model but not the conversation
    // history.
    if (auto report = ReflectionReport(cfg, text)) {
      text += "\n\n[RAPPORT PRÉALABLE — produit par un autre modèle, à valider]\n" + *report +
              "\n[/RAPPORT PRÉALABLE]";
    }
  }
  auto messages =
      buildContextMessages(store_->GetDisplay(), store_->GetSummary(), toolsJSON_.text, text);
  return Turn{std::move(client), std::move(messages)};
}

Result<ToolTurn> Assistant::Stream(Turn& turn, const EventSink& events) {
  ToolTurn out = RunTurn(turn, tools_, toolsJSON_, limiter_, usage_, events);
  // On an error no reply is stored, while the user's message from Begin remains.
  if (out.Err) return *out.Err;
  store_->Add("assistant", storedAnswer(out));
  return out;
}

Result<std::string> Assistant::Answer(Turn& turn) {
  ToolTurn out = RunTurn(turn, tools_, toolsJSON_, limiter_, usage_);
  if (out.Err) return *out.Err;
  // An empty reply is replaced by a fixed text, so the store and the caller get the same non-empty
  // answer.
  std::string answer = out.Content.empty() ? std::string(kNoTextResponse) : out.Content;
  store_->Add("assistant", answer);
  return answer;
}

void Assistant::Summarize(const config::OrvexConfig& cfg) {
  std::vector<FeedMessage> messages = store_->Get();
  if (messages.size() < kMinMessagesToSummarize) return;
  // Rounds down: of 21 messages the oldest 10 are summarized and 11 stay as they are.
  std::size_t half = messages.size() / 2;
  std::string transcript;
  for (std::size_t i = 0; i < half; ++i) {
    transcript += messages[i].Role + ": " + messages[i].Content + "\n\n";
  }
  std::string summary = store_->GetSummary();
  // The new summary replaces the old one, so the old one is fed in to carry its content forward.
  std::string input =
      summary.empty() ? transcript
                      : "Résumé précédent:\n" + summary + "\n\nNouveaux échanges:\n" + transcript;
  auto orch = NewModelClient(cfg, endpoints_.ModelTimeout);
  if (!orch) return;
  orch->SetSystemPrompt(std::string(summaryPrompt()));
  auto answer = orch->Send(input);
  // Returning before either store call leaves summary and messages as they were, so a later Begin
  // can try again.
  if (!answer) return;
  store_->SetSummary(*answer);
  store_->MarkSummarized(static_cast<int>(half));
}

// Asks the provider that is not active, without tools. No such client or a failed call gives
// nullopt, and Begin then leaves the text unchanged.
std::optional<std::string> Assistant::ReflectionReport(const config::OrvexConfig& cfg,
                                                       std::string_view text) {
  auto orch = orchestrator::NewForInactiveProvider(cfg);
  if (!orch) return std::nullopt;
  orch->SetRequestTimeout(endpoints_.ModelTimeout);
  orch->SetSystemPrompt(std::string(reflectionPrompt()));
  auto answer = orch->SendNoTools(text);
  if (!answer) return std::nullopt;
  return strings::TrimSpace(*answer);
}

}  // namespace orvex::chat
