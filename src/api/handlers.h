// The route handlers: free functions over the server, one file per feature. Each decodes
// the request, calls one service and answers through respond.h; the method rule of each
// route is checked beforehand from the table in routes.cpp.
#pragma once

#include "http/http.h"

namespace orvex::api {

class Server;

// system_handlers.cpp
void handleInfo(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleSystem(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleConfig(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleProviders(Server& s, const http::Request& r, http::ResponseWriter& w);
// Features not built yet: 501 {"error":"not implemented"}.
void handleNotImplemented(Server& s, const http::Request& r, http::ResponseWriter& w);

// access_handlers.cpp
// GET /api/system/refusals: the last requests the server refused, newest first.
void handleRefusals(Server& s, const http::Request& r, http::ResponseWriter& w);
// GET /api/system/audit: the last tool runs (any route), newest first.
void handleAudit(Server& s, const http::Request& r, http::ResponseWriter& w);

// terminal_handlers.cpp
// /api/ws/terminal: the terminal WebSocket.
void handleTerminalWS(Server& s, const http::Request& r, http::ResponseWriter& w);
// /api/terminal/sessions: GET the saved SSH connections and local shells; POST saves one.
void handleTerminalSessions(Server& s, const http::Request& r, http::ResponseWriter& w);
// /api/terminal/sessions/<name>: DELETE a saved SSH connection.
void handleTerminalSessionsDelete(Server& s, const http::Request& r, http::ResponseWriter& w);
// /api/terminal: POST {command, cwd} runs the command with the default shell and answers
// its combined output.
void handleTerminal(Server& s, const http::Request& r, http::ResponseWriter& w);

// chat_handlers.cpp
void handleChat(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleChatStop(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleChatHistory(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleChatFind(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleChatClear(Server& s, const http::Request& r, http::ResponseWriter& w);
// GET and PUT /api/config/permissions: the tools' approval policy (PUT refuses a rule that
// does not compile, with its place, and writes nothing); POST /api/config/permissions/check:
// the verdict for one call ({"tool","command"} or {"tool","args"}).
void handlePermissions(Server& s, const http::Request& r, http::ResponseWriter& w);
void handlePermissionCheck(Server& s, const http::Request& r, http::ResponseWriter& w);
// POST /api/chat/approve/{id}: the answer to an approval of a streamed turn (either chat).
void handleChatApprove(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleChatSummarize(Server& s, const http::Request& r, http::ResponseWriter& w);

// conversation_handlers.cpp
// GET /api/conversations: the archive with the current conversation and its estimate;
// with messages=false the archived entries come without their messages.
void handleListConversations(Server& s, const http::Request& r, http::ResponseWriter& w);
// GET /api/conversations/search?q=: the current conversation; with scope=all the archive too.
void handleSearchConversations(Server& s, const http::Request& r, http::ResponseWriter& w);
// GET /api/conversations/export?format=: Markdown ("markdown", "md") or JSON.
void handleExportConversation(Server& s, const http::Request& r, http::ResponseWriter& w);
// /api/conversations/<id>: DELETE removes the archived entry (no id: clears the current
// conversation); POST new archives the current conversation and starts an empty one; POST
// open/<id> makes an archived conversation the current one.
void handleConversationItem(Server& s, const http::Request& r, http::ResponseWriter& w);

// ai_task_handlers.cpp
// POST /api/ai/task {task, tool}: the model's answer and the JSON read from it.
void handleAITask(Server& s, const http::Request& r, http::ResponseWriter& w);

// image_handlers.cpp
// /api/images/<name>: an image saved with a chat message.
void handleServeImage(Server& s, const http::Request& r, http::ResponseWriter& w);

// shell_handlers.cpp
void handleShellChat(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleShellChatStop(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleShellChatHistory(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleShellChatClear(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleShellAnalyze(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleShellAnalysisGet(Server& s, const http::Request& r, http::ResponseWriter& w);

// settings_handlers.cpp
// PUT /api/preferences {language, keyboard_layout}.
void handleUpdatePreferences(Server& s, const http::Request& r, http::ResponseWriter& w);
// PUT /api/config/profile: any JSON object, merged into the profile.
void handleSaveProfile(Server& s, const http::Request& r, http::ResponseWriter& w);
// PUT /api/config/provider {name, api_key, model, base_url, active}.
void handleSaveProvider(Server& s, const http::Request& r, http::ResponseWriter& w);
// POST /api/providers/validate {name, api_key, model, base_url}: a live check of the key.
void handleValidateProvider(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleGetTerminalThemes(Server& s, const http::Request& r, http::ResponseWriter& w);
// PUT /api/terminal/settings {font_size, font_family, theme}.
void handleSaveTerminalSettings(Server& s, const http::Request& r, http::ResponseWriter& w);
// POST /api/starship/apply-theme {theme}.
void handleApplyStarshipTheme(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleResetConfig(Server& s, const http::Request& r, http::ResponseWriter& w);
// GET /api/ssh/connections: the saved connections of the live record, passwords masked.
void handleSSHConnections(Server& s, const http::Request& r, http::ResponseWriter& w);
// POST /api/ssh/test {name, host, port, user, key_path, password}: one real login.
void handleSSHTest(Server& s, const http::Request& r, http::ResponseWriter& w);

// tool_handlers.cpp
void handleToolCall(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleToolList(Server& s, const http::Request& r, http::ResponseWriter& w);

// lsp_handlers.cpp
// /api/lsp: the scanned servers; /api/lsp/health: each one's health check.
void handleLSPList(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleLSPHealth(Server& s, const http::Request& r, http::ResponseWriter& w);
// POST /api/lsp/install {name}; /api/lsp/auto-install {project_dir}.
void handleLSPInstall(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleLSPAutoInstall(Server& s, const http::Request& r, http::ResponseWriter& w);
// POST /api/lsp/editor-config {editor, names}: the snippet for that editor.
void handleLSPEditorConfig(Server& s, const http::Request& r, http::ResponseWriter& w);
// POST /api/lsp/probe {name, project_dir}: starts the server and reads its InitializeResult.
void handleLSPProbe(Server& s, const http::Request& r, http::ResponseWriter& w);

// env_handlers.cpp
// /api/tools: the stored scan's tools; /api/scan: stores ScanSystem(); /api/editors: the
// editors found; /api/updates: the update check of the installed tools.
void handleTools(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleScan(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleEditors(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleUpdates(Server& s, const http::Request& r, http::ResponseWriter& w);
// /api/install: POST {tools} installs them and answers one result per name.
void handleInstall(Server& s, const http::Request& r, http::ResponseWriter& w);
// /api/update/run: POST {tool} updates that tool, or every tool that needs it.
void handleRunUpdate(Server& s, const http::Request& r, http::ResponseWriter& w);

// usage_handlers.cpp
void handleProvidersConsumption(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleProvidersQuota(Server& s, const http::Request& r, http::ResponseWriter& w);

// dashboard_handlers.cpp
// /api/dashboard/status: the MCP, language-server and skill overview and orvex's own cost;
// /api/recent-commands, /api/running-processes, /api/system/metrics: the host's figures.
void handleDashboardStatus(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleRecentCommands(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleRunningProcesses(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleSystemMetrics(Server& s, const http::Request& r, http::ResponseWriter& w);

// mcp_handlers.cpp
// /api/mcp: the scan, the detected editors and the statuses.
void handleMCP(Server& s, const http::Request& r, http::ResponseWriter& w);
// /api/mcp/configure: POST, optional {editor}; writes the editors' MCP configuration.
void handleMCPConfigure(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleMCPStatus(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleMCPRegistry(Server& s, const http::Request& r, http::ResponseWriter& w);
// /api/mcp/probe: POST {name}; starts the server, lists its tools over MCP, stops it.
void handleMCPProbe(Server& s, const http::Request& r, http::ResponseWriter& w);
// The servers of the assistants' own MCP client. /api/mcp/chat: each mcp_servers entry
// (secrets masked) with its status, tools and left-out tools, and the calls running;
// /api/mcp/chat/servers: POST an entry (added, or replacing the one of that name; without a
// command, the catalogue's); /api/mcp/chat/enable: POST {name, enabled};
// /api/mcp/chat/remove: POST {name}; /api/mcp/chat/restart: POST {name}, the new state.
void handleMCPChat(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleMCPChatSave(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleMCPChatEnable(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleMCPChatRemove(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleMCPChatRestart(Server& s, const http::Request& r, http::ResponseWriter& w);

// workflow_handlers.cpp
// POST /api/workflow {name, description, type}: an empty workflow.
void handleWorkflowCreate(Server& s, const http::Request& r, http::ResponseWriter& w);
// GET /api/workflow/list: {count, workflows}.
void handleWorkflowList(Server& s, const http::Request& r, http::ResponseWriter& w);
// /api/workflow/<id>: GET answers the workflow (handleWorkflowGet), DELETE removes it.
void handleWorkflowByID(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleWorkflowGet(Server& s, const http::Request& r, http::ResponseWriter& w);
// POST /api/workflow/plan {goal}: a workflow planned by the model.
void handleWorkflowPlan(Server& s, const http::Request& r, http::ResponseWriter& w);
// PUT /api/workflow/steps/<id> {steps}: replaces the steps of a workflow that is not
// running; answers the workflow.
void handleWorkflowSteps(Server& s, const http::Request& r, http::ResponseWriter& w);
// POST /api/workflow/execute/<id>[?stream=true]: runs every step from the top;
// /api/workflow/continue/<id> keeps the steps already done and runs the others.
void handleWorkflowExecute(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleWorkflowContinue(Server& s, const http::Request& r, http::ResponseWriter& w);
// POST /api/workflow/approve/<id> and /api/workflow/skip/<id> {step_id}.
void handleWorkflowApprove(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleWorkflowSkip(Server& s, const http::Request& r, http::ResponseWriter& w);
// GET /api/workflow/export/<id>: the steps without any run's state; POST
// /api/workflow/import takes that form back as a new workflow.
void handleWorkflowExport(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleWorkflowImport(Server& s, const http::Request& r, http::ResponseWriter& w);

// skill_handlers.cpp
// /api/skills: the store's skills with their deployment; the others take POST bodies.
void handleSkills(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleSkillValidate(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleSkillTest(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleSkillExport(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleSkillImport(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleSkillsDeploy(Server& s, const http::Request& r, http::ResponseWriter& w);
void handleSkillsUndeploy(Server& s, const http::Request& r, http::ResponseWriter& w);

// browsertest_handlers.cpp
// GET /api/test/snippet: a fresh token, the page's WebSocket address and the page script.
void handleBrowserTestSnippet(Server& s, const http::Request& r, http::ResponseWriter& w);
// GET /api/test/sessions: the connected pages.
void handleBrowserTestSessions(Server& s, const http::Request& r, http::ResponseWriter& w);
// GET /api/test/console/<id>: a page's console (no id: the page connected last).
void handleBrowserTestConsole(Server& s, const http::Request& r, http::ResponseWriter& w);
// GET /api/test/screenshots: the files the tool saved, newest first.
void handleBrowserTestScreenshots(Server& s, const http::Request& r, http::ResponseWriter& w);
// GET /api/test/screenshots/<name>: one of them, served as an image.
void handleServeScreenshot(Server& s, const http::Request& r, http::ResponseWriter& w);
// /api/ws/browser-test?token=…: the page's WebSocket.
void handleBrowserTestWS(Server& s, const http::Request& r, http::ResponseWriter& w);

}  // namespace orvex::api
