// The terminal WebSocket: the session's output out and keystrokes and sizes in, until either
// side ends.
#pragma once

#include "http/http.h"
#include "terminal/command.h"

namespace orvex::terminal {

// /api/ws/terminal: upgrade (local origins, or none), first frame, then the relay.
void serveTerminalWS(const http::Request& r, http::ResponseWriter& w,
                     const SavedPassword& saved = {});

// Terminals relayed now: sessions started by serveTerminalWS and not yet reaped.
size_t OpenTerminals();

}  // namespace orvex::terminal
