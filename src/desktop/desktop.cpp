#include "desktop/desktop.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <thread>

#include "agent/tools.h"
#include "api/server.h"
#include "assets/console_assets.h"
#include "base/process.h"
#include "base/store.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "desktop/access.h"
#include "http/http.h"
#include "http/static.h"
#include "installer/installer.h"
#include "platform/peer.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "skills/skills.h"
#include "version/version.h"

namespace orvex::desktop {

namespace {

// The transport's and the gate's refusals in the API's JSON error body.
void writeAPIError(http::ResponseWriter& w, std::string_view message, int status) {
  api::writeError(w, message, status);
}

// The console's pages: its own scripts, styles (inline style attributes included, which
// renderers set), images and connections (the terminal's WebSocket too), and no framing.
constexpr const char* kConsolePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

Result<http::EmbeddedFS> consoleFiles() {
  const auto& files = assets::ConsoleFiles();
  if (assets::FindConsoleFile("index.html") == nullptr) {
    return Error("open dist: file does not exist");
  }
  std::vector<http::EmbeddedFile> list;
  list.reserve(files.size());
  for (const auto& f : files) list.push_back({f.path, f.data, f.gzip, f.etag});
  return http::EmbeddedFS(list);
}

// This launch's token, in the token file for the user's scripts, and the gate that asks for
// it.
Result<AccessGate> startAccess(int port) {
  auto token = NewAccessToken();
  if (!token) return token.error();
  std::string file;
  auto dir = config::ConfigDir();
  auto written = dir ? WriteAccessToken(*dir, *token) : Result<std::string>(dir.error());
  if (written) {
    file = *written;
  } else {
    log::Printf("Access token file: {}", written.error().message());
  }
  return AccessGate(std::move(*token), port, std::move(file), writeAPIError);
}

// The shell prompt: a missing starship is installed as the console's installs are, on a
// thread of its own (a download: the server does not wait for it to listen); then, or at once
// when starship is there, the files of the prompt theme are written.
void startStarship(std::string theme) {
  auto install = [] {
    return installer::Installer(nullptr, platform::Detect()).InstallTool("starship").Success;
  };
  if (process::LookPath("starship")) {
    (void)settings::InitStarship(theme, install);
    return;
  }
  std::thread([theme = std::move(theme), install] {
    (void)settings::InitStarship(theme, install);
  }).detach();
}

// What writes cut short by the end of an earlier run left behind, once it is old enough not
// to be a write under way: the temporary files of atomic writes wherever orvex makes them,
// then the skill folders left staged or empty. In the background: the server does not wait.
void startSweep() {
  std::thread([] {
    (void)store::SweepPlaces(config::kStaleTempAge);
    (void)skills::RepairFolders(config::kStaleTempAge);
  }).detach();
}

}  // namespace

std::vector<option> parseFlags(const std::vector<std::string>& args) {
  std::vector<option> opts;
  for (const auto& a : args) {
    if (a == "--no-open") {
      opts.push_back([](options& o) { o.noOpen = true; });
    } else if (a.rfind("--port=", 0) == 0) {
      std::string_view v(a);
      v.remove_prefix(7);
      int64_t port = 0;
      const char* begin = v.data();
      const char* end = v.data() + v.size();
      if (!v.empty() && *begin == '+') ++begin;
      auto [ptr, ec] = std::from_chars(begin, end, port);
      if (v.empty() || ec != std::errc() || ptr != end) continue;
      opts.push_back([port](options& o) { o.port = port; });
    }
  }
  return opts;
}

void openBrowser(const std::string& url) {
  if (process::LookPath("xdg-open")) {
    (void)process::StartDetached({"xdg-open", url});
  } else if (process::LookPath("open")) {
    (void)process::StartDetached({"open", url});
  } else if (process::LookPath("cmd")) {
    (void)process::StartDetached({"cmd", "/c", "start", url});
  } else {
    std::printf("Open manually: %s\n", url.c_str());
    std::fflush(stdout);
  }
}

Status Run(const config::OrvexConfig& cfg, const std::vector<std::string>& args) {
  options o;
  for (const auto& apply : parseFlags(args)) apply(o);

  // Block the stop signals before any thread starts so that every thread inherits the mask
  // and only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A client that goes away mid-write must not kill the process.
  signal(SIGPIPE, SIG_IGN);
  // Each connection holds a descriptor: make room for the server's connection cap and the
  // files beside them (the usual soft limit of 1024 is less than that). Programs started
  // from here inherit the limit, so it stays modest.
  if (rlimit nofile{}; getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    rlim_t want = std::min<rlim_t>(nofile.rlim_max, 4096);
    if (nofile.rlim_cur < want) {
      nofile.rlim_cur = want;
      (void)setrlimit(RLIMIT_NOFILE, &nofile);
    }
  }

  log::Printf("{} Desktop v{}", version::kName, version::kVersion);

  startSweep();
  std::unique_ptr<api::Server> server = api::Server::NewServer(cfg);
  startStarship(server->ConfigSnapshot().Terminal.PromptTheme);

  auto dist = consoleFiles();
  if (!dist) return Wrap(dist.error(), "frontend assets");
  auto spa = std::make_shared<http::EmbeddedFS>(std::move(*dist));

  http::Router router;
  api::Server* apiServer = server.get();
  router.Handle("/api/", [apiServer](const http::Request& r, http::ResponseWriter& w) {
    apiServer->ServeHTTP(r, w);
  });
  router.Handle("/", [spa, apiServer](const http::Request& r, http::ResponseWriter& w) {
    if (!apiServer->CheckOrigin(r)) return writeAPIError(w, "origin not allowed", 403);
    // No other site may frame the console; its scripts and styles come from its own files.
    w.SetHeader("Content-Security-Policy", kConsolePolicy);
    w.SetHeader("X-Frame-Options", "DENY");
    spa->ServeSinglePage(r, w);
  });

  std::string addr = fmt::format("127.0.0.1:{}", o.port);
  // The transport's own errors (a handler that threw, a foreign Host) answer in the API's JSON.
  http::ServerOptions serverOptions;
  serverOptions.error_writer = writeAPIError;
  // Answers from memory run on the I/O threads: the console's embedded files and the routes
  // the API marks quick. The rest runs on handler threads.
  serverOptions.quick = [apiServer](const http::Request& r) {
    return !strings::HasPrefix(r.path(), "/api/") || apiServer->IsQuick(r);
  };
  // The gate decides on each request's head, before any body is read; it is made once the
  // port is known, before serving. Refusals go to the access log.
  std::optional<AccessGate> gate;
  auto configDir = config::ConfigDir();
  auto accessLog =
      NewAccessLog(configDir ? *configDir : std::string(),
                   [&gate](const http::Request& r) { return gate && gate->ShowsToken(r); });
  apiServer->SetAccessLog(accessLog);
  serverOptions.peer_check = SameUserPeer;
  serverOptions.admit = [&gate](const http::Request& r, http::ResponseWriter& w) {
    w.SetHeader("X-Content-Type-Options", "nosniff");
    return gate->Admit(r, w);
  };
  serverOptions.refused = [accessLog](const http::Request& r, int status, std::string_view why) {
    accessLog->Record(r, status, why);
  };
  http::Server listener(serverOptions);
  if (o.port < 0 || o.port > 65535) {
    return Errorf("bind {}: listen tcp: address {}: invalid port", addr, o.port);
  }
  auto port = listener.Listen("127.0.0.1", static_cast<int>(o.port));
  if (!port) return Wrap(port.error(), "bind " + addr);
  auto made = startAccess(*port);
  if (!made) return made.error();
  gate.emplace(std::move(*made));
  gate->SetLog(accessLog);
  apiServer->SetListenPort(*port);
  agent::SetServerPort(*port);  // web_fetch does not call the API

  std::thread serving([&listener, &router] {
    auto st = listener.Serve([&router](const http::Request& r, http::ResponseWriter& w) {
      w.SetHeader("X-Content-Type-Options", "nosniff");
      router.ServeHTTP(r, w);
    });
    if (!st) {
      log::Printf("Server error: {}", st.error().message());
      std::_Exit(1);
    }
  });
  serving.detach();

  std::string url = fmt::format("http://127.0.0.1:{}", *port);
  log::Printf("Listening on {}", url);
  log::Printf("Console link: {}", gate->Link());
  if (!o.noOpen) {
    // The user's own browser passes the peer check. A URL in its arguments is readable by
    // every account (process lists), so the link goes there only where the check fails.
    openBrowser(platform::ProbeLoopbackPeerUid() ? url : gate->Link());
    log::Line("Opened browser");
  }

  int sig = 0;
  sigwait(&stopSignals, &sig);
  log::Line("Shutting down...");
  // The process ends when the entry returns; open connections are not closed one by one.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace orvex::desktop
