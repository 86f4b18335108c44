// The one table of the /api/ routes: path, methods, handler, flags.
#include "api/handlers.h"
#include "api/server.h"

namespace orvex::api {

namespace {

using Handler = void (*)(Server&, const http::Request&, http::ResponseWriter&);

// The methods a route takes and the 405 text for the others; kAny leaves the method to
// the handler.
struct Methods {
  std::string_view first, second;
  std::string_view refusal;
  bool Allows(std::string_view m) const {
    return first.empty() || m == first || (!second.empty() && m == second);
  }
};
constexpr Methods kAny{};
constexpr Methods kGet{"GET", {}, "GET only"};
constexpr Methods kPost{"POST", {}, "POST only"};
constexpr Methods kDelete{"DELETE", {}, "DELETE only"};
constexpr Methods kPut{"PUT", {}, "PUT only"};
constexpr Methods kGetPost{"GET", "POST", "POST only"};
constexpr Methods kGetDelete{"GET", "DELETE", "GET only"};
constexpr Methods kDeletePost{"DELETE", "POST", "DELETE only"};

struct Route {
  std::string_view path;  // a trailing "/" takes the whole subtree
  Methods methods;
  Handler handler;
  unsigned flags = 0;
};

// Not built yet: 501 for any method.
constexpr Handler todo = &handleNotImplemented;

// kQuick marks a handler that answers from memory and never waits for the disk, a process
// or an outside service (not even behind a store's lock held while it saves): the
// transport runs it on its I/O thread. Everything else runs on a handler thread of its own.
const Route kRoutes[] = {
    // Application and host
    {"/api/info", kAny, &handleInfo, kQuick},
    {"/api/system", kAny, &handleSystem},
    {"/api/system/metrics", kAny, &handleSystemMetrics},
    {"/api/system/refusals", kGet, &handleRefusals, kQuick},
    {"/api/system/audit", kGet, &handleAudit, kQuick},
    {"/api/dashboard/status", kAny, &handleDashboardStatus},
    {"/api/recent-commands", kAny, &handleRecentCommands},
    {"/api/running-processes", kAny, &handleRunningProcesses},
    {"/api/scan", kAny, &handleScan},
    {"/api/tools", kAny, &handleTools},
    {"/api/editors", kAny, &handleEditors},
    {"/api/preferences", kPut, &handleUpdatePreferences},

    // Configuration and providers
    {"/api/config", kAny, &handleConfig, kQuick},
    {"/api/config/profile", kPut, &handleSaveProfile},
    {"/api/config/provider", kPut, &handleSaveProvider},
    {"/api/config/permissions", kAny, &handlePermissions},
    {"/api/config/permissions/check", kPost, &handlePermissionCheck},
    {"/api/config/reset", kPost, &handleResetConfig},
    {"/api/providers", kAny, &handleProviders, kQuick},
    {"/api/providers/validate", kPost, &handleValidateProvider},
    {"/api/providers/quota", kAny, &handleProvidersQuota},
    {"/api/providers/consumption", kGet, &handleProvidersConsumption},

    // Terminal
    {"/api/terminal", kPost, &handleTerminal},
    {"/api/ws/terminal", kAny, &handleTerminalWS, kRaw},
    {"/api/terminal/sessions", kGetPost, &handleTerminalSessions},
    {"/api/terminal/sessions/", kDelete, &handleTerminalSessionsDelete},
    {"/api/terminal/themes", kAny, &handleGetTerminalThemes, kQuick},
    {"/api/terminal/settings", kPut, &handleSaveTerminalSettings},
    {"/api/starship/apply-theme", kPost, &handleApplyStarshipTheme},
    {"/api/ssh/connections", kGet, &handleSSHConnections},
    {"/api/ssh/test", kPost, &handleSSHTest},

    // Main chat
    {"/api/chat", kPost, &handleChat},
    {"/api/chat/stop", kPost, &handleChatStop},
    {"/api/chat/approve/", kPost, &handleChatApprove},
    {"/api/chat/history", kGet, &handleChatHistory},
    {"/api/chat/find", kGet, &handleChatFind},
    {"/api/chat/clear", kPost, &handleChatClear},
    {"/api/chat/summarize", kPost, &handleChatSummarize},
    {"/api/images/", kGet, &handleServeImage, kRaw},
    {"/api/conversations", kGet, &handleListConversations},
    {"/api/conversations/search", kGet, &handleSearchConversations},
    {"/api/conversations/export", kGet, &handleExportConversation},
    // DELETE <id> or the current one; POST new, POST open/<id>.
    {"/api/conversations/", kDeletePost, &handleConversationItem},
    {"/api/ai/task", kPost, &handleAITask},

    // Chat tools called directly
    {"/api/tool/call", kPost, &handleToolCall},
    {"/api/tools/list", kGet, &handleToolList, kQuick},

    // Shell assistant and system analysis
    {"/api/shell/chat", kPost, &handleShellChat},
    {"/api/shell/chat/stop", kPost, &handleShellChatStop},
    {"/api/shell/chat/history", kGet, &handleShellChatHistory},
    {"/api/shell/chat/clear", kPost, &handleShellChatClear},
    {"/api/shell/analyze", kPost, &handleShellAnalyze},
    {"/api/shell/analysis", kGet, &handleShellAnalysisGet},

    // Workflows
    {"/api/workflow", kPost, &handleWorkflowCreate},
    {"/api/workflow/list", kGet, &handleWorkflowList},
    {"/api/workflow/", kGetDelete, &handleWorkflowByID},
    {"/api/workflow/plan", kPost, &handleWorkflowPlan},
    {"/api/workflow/steps/", kPut, &handleWorkflowSteps},
    {"/api/workflow/execute/", kPost, &handleWorkflowExecute},
    {"/api/workflow/continue/", kPost, &handleWorkflowContinue},
    {"/api/workflow/approve/", kPost, &handleWorkflowApprove},
    {"/api/workflow/skip/", kPost, &handleWorkflowSkip},
    {"/api/workflow/export/", kGet, &handleWorkflowExport},
    {"/api/workflow/import", kPost, &handleWorkflowImport},

    // Skills
    {"/api/skills", kAny, &handleSkills},
    {"/api/skills/deploy", kPost, &handleSkillsDeploy},
    {"/api/skills/undeploy", kPost, &handleSkillsUndeploy},
    {"/api/skills/validate", kPost, &handleSkillValidate},
    {"/api/skills/test", kPost, &handleSkillTest},
    {"/api/skills/export", kPost, &handleSkillExport},
    {"/api/skills/import", kPost, &handleSkillImport},

    // MCP servers
    {"/api/mcp", kAny, &handleMCP},
    {"/api/mcp/configure", kPost, &handleMCPConfigure},
    {"/api/mcp/status", kAny, &handleMCPStatus},
    {"/api/mcp/registry", kAny, &handleMCPRegistry},
    {"/api/mcp/probe", kPost, &handleMCPProbe},
    {"/api/mcp/chat", kGet, &handleMCPChat},
    {"/api/mcp/chat/servers", kPost, &handleMCPChatSave},
    {"/api/mcp/chat/enable", kPost, &handleMCPChatEnable},
    {"/api/mcp/chat/remove", kPost, &handleMCPChatRemove},
    {"/api/mcp/chat/restart", kPost, &handleMCPChatRestart},

    // Language servers
    {"/api/lsp", kAny, &handleLSPList},
    {"/api/lsp/install", kPost, &handleLSPInstall},
    {"/api/lsp/health", kAny, &handleLSPHealth},
    {"/api/lsp/auto-install", kPost, &handleLSPAutoInstall},
    {"/api/lsp/editor-config", kPost, &handleLSPEditorConfig},
    {"/api/lsp/probe", kPost, &handleLSPProbe},

    // Installs and updates
    {"/api/install", kPost, &handleInstall},
    {"/api/updates", kAny, &handleUpdates},
    {"/api/update/run", kPost, &handleRunUpdate},

    // Browser tests
    {"/api/test/snippet", kGet, &handleBrowserTestSnippet, kQuick},
    {"/api/test/sessions", kGet, &handleBrowserTestSessions, kQuick},
    {"/api/test/console/", kGet, &handleBrowserTestConsole, kQuick},
    {"/api/test/screenshots", kGet, &handleBrowserTestScreenshots},
    {"/api/test/screenshots/", kGet, &handleServeScreenshot, kRaw},
    // kRaw: the page under test is on another origin and brings its own token, so the
    // origin rule of the other routes must not apply.
    {"/api/ws/browser-test", kAny, &handleBrowserTestWS, kRaw},
};

}  // namespace

void Server::registerRoutes() {
  for (const Route& route : kRoutes) {
    mux_.Handle(std::string(route.path),
                [this, route](const http::Request& r, http::ResponseWriter& w) {
                  if (!route.methods.Allows(r.method())) {
                    return writeError(w, route.methods.refusal, 405);
                  }
                  route.handler(*this, r, w);
                });
    routeFlags_.emplace(route.path, route.flags);
  }
}

}  // namespace orvex::api
