// The terminal WebSocket: the session's output out and keystrokes and sizes in, until either
// side ends.
#pragma once

#include <chrono>
#include <functional>

#include "http/http.h"
#include "terminal/command.h"
#include "terminal/registry.h"

namespace orvex::terminal {

// The first frame (the session request) must come within this time after the upgrade.
inline constexpr std::chrono::milliseconds kTerminalFirstFrameTimeout = std::chrono::seconds(10);

struct TerminalWSOptions {
  // Which pages may open a terminal (the server's rule); null: a request without Origin, or
  // one whose Origin names the address it was sent to (http::SameOriginPolicy).
  std::function<bool(const http::Request&)> check_origin;
  // Past it the connection is closed (1008, "no session request within <n> s").
  std::chrono::milliseconds first_frame_timeout = kTerminalFirstFrameTimeout;
  // Sessions that outlive their socket (asked for by the first frame): where they are kept
  // (null: the process's registry), how long one waits for its tab to come back, and how
  // much of its output is kept meanwhile.
  sessionRegistry* registry = nullptr;
  std::chrono::milliseconds detached_grace = kDefaultDetachedGrace;
  size_t detached_output = kDefaultDetachedOutput;
};

// /api/ws/terminal: upgrade (the origin rule), first frame, then the relay.
void serveTerminalWS(const http::Request& r, http::ResponseWriter& w,
                     const SavedPassword& saved = {}, const TerminalWSOptions& options = {});

// Terminals relayed now: sessions started by serveTerminalWS and not yet reaped.
size_t OpenTerminals();

}  // namespace orvex::terminal
