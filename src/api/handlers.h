// Handlers that are free functions over the server.
#pragma once

#include "http/http.h"

namespace orvex::api {

class Server;

// /api/ws/terminal: the terminal WebSocket.
void handleTerminalWS(Server& s, const http::Request& r, http::ResponseWriter& w);
// /api/terminal/sessions: GET the saved SSH connections and local shells; POST saves one.
void handleTerminalSessions(Server& s, const http::Request& r, http::ResponseWriter& w);
// /api/terminal/sessions/<name>: DELETE a saved SSH connection.
void handleTerminalSessionsDelete(Server& s, const http::Request& r, http::ResponseWriter& w);
// /api/terminal: POST {command, cwd} runs the command with the default shell and answers
// its combined output.
void handleTerminal(Server& s, const http::Request& r, http::ResponseWriter& w);

}  // namespace orvex::api
