/*
 * Runs one MCP server as a child process and offers its tools to the rest of the program. A call
 * goes through ensureStarted, which launches the server, shakes hands and lists its tools if no
 * live session exists, then takes one of a limited number of slots and sends the request. The
 * state is guarded by mu_, which is released for requests, waits and kills; startMu_ is taken
 * before it and lets one start run at a time. Crashes are counted to delay, and finally refuse,
 * new starts. A periodic tick drops dead or idle sessions and relists changed tools.
 */
#include "mcp/client.h"

#include <fmt/format.h>

#include <set>
#include <thread>

#include "agent/text.h"
#include "base/child.h"
#include "base/process.h"
#include "base/strings.h"
#include "mcp/mcp_internal.h"
#include "mcp/probe.h"

namespace orvex::mcp {
namespace {

using jsonrpc::Errc;
using Clock = std::chrono::steady_clock;

// How long an ended server gets to be reaped, so that its exit status can be told.
constexpr auto kExitWait = std::chrono::milliseconds(500);
// Waits before the starts that follow a crash: the first, the second... (then the server
// is marked failed).
constexpr std::chrono::milliseconds kBackoff[] = {std::chrono::milliseconds(250),
                                                  std::chrono::milliseconds(1000)};

bool allowedNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Reads a member of a server's answer without trusting its shape: a value that is no object, a
// missing key and a member that is no string all give an empty string, so callers need one test
// only.
std::string stringMember(const json::Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A scalar has depth 0, an empty object 1, and {"a":[1]} has 2: one for the array, one for the
// object around it. The limit stops the recursion, so the result is at most limit + 1 however deep
// the value goes.
int depthOf(const json::Json& j, int limit) {
  if (limit < 0) return 0;
  int deepest = 0;
  if (j.is_object() || j.is_array()) {
    for (const auto& v : j) deepest = std::max(deepest, depthOf(v, limit - 1));
    return deepest + 1;
  }
  return 0;
}

// Errors after which the message stream cannot be used again. Time-outs, cancellations and errors
// sent by the server are absent because the session survives them.
bool sessionDead(const Error& err) {
  return Is(err, Errc::kClosed) || Is(err, Errc::kInputClosed) || Is(err, Errc::kBadMessage) ||
         Is(err, Errc::kTooLarge);
}

}  // namespace

ServerSpec SpecOf(const config::MCPServerEntry& e) {
  ServerSpec s;
  s.Name = e.Name;
  s.Command = e.Command;
  s.Args = e.Args;
  s.Env = e.Env;
  // Written after the plain variables, so a secret replaces a plain value of the same name.
  for (const auto& [k, v] : e.SecretEnv) s.Env[k] = v;
  // Zero or a negative number means not set and leaves the default of ServerSpec; the same holds
  // for the call time-out.
  if (e.IdleMinutes > 0) s.Idle = std::chrono::minutes(e.IdleMinutes);
  if (e.CallTimeoutSeconds > 0) s.CallTimeout = std::chrono::seconds(e.CallTimeoutSeconds);
  s.StartAtLaunch = e.StartAtLaunch;
  return s;
}

std::string fitToolName(std::string_view server, std::string_view tool) {
  std::string full = std::string(kToolPrefix);
  full.append(server).append("__").append(tool);
  std::string name = full;
  for (char& c : name) {
    if (!allowedNameByte(static_cast<unsigned char>(c))) c = '_';
  }
  if (name.size() <= kMaxToolName) return name;
  // FNV-1a: the same name on every run, so that what was remembered about it still holds.
  uint32_t h = 2166136261u;
  // Hashes the text before replacement and cutting, so long names that differ only in replaced or
  // cut bytes normally still get different suffixes.
  for (unsigned char c : full) h = (h ^ c) * 16777619u;
  std::string suffix = fmt::format("_{:08x}", h);
  // The suffix is 9 bytes, an underscore and 8 hex digits, so the result is exactly kMaxToolName
  // long.
  name.resize(kMaxToolName - suffix.size());
  return name + suffix;
}

// Returns the reason for leaving a tool out, or an empty string when the schema can be used. A
// schema without a type is accepted; one with a type other than "object" is not.
std::string schemaRefusal(const json::Json& schema) {
  if (!schema.is_object()) return "input schema is not a JSON object";
  if (auto t = schema.find("type"); t != schema.end() && *t != "object") {
    return "input schema type is not \"object\"";
  }
  // The walk may go one level past the maximum, which is enough to tell too deep from just deep
  // enough without visiting the rest.
  if (depthOf(schema, kMaxSchemaDepth + 1) > kMaxSchemaDepth) {
    return fmt::format("input schema nested deeper than {} levels", kMaxSchemaDepth);
  }
  size_t size = json::Encode(schema, json::kCompact).size();
  if (size > kMaxToolSchema) {
    return fmt::format("input schema of {} bytes (limit {})", size, kMaxToolSchema);
  }
  return {};
}

std::string boundText(std::string_view text, size_t n) {
  if (text.size() > n) {
    // Steps back over UTF-8 continuation bytes so that no character is split. With the bytes 61 C3
    // A9 and n = 2, the byte at 2 is a continuation, so the cut moves to 1 and only the first
    // letter is kept.
    size_t cut = n;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  return strings::ToValidUTF8(text);
}

CallResult convertResult(const json::Json& result, const ImageSaver& save) {
  CallResult out;
  if (auto e = result.find("isError"); e != result.end() && e->is_boolean()) {
    out.IsError = e->get<bool>();
  }
  std::vector<std::string> parts;
  auto content = result.find("content");
  if (content != result.end() && content->is_array()) {
    for (const auto& item : *content) {
      std::string type = stringMember(item, "type");
      if (type == "text") {
        parts.push_back(stringMember(item, "text"));
      } else if (type == "image") {
        std::string mime = stringMember(item, "mimeType");
        // Without a saver, or when saving fails, the image becomes a line of text that gives the
        // reason, so one bad image does not lose the rest of the result.
        Result<std::string> name = save ? save(mime, stringMember(item, "data"))
                                        : Result<std::string>(Error("no image store"));
        if (name) {
          out.Images.push_back(*name);
          parts.push_back(fmt::format("[image {}: {}]", mime, *name));
        } else {
          parts.push_back(fmt::format("[image {} not kept: {}]", mime, name.error().message()));
        }
      } else if (type == "resource_link") {
        std::string line = "[resource] " + stringMember(item, "uri");
        if (auto n = stringMember(item, "name"); !n.empty()) line += " (" + n + ")";
        if (auto d = stringMember(item, "description"); !d.empty()) line += ": " + d;
        parts.push_back(std::move(line));
      } else if (type == "resource") {
        auto res = item.find("resource");
        // Falls back to the item itself when the nested object is missing, so that its members can
        // still be tried.
        const json::Json& r = res != item.end() ? *res : item;
        if (r.contains("text")) {
          parts.push_back(stringMember(r, "text"));
        } else {
          parts.push_back(fmt::format("[resource] {} ({})", stringMember(r, "uri"),
                                      stringMember(r, "mimeType")));
        }
      } else {
        parts.push_back(fmt::format("[{} content not shown]", type.empty() ? "unknown" : type));
      }
    }
  }
  // Structured content is used only when the content list gave nothing, so a server that sends the
  // same data in both forms is not shown twice.
  if (parts.empty()) {
    if (auto sc = result.find("structuredContent"); sc != result.end()) {
      parts.push_back(json::Encode(*sc, json::kCompact));
    }
  }
  std::string text = strings::Join(parts, "\n");
  // The limit applies to the joined text, not to each part.
  out.Text = agent::cutText(strings::ToValidUTF8(text), kMaxResultText, agent::kTruncatedMarker);
  return out;
}

// ---- serverClient ----

serverClient::serverClient(ServerSpec spec, std::function<void()> onChange)
    : onChange_(std::move(onChange)), spec_(std::move(spec)) {}

serverClient::~serverClient() { stop(); }

ServerSpec serverClient::spec() const {
  std::lock_guard lock(mu_);
  return spec_;
}

// An equal spec leaves the running server alone. A different one ends it and also lifts the
// "failed" status, but the recorded crashes stay, so the back-off can still delay the next start.
void serverClient::setSpec(ServerSpec spec) {
  std::shared_ptr<jsonrpc::Session> old;
  {
    std::lock_guard lock(mu_);
    if (spec == spec_) return;
    spec_ = std::move(spec);
    old = detachLocked();
    status_ = "stopped";
    listed_ = false;  // another command may list other tools
  }
  if (old) old->Process().Kill();
}

// The caller holds mu_. The last stderr output is saved for snapshot(), and all waiters in
// callTool are woken because their session is gone. The session is handed back, not killed, so the
// caller can let go of it after unlocking.
std::shared_ptr<jsonrpc::Session> serverClient::detachLocked() {
  auto s = std::move(session_);
  session_.reset();
  if (s) stderr_ = s->Process().StderrTail();
  slots_.notify_all();
  return s;
}

void serverClient::stop() {
  std::shared_ptr<jsonrpc::Session> old;
  {
    std::lock_guard lock(mu_);
    old = detachLocked();
    // A failed server stays failed, so that stopping it does not open the way to another automatic
    // start; restart() does that.
    if (status_ != "failed") status_ = "stopped";
  }
  // Calls in flight hold the session too: killing the group ends their waits; the last
  // holder reaps the child.
  if (old) old->Process().Kill();
}

// Starts nothing itself: it clears the crash history so that the next ensureStarted is neither
// refused nor delayed. The status must be reset before stop(), which would keep "failed", and the
// lock released first, since stop() takes it again.
void serverClient::restart() {
  {
    std::lock_guard lock(mu_);
    failures_.clear();
    error_.reset();
    status_ = "stopped";
  }
  stop();
}

pid_t serverClient::pid() const {
  std::lock_guard lock(mu_);
  return session_ ? session_->Process().Pid() : -1;
}

serverClient::view serverClient::snapshot() const {
  std::lock_guard lock(mu_);
  view v;
  v.status = status_;
  if (error_) v.error = error_->message();
  v.stderrTail = session_ ? session_->Process().StderrTail() : stderr_;
  v.tools = tools_;
  v.leftOut = leftOut_;
  v.running = inFlight_;
  v.starts = starts_;
  v.listed = listed_;
  v.generation = generation_;
  return v;
}

// The caller holds mu_. Failures older than the window are dropped first and the new one is added
// before counting, so this crash counts towards the limit, while crashes spread thinly over time
// never reach it.
void serverClient::noteFailureLocked(const Error& err) {
  const auto now = Clock::now();
  while (!failures_.empty() && now - failures_.front() > kFailureWindow) failures_.pop_front();
  failures_.push_back(now);
  error_ = err;
  status_ = failures_.size() >= static_cast<size_t>(kMaxFailures) ? "failed" : "stopped";
}

std::shared_ptr<jsonrpc::Session> serverClient::crashedLocked(
    const std::shared_ptr<jsonrpc::Session>& s, const Error& err) {
  // Several calls in flight can report the same crash. Only the first finds its session still
  // current, so one crash is counted once and a newer session is not killed by a late report.
  if (session_ != s) return nullptr;  // already seen, or a newer session runs
  auto old = detachLocked();
  noteFailureLocked(err);
  old->Process().Kill();
  return old;
}

// Turns a session error into a message that a user can act on. It can block for up to kExitWait to
// learn the exit status, so it is called without mu_.
Error serverClient::describe(jsonrpc::Session& s, const Error& err, std::string_view what,
                             std::chrono::milliseconds limit) const {
  process::Child& child = s.Process();
  auto note = [&] {
    std::string t = strings::TrimSpace(child.StderrTail());
    return t.empty() ? std::string() : "; stderr: " + jsonrpc::Excerpt(t, 400);
  };
  if (Is(err, Errc::kTimedOut)) {
    return Error(ErrorKind::kUnavailable,
                 fmt::format("no answer {} within {} ms{}", what, limit.count(), note()));
  }
  if (Is(err, Errc::kCancelled)) return Error("cancelled");
  if (Is(err, Errc::kClosed) || Is(err, Errc::kInputClosed)) {
    child.WaitExited(Clock::now() + kExitWait);
    std::string how = child.ExitText().value_or("it closed its output");
    return Error(ErrorKind::kUnavailable,
                 fmt::format("server ended before answering {} ({}){}", what, how, note()));
  }
  return Wrap(err, fmt::format("{}{}", what, note()));
}

Result<std::shared_ptr<jsonrpc::Session>> serverClient::launch(const ServerSpec& spec,
                                                               std::stop_token stop) {
  if (std::string refusal = CommandRefusal(spec.Command); !refusal.empty()) {
    return Error(ErrorKind::kInvalid, refusal);
  }
  ORVEX_TRY(std::string path, process::LookPath(spec.Command));
  // The server sees the command as configured in argv[0], while the file that is started is the
  // one found by the lookup.
  process::ChildOptions co{.argv = {spec.Command}, .path = path};
  co.argv.insert(co.argv.end(), spec.Args.begin(), spec.Args.end());
  for (const auto& [k, v] : ResolveEnv(spec.Env)) co.env.push_back(k + "=" + v);
  jsonrpc::SessionOptions so{.framer = std::make_unique<jsonrpc::LineFramer>(kMaxServerMessage)};
  // Only marks the list as stale; the new listing is made later by refresh(), from tick().
  // onChange_ runs after the lock is released, so it may call back into this object.
  so.onNotification = [this](const std::string& method, const json::Json&) {
    if (method != "notifications/tools/list_changed") return;
    {
      std::lock_guard lock(mu_);
      stale_ = true;
    }
    if (onChange_) onChange_();
  };
  ORVEX_TRY(std::unique_ptr<jsonrpc::Session> session,
            jsonrpc::Session::Launch(std::move(co), std::move(so)));
  std::shared_ptr<jsonrpc::Session> s = std::move(session);

  // One deadline covers the handshake and every page of tools: with a limit of 30 s and an
  // initialize that takes 10 s, the listing has 20 s left.
  const auto deadline = Clock::now() + spec.InitTimeout;
  json::Json init = {{"protocolVersion", kProtocolVersion},
                     {"capabilities", json::Json::object()},
                     {"clientInfo", {{"name", "orvex"}, {"version", "1"}}}};
  auto info = s->Call("initialize", std::move(init), {.deadline = deadline, .stop = stop});
  if (!info) return describe(*s, info.error(), "to initialize", spec.InitTimeout);
  // The protocol wants this notice after the answer to initialize and before ordinary requests
  // such as tools/list.
  if (auto st = s->Notify("notifications/initialized"); !st) {
    return describe(*s, st.error(), "to initialized", spec.InitTimeout);
  }
  // Filled locally and published under the lock only once the whole listing has succeeded, so a
  // snapshot never shows half a list.
  std::vector<listedTool> tools;
  std::vector<LeftOutTool> leftOut;
  ORVEX_CHECK(listTools(*s, deadline, stop, tools, leftOut));
  std::lock_guard lock(mu_);
  tools_ = std::move(tools);
  leftOut_ = std::move(leftOut);
  listed_ = true;
  stale_ = false;
  ++generation_;
  return s;
}

// Follows the cursors until a page has none. A tool that cannot be used is put in leftOut with its
// reason and the listing goes on; a malformed answer or endless paging fails it as a whole. Must
// be called without mu_, because spec() takes it.
Status serverClient::listTools(jsonrpc::Session& s, Clock::time_point deadline,
                               std::stop_token stop, std::vector<listedTool>& tools,
                               std::vector<LeftOutTool>& leftOut) {
  std::set<std::string> cursors, names;
  std::string cursor;
  for (size_t page = 0;; ++page) {
    if (page == kMaxToolPages) return Errorf("tools/list: more than {} pages", kMaxToolPages);
    json::Json params = json::Json::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    auto list = s.Call("tools/list", std::move(params), {.deadline = deadline, .stop = stop});
    if (!list) {
      return describe(s, list.error(), "to tools/list",
                      std::chrono::duration_cast<std::chrono::milliseconds>(spec().InitTimeout));
    }
    auto arr = list->find("tools");
    if (!list->is_object() || arr == list->end() || !arr->is_array()) {
      return Error("tools/list: answer without a tools list");
    }
    for (const auto& t : *arr) {
      std::string name = stringMember(t, "name");
      if (name.empty()) {
        leftOut.push_back({"", "tool without a name"});
        continue;
      }
      // The name is noted before its schema is checked, and across all pages, so the first entry
      // decides: a second one is left out even if the first was refused.
      if (!names.insert(name).second) {
        leftOut.push_back({name, "listed twice"});
        continue;
      }
      auto schema = t.find("inputSchema");
      std::string refusal = schema == t.end() ? std::string("no input schema")
                                              : schemaRefusal(*schema);
      if (!refusal.empty()) {
        leftOut.push_back({name, refusal});
        continue;
      }
      if (tools.size() == kMaxServerTools) {
        leftOut.push_back({name, fmt::format("more than {} tools", kMaxServerTools)});
        continue;
      }
      tools.push_back({name, boundText(stringMember(t, "description"), kMaxToolDescription),
                       json::Encode(*schema, json::kCompact)});
    }
    cursor = stringMember(*list, "nextCursor");
    if (cursor.empty()) return Ok();
    // A cursor seen before would lead through the same pages again, so this ends a loop sooner
    // than the page limit does.
    if (!cursors.insert(cursor).second) {
      return Error("tools/list: the server repeated the cursor " + jsonrpc::Excerpt(cursor));
    }
  }
}

// Returns at once when a live session exists. Callers that arrive during a start wait on startMu_
// and then find its session, instead of launching a second server.
Status serverClient::ensureStarted(std::stop_token stop) {
  std::lock_guard starting(startMu_);
  ServerSpec spec;
  Clock::time_point notBefore{};
  std::shared_ptr<jsonrpc::Session> crashed;  // dropped without mu_: its reader takes mu_
  {
    std::unique_lock lock(mu_);
    if (session_ && !session_->Failure()) return Ok();
    // A session that died unnoticed is counted as a crash here, before the status is tested, so
    // this very crash may be the one that makes the server failed.
    if (session_) crashed = crashedLocked(session_, *session_->Failure());
    if (status_ == "failed") {
      return Error(ErrorKind::kUnavailable,
                   fmt::format("MCP server {} failed {} times within {} minutes ({}); restart "
                               "it in Config > MCP",
                               Quote(spec_.Name), kMaxFailures, kFailureWindow.count(),
                               error_ ? error_->message() : "no reason known"));
    }
    // Back-off after recent crashes.
    const auto now = Clock::now();
    size_t recent = 0;
    for (auto t : failures_) recent += now - t <= kFailureWindow ? 1 : 0;
    if (recent > 0) {
      // One recent failure means 250 ms after it, two mean 1000 ms, and more stay at 1000 ms
      // because the index is capped at the last entry. With no recent failure notBefore stays at
      // the clock's epoch and there is no wait.
      notBefore = failures_.back() + kBackoff[std::min(recent, std::size(kBackoff)) - 1];
    }
    spec = spec_;
    status_ = "starting";
  }
  if (Clock::now() < notBefore) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    // The predicate is always false, so only the time or a stop request ends this wait. The mutex
    // is local: mu_ stays free for snapshots and stops in the meantime.
    cv.wait_until(l, stop, notBefore, [] { return false; });
    if (stop.stop_requested()) {
      std::lock_guard lock(mu_);
      status_ = "stopped";
      return Error("cancelled");
    }
  }
  auto s = launch(spec, stop);
  std::lock_guard lock(mu_);
  // Failed and cancelled launches count as well. launched_ keeps tick() from repeating the start
  // at launch.
  ++starts_;
  launched_ = true;
  if (!s) {
    Error err = Wrap(s.error(), fmt::format("starting MCP server {}", Quote(spec.Name)));
    // A start that the user stopped is no fault of the server and must not bring it closer to
    // "failed".
    if (stop.stop_requested()) {
      status_ = "stopped";
    } else {
      noteFailureLocked(err);
    }
    return err;
  }
  if (spec != spec_) {  // changed while starting: the next use starts the new command
    (*s)->Process().Kill();
    status_ = "stopped";
    return Error(ErrorKind::kConflict, "the server's settings changed while it started");
  }
  session_ = std::move(*s);
  status_ = "running";
  error_.reset();
  lastUse_ = Clock::now();
  return Ok();
}

Result<json::Json> serverClient::callTool(std::string_view tool, json::Json args,
                                          std::stop_token stop) {
  ORVEX_CHECK(ensureStarted(stop));
  std::shared_ptr<jsonrpc::Session> s;
  std::chrono::milliseconds limit;
  {
    std::unique_lock lock(mu_);
    // Also wakes when the session goes away, or callers would wait for slots of a server that no
    // longer runs.
    slots_.wait(lock, stop, [&] { return inFlight_ < static_cast<int64_t>(kMaxInFlight) || !session_; });
    if (stop.stop_requested()) return Error("cancelled");
    if (!session_) return Error(ErrorKind::kUnavailable, "the server was stopped");
    // This reference keeps the session alive through the call even if stop() or setSpec() detaches
    // it meanwhile.
    s = session_;
    ++inFlight_;
    lastUse_ = Clock::now();
    limit = spec_.CallTimeout;
  }
  int64_t id = 0;
  json::Json params = {{"name", std::string(tool)}, {"arguments", std::move(args)}};
  // The time limit starts here, so waiting for a slot does not use it up. The request id is kept
  // for the cancellation notice below.
  auto r = s->Call("tools/call", std::move(params),
                   {.deadline = Clock::now() + limit, .stop = stop, .id = &id});
  {
    std::lock_guard lock(mu_);
    --inFlight_;
    lastUse_ = Clock::now();
    slots_.notify_one();
  }
  if (r) return r;
  const Error& err = r.error();
  // The session is kept, since a slow tool does not mean a broken server; the server is told that
  // nobody waits for this answer any more.
  if (Is(err, Errc::kTimedOut) || Is(err, Errc::kCancelled)) {
    const char* reason = Is(err, Errc::kTimedOut) ? "timed out" : "the turn was stopped";
    (void)s->Notify("notifications/cancelled", {{"requestId", id}, {"reason", reason}});
    return describe(*s, err, "to tools/call", limit);
  }
  // The server did answer, with an error of its own, so its message is passed on without stderr
  // and no crash is counted.
  if (Is(err, Errc::kRemote)) return Error(err.message());
  Error told = describe(*s, err, "to tools/call", limit);
  if (sessionDead(err) || s->Failure()) {
    std::lock_guard lock(mu_);
    (void)crashedLocked(s, told);  // s, held here, is dropped after the lock
  }
  return told;
}

void serverClient::refresh() {
  std::shared_ptr<jsonrpc::Session> s;
  ServerSpec spec;
  {
    std::lock_guard lock(mu_);
    if (!stale_ || !session_) return;
    // Cleared before the listing, so that a change announced while it runs marks the list stale
    // again.
    stale_ = false;
    s = session_;
    spec = spec_;
  }
  std::vector<listedTool> tools;
  std::vector<LeftOutTool> leftOut;
  Status st = listTools(*s, Clock::now() + spec.InitTimeout, {}, tools, leftOut);
  {
    std::lock_guard lock(mu_);
    // The session was replaced or stopped during the listing, so these tools may not belong to the
    // current server and are dropped.
    if (session_ != s) return;
    if (!st) {
      // The previous tools stay in use, and the listing is not tried again until the server
      // announces another change.
      error_ = st.error();
      return;
    }
    tools_ = std::move(tools);
    leftOut_ = std::move(leftOut);
    ++generation_;
  }
  if (onChange_) onChange_();
}

// Can block, since both a new listing and a start wait for the server to answer.
void serverClient::tick(Clock::time_point now) {
  bool start = false;
  std::shared_ptr<jsonrpc::Session> idle;  // dropped without mu_: its reader takes mu_
  {
    std::lock_guard lock(mu_);
    // With calls in flight the session is left alone: it is not idle, and if it has died those
    // calls report the crash themselves.
    if (session_ && inFlight_ == 0) {
      if (auto f = session_->Failure()) {
        idle = crashedLocked(session_, *f);
      } else if (now - lastUse_ > spec_.Idle) {
        idle = detachLocked();
        status_ = "stopped";
      }
    }
    // True at most until the first launch attempt, so a server that was stopped for idleness or
    // crashed is next started by a call, not by a tick.
    start = spec_.StartAtLaunch && !launched_ && status_ == "stopped";
  }
  if (idle) idle->Process().Kill();
  idle.reset();
  refresh();
  // The result can be dropped because ensureStarted records a failed start in the state that
  // snapshot() shows.
  if (start) (void)ensureStarted();
}

}  // namespace orvex::mcp
