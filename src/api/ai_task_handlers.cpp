// POST /api/ai/task: a one-shot system-administration task run with the terminal tool.
#include "api/handlers.h"
#include "api/server.h"
#include "chat/ai_task.h"
#include "chat/shell_assistant.h"
#include "usage/consumption.h"

namespace orvex::api {

void handleAITask(Server& s, const http::Request& r, http::ResponseWriter& w) {
  auto req = decodeBody<chat::AITaskRequest>(r, w);
  if (!req) return;
  if (auto ok = chat::CheckAITaskRequest(*req); !ok) return writeError(w, ok.error());
  chat::ShellAssistant& shell = s.ShellAssistant();
  chat::AITaskSetup setup{
      .Tools = &shell.Tools(),
      .ToolsJSON = shell.ToolsJSON(),
      .Usage = [&s](const std::string& provider,
                    int64_t tokens) { s.Consumption().Record(provider, tokens); },
      .ModelTimeout = s.Endpoints().ModelTimeout,
  };
  auto done = chat::RunAITask(s.ConfigSnapshot(), *req, setup);
  if (!done) return writeError(w, done.error());
  writeJSON(w, Fields{{"raw", done->Raw},
                      {"result", json::ToJson(done->Result)},
                      {"status", "ok"},
                      {"tokens", done->Tokens}});
}

}  // namespace orvex::api
