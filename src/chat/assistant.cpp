/*
 * Prepares a chat turn and leaves the running of it to TurnRunner. Begin works on two forms of the
 * user's message: a short one that goes to the store, and an expanded one, with file contents,
 * image descriptions and perhaps a reflection report, that goes to the model for this turn. Order
 * matters there: the message is stored, old history is folded, and only then is the context read
 * back from the store. Folding and the report are extras, so a failure in either does not stop the
 * turn.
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
  // Detection runs once, on the first call; threads that arrive meanwhile wait for its result.
  static const std::string name = [] {
    platform::SystemInfo info = platform::Detect();
    return info.OSName.empty() ? info.OS : info.OSName;
  }();
  return name;
}

}  // namespace

std::string_view summaryPrompt() { return prompts::kSummaryPrompt; }
std::string_view reflectionPrompt() { return prompts::kReflectionPrompt; }

Status CheckChatRequest(const ChatRequest& req) {
  if (req.Message.empty()) return Invalid("no message");
  if (req.Images.size() > kMaxImages) return Invalid("max 3 images");
  return CheckMessageText(req.Message);
}

// The callback captures the store parameter, not store_, because the base class is built before
// the members are.
Assistant::Assistant(ConversationStore& store, agent::Registry tools, std::string imagesDir,
                     AgentLimiter limiter, UsageRecorder usage)
    : TurnRunner(std::move(tools), std::move(limiter), std::move(usage),
                 [&store](std::string_view answer, const ToolTurn& turn) {
                   store.AddAnswer(answer, turn.PromptTokens, turn.CompletionTokens);
                 }),
      store_(&store),
      imagesDir_(std::move(imagesDir)) {}

void Assistant::SetEndpoints(AssistantEndpoints e) {
  // The timeout is read before e is moved from on the next line.
  SetModelTimeout(e.ModelTimeout);
  endpoints_ = std::move(e);
}

Result<Turn> Assistant::Begin(const config::OrvexConfig& cfg, const ChatRequest& req) {
  auto ticket = Enlist();
  auto home = paths::HomeDir();
  // Without a home directory an empty one is passed, and expandMention then refuses relative
  // mentions.
  std::string text = resolveFileMentions(req.Message, home ? *home : std::string());

  // History keeps the message as typed, so the contents of mentioned files do not fill the store.
  std::string stored = req.Message;
  std::vector<std::string> saved;
  std::vector<ImageError> imageErrors;
  if (!req.Images.empty()) {
    std::vector<std::string> failures;
    std::vector<std::string> descriptions = describeImages(
        cfg, req.Images, endpoints_.MiniMaxAPI, endpoints_.VisionTimeout, &failures);
    for (std::size_t i = 0; i < req.Images.size(); ++i) {
      // An empty descriptions list means no vision service, and failures is then not indexed;
      // otherwise both lists follow the order of req.Images.
      std::string why = descriptions.empty() ? std::string(kNoVisionService) : failures[i];
      if (!why.empty()) imageErrors.push_back({req.Images[i].Filename, std::move(why)});
    }
    if (!descriptions.empty()) {
      std::string prefix;
      for (std::size_t i = 0; i < req.Images.size(); ++i) {
        const auto& img = req.Images[i];
        prefix += fmt::format("\n[Image {} ({}): {}]\n", i + 1, img.Filename, descriptions[i]);
        if (auto name = saveImage(imagesDir_, img.Data, img.Filename, img.MimeType)) {
          saved.push_back(std::move(*name));
        }
      }
      text = prefix + text;
    }
    // "look" sent with a.png and b.png is stored as "look [a.png, b.png]", even when no image was
    // described or saved.
    std::vector<std::string> names;
    for (const auto& img : req.Images) names.push_back(img.Filename);
    stored += " [" + strings::Join(names, ", ") + "]";
  }
  store_->AddWithImages("user", stored, saved, imageErrors);

  if (store_->ApproxTokenCount() > kSummarizeAt) Summarize(cfg);

  ORVEX_TRY(orchestrator::Orchestrator client, NewClient(cfg));
  // The clock is read before the reflection report, which may take a while.
  std::string prompt = std::string(assistantPrompt()) +
                       systemLines(std::chrono::system_clock::now(), hostName(),
                                   agent::NeedsSudoPassword());

  // The report is asked for on the text as expanded so far, then appended to it, so its length
  // counts in the context budget below.
  if (req.AdvancedReflection || (pagesConnected_ && pagesConnected_())) {
    if (auto report = ReflectionReport(cfg, text)) {
      text += "\n\n[RAPPORT PRÉALABLE — produit par un autre modèle, à valider]\n" + *report +
              "\n[/RAPPORT PRÉALABLE]";
    }
  }
  auto messages = buildContextMessages(store_->GetContextTail(contextBudget(ToolsJSON().text, text)),
                                       store_->GetSummary(), ToolsJSON().text, text);
  Turn turn = Ready(std::move(client), std::move(prompt), std::move(messages), std::move(ticket));
  turn.streamAnswers = cfg.AI.StreamAnswers();
  if (!imageErrors.empty()) {
    json::Json list = json::Json::array();
    for (const auto& e : imageErrors) list.push_back({{"error", e.Error}, {"filename", e.Filename}});
    turn.leading.push_back({{"image_errors", std::move(list)}});
  }
  return turn;
}

void Assistant::Summarize(const config::OrvexConfig& cfg) {
  std::vector<FeedMessage> messages = store_->Get();
  if (messages.size() < kMinMessagesToSummarize) return;
  // Rounds down: with 11 messages the oldest 5 are folded and 6 stay as they are.
  std::size_t half = messages.size() / 2;
  std::string transcript;
  for (std::size_t i = 0; i < half; ++i) {
    transcript += messages[i].Role + ": " + messages[i].Content + "\n\n";
  }
  std::string summary = store_->GetSummary();
  // The earlier summary is sent along with the transcript, since the answer takes its place in the
  // store.
  std::string input =
      summary.empty() ? transcript
                      : "Résumé précédent:\n" + summary + "\n\nNouveaux échanges:\n" + transcript;
  auto orch = NewClient(cfg);
  // Nothing is written to the store until an answer is there, so a failure here or in Send leaves
  // the history and the old summary as they were.
  if (!orch) return;
  orch->SetSystemPrompt(std::string(summaryPrompt()));
  auto answer = orch->Send(input);
  if (!answer) return;
  // The summary goes in before the messages are marked, because contextOf stops at marked messages
  // and relies on the summary for them.
  store_->SetSummary(*answer);
  store_->MarkSummarized(static_cast<int>(half));
}

std::optional<std::string> Assistant::ReflectionReport(const config::OrvexConfig& cfg,
                                                       std::string_view text) {
  // A missing second provider and a failed request both give nullopt, and Begin goes on without a
  // report.
  auto orch = orchestrator::NewForInactiveProvider(cfg);
  if (!orch) return std::nullopt;
  orch->SetRequestTimeout(ModelTimeout());
  orch->SetSystemPrompt(std::string(reflectionPrompt()));
  auto answer = orch->SendNoTools(text);
  if (!answer) return std::nullopt;
  return strings::TrimSpace(*answer);
}

}  // namespace orvex::chat
