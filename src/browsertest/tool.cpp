// The `browser_test` tool and the screenshots it saves.
#include <algorithm>
#include <array>
#include <thread>

#include "base/base64.h"
#include "base/store.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "browsertest/browsertest.h"
#include "browsertest/browsertest_internal.h"

namespace orvex::browsertest {

namespace {

struct BrowserTestParams {
  std::string Action;
  std::string SessionID;
  std::string Selector;
  int Index = 0;
  std::string Expr;
  std::string Text;
  int WaitMs = 0;
  int Tail = 0;
  std::string Filename;
};
constexpr auto OrvexFields(const BrowserTestParams*) {
  using namespace orvex::rec;
  return std::make_tuple(
      field("action", &BrowserTestParams::Action, 0,
            ("One of: list_clickables, click, eval, console, current_url, wait, type, "
                 "summary, screenshot")),
      field("session_id", &BrowserTestParams::SessionID, kOmitEmpty,
            ("Browser session id (optional, defaults to most recent)")),
      field("selector", &BrowserTestParams::Selector, kOmitEmpty,
            ("CSS selector for click/type/screenshot actions (screenshot defaults to whole "
                 "viewport when omitted)")),
      field("index", &BrowserTestParams::Index, kOmitEmpty,
            ("Alternative to selector: index into the last list_clickables result "
                 "(0-based)")),
      field("expr", &BrowserTestParams::Expr, kOmitEmpty,
            ("JS expression to evaluate (eval action only)")),
      field("text", &BrowserTestParams::Text, kOmitEmpty,
            ("Text to type (type action only)")),
      field("wait_ms", &BrowserTestParams::WaitMs, kOmitEmpty,
            ("Milliseconds to wait (wait action only, max 5000)")),
      field("tail", &BrowserTestParams::Tail, kOmitEmpty,
            ("Console action: how many recent lines to return (default 50, max 200)")),
      field("filename", &BrowserTestParams::Filename, kOmitEmpty,
            ("Screenshot action: optional file name (no path, no extension); defaults to "
                 "a timestamp")));
}

constexpr std::string_view kDescription =
    "Drive the user's connected browser tab for end-to-end testing. Available actions: "
    "list_clickables (returns indexed clickable elements), click (by selector or index), eval "
    "(run a JS expression and return result), console (read recent console output, ideal to "
    "spot errors after a click), current_url, wait (sleep ms before next check), type (set "
    "value on an input), summary (URL+title+last console entries). Always start with "
    "list_clickables; click; then console to verify no errors.";

constexpr std::array<std::string_view, 9> kActions = {
    "list_clickables", "click", "eval", "console", "current_url",
    "wait",            "type",  "summary", "screenshot"};

agent::ToolResponse failed(std::string text) { return {std::move(text), true, {}}; }

// Structured results: indented by two, keys ascending (the map's order), not errors.
agent::ToolResponse result(const json::OJson& value) {
  return {json::Encode(value, json::kIndented), false, {}};
}

json::OJson consoleJSON(const std::vector<ConsoleEntry>& entries) {
  json::OJson out = json::OJson::array();
  for (const auto& e : entries) out.push_back(json::ToJson(e));
  return out;
}

std::vector<ConsoleEntry> lastN(std::vector<ConsoleEntry> all, std::size_t n) {
  if (all.size() > n) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(n));
  return all;
}

agent::ToolResponse run(BrowserTestStore& store, const agent::ToolContext& ctx,
                        const BrowserTestParams& p) {
  auto session = store.Pick(p.SessionID);
  if (!session) {
    return failed(
        "no active browser session — ask the user to paste the snippet from the Tests tab in "
        "their target page");
  }
  std::string action = strings::ToLower(strings::TrimSpace(p.Action));
  if (action.empty()) return failed("action is required");
  if (std::find(kActions.begin(), kActions.end(), action) == kActions.end()) {
    return failed("unknown action: " + p.Action);
  }

  if (action == "console") {
    int n = p.Tail < 1 ? 50 : std::min(p.Tail, 200);
    json::OJson out;
    out["console"] = consoleJSON(lastN(session->SnapshotConsole(), static_cast<std::size_t>(n)));
    out["session_id"] = session->ID();
    return result(out);
  }
  if (action == "summary") {
    json::OJson out;
    out["recent_console"] = consoleJSON(lastN(session->SnapshotConsole(), 20));
    out["session_id"] = session->ID();
    out["title"] = session->Title();
    out["url"] = session->URL();
    return result(out);
  }
  if (action == "wait") {
    int ms = p.WaitMs < 1 ? 200 : std::min(p.WaitMs, 5000);
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, ctx.stop, std::chrono::milliseconds(ms), [] { return false; }) ||
        ctx.stop.stop_requested()) {
      return failed("cancelled");
    }
    return {fmt::format("waited {}ms", ms), false, {}};
  }

  std::uint64_t mark = session->ConsoleMark();
  json::Json params = json::Json::object();
  if (!p.Selector.empty()) params["selector"] = p.Selector;
  // Index 0 is the default of an absent key, so it is sent only where it is the sole way
  // to name an element: a click without a selector.
  if (p.Index > 0 || (action == "click" && p.Selector.empty())) params["index"] = p.Index;
  if (!p.Expr.empty()) params["expr"] = p.Expr;
  if (!p.Text.empty()) params["text"] = p.Text;
  auto reply = session->Send(action, params, ctx.stop);
  if (!reply) return failed(reply.error().message());

  if (action == "screenshot") {
    auto path = saveScreenshot(*reply, p.Filename, store.ScreenshotDir(), Clock::now());
    if (!path) return failed("screenshot save: " + path.error().message());
    json::OJson out;
    out["action"] = "screenshot";
    out["current_url"] = session->URL();
    out["saved_to"] = *path;
    return result(out);
  }
  json::OJson out;
  out["action"] = action;
  auto delta = session->ConsoleSince(mark);
  out["console_delta"] = delta.empty() ? json::OJson(nullptr) : consoleJSON(delta);
  out["current_url"] = session->URL();
  // The page's reply keeps its own key order.
  auto parsed = json::ParseOrdered(*reply);
  out["reply"] = parsed ? std::move(*parsed) : json::OJson(*reply);
  return result(out);
}

}  // namespace

std::string sanitizeFilename(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-';
    if (keep) out += c;
  }
  return out;
}

Result<std::string> saveScreenshot(std::string_view reply, std::string_view filename,
                                   const std::string& dir, Clock::time_point now) {
  auto parsed = json::Parse(reply);
  if (!parsed || !parsed->is_object()) {
    Error cause = parsed ? Error("not an object") : parsed.error();
    return Wrap(cause, "invalid reply");
  }
  const json::Json& j = *parsed;
  auto text = [&](const char* key) -> Result<std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) return Wrap(Errorf("{} is not a string", key), "invalid reply");
    return it->get<std::string>();
  };
  bool ok = false;
  if (auto it = j.find("ok"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Wrap(Error("ok is not a boolean"), "invalid reply");
    ok = it->get<bool>();
  }
  ORVEX_TRY(std::string error, text("error"));
  ORVEX_TRY(std::string dataURL, text("data_url"));
  if (!ok) {
    if (error.empty()) return Error("snippet returned ok=false");
    return Errorf("snippet: {}", error);
  }
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  if (!strings::HasPrefix(dataURL, kPrefix)) return Error("unexpected data URL prefix");
  auto png = base64::Decode(std::string_view(dataURL).substr(kPrefix.size()));
  if (!png) return Wrap(png.error(), "base64");

  std::string name = sanitizeFilename(filename);
  if (name.empty()) name = timeutil::FormatLocal(now, "%Y%m%d-%H%M%S");
  std::string path = dir + "/" + name + ".png";
  ORVEX_CHECK(store::Save(path, *png, {.file = 0644, .dir = 0755}));
  return path;
}

Status RegisterBrowserTestTool(agent::Registry& reg, BrowserTestStore& store) {
  auto def = agent::NewTool<BrowserTestParams>(
      "browser_test", std::string(kDescription),
      [&store](const agent::ToolContext& ctx, const BrowserTestParams& p) {
        return run(store, ctx, p);
      });
  if (!def) return def.error();
  return reg.Register(std::move(*def));
}

}  // namespace orvex::browsertest
