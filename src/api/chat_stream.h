// The answer of an assistant turn, shared by the main and the shell chat.
#pragma once

#include <functional>

#include "api/respond.h"
#include "chat/approvals.h"
#include "chat/turn.h"

namespace orvex::api {

// Members an assistant adds to its last event and to its plain answer, read once the
// answer is kept (the shell chat's "tokens").
using TurnExtras = std::function<json::Json()>;

// Where a streamed turn asks about the calls that the approval policy holds: each becomes an
// {"approval_request":{…}} event and waits for /api/chat/approve/{id}; once it ends, an
// {"approval_end":{"id","decision","by"}} event follows. Without a broker no one is asked.
struct TurnApprovals {
  chat::ApprovalBroker* broker = nullptr;
  std::string_view conversation;
};

// Answers the turn that Begin readied, or its error through writeError. Streamed: the
// turn's leading events and its own, then {"error":…} on a model failure or
// {"done":"true"} with the extras ("stopped": true added when the turn was stopped).
// Plain: {"content":<answer>} with the extras and the same additions, or the failure's
// error.
void answerTurn(http::ResponseWriter& w, const chat::TurnRunner& assistant,
                Result<chat::Turn> turn, bool stream, const TurnExtras& extras = {},
                TurnApprovals approvals = {});

// The stop route of an assistant: every turn in progress is stopped, and the answer says
// how many were: {"status":"ok","stopped":n}.
void answerStop(http::ResponseWriter& w, const chat::TurnRunner& assistant);

}  // namespace orvex::api
