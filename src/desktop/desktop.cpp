#include "desktop/desktop.h"

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <thread>

#include "agent/tools.h"
#include "api/server.h"
#include "assets/console_assets.h"
#include "base/process.h"
#include "base/timeutil.h"
#include "http/http.h"
#include "http/static.h"
#include "version/version.h"

namespace orvex::desktop {

namespace {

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

  log::Printf("{} Desktop v{}", version::kName, version::kVersion);

  std::unique_ptr<api::Server> server = api::Server::NewServer(cfg);

  auto dist = consoleFiles();
  if (!dist) return Wrap(dist.error(), "frontend assets");
  auto spa = std::make_shared<http::EmbeddedFS>(std::move(*dist));

  http::Router router;
  api::Server* apiServer = server.get();
  router.Handle("/api/", [apiServer](const http::Request& r, http::ResponseWriter& w) {
    apiServer->ServeHTTP(r, w);
  });
  router.Handle("/", [spa](const http::Request& r, http::ResponseWriter& w) {
    // No other site may frame the console; its scripts and styles come from its own files.
    w.SetHeader("Content-Security-Policy", kConsolePolicy);
    w.SetHeader("X-Frame-Options", "DENY");
    spa->ServeSinglePage(r, w);
  });

  std::string addr = fmt::format("127.0.0.1:{}", o.port);
  // The transport's own errors (a handler that threw, a foreign Host) answer in the API's JSON.
  http::ServerOptions serverOptions;
  serverOptions.error_writer = api::writeError;
  http::Server listener(serverOptions);
  if (o.port < 0 || o.port > 65535) {
    return Errorf("bind {}: listen tcp: address {}: invalid port", addr, o.port);
  }
  auto port = listener.Listen("127.0.0.1", static_cast<int>(o.port));
  if (!port) return Wrap(port.error(), "bind " + addr);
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
  if (!o.noOpen) {
    openBrowser(url);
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
