#include "desktop/access.h"

#include <openssl/crypto.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/store.h"
#include "base/strings.h"
#include "platform/peer.h"

namespace orvex::desktop {
namespace {

constexpr std::size_t kTokenBytes = 32;
// The configuration directory's own mode (as the configuration store creates it); the
// token file itself is 0600.
constexpr store::Modes kTokenModes{0600, 0755};
constexpr std::string_view kBrowserTestSocket = "/api/ws/browser-test";

// The closing slash is part of the test: "/api" alone counts as a page, not as an API path.
bool isApi(std::string_view path) { return path.rfind("/api/", 0) == 0; }

// The target without the token parameters: the raw path (never starting with "//", which a
// browser would take for another host) and the other parameters as they were sent.
std::string withoutToken(const http::Request& r) {
  std::string_view target = r.target();
  std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string raw = path.empty() || path.front() != '/' ? r.path() : std::string(path);
  // Browsers read a backslash in a path as a slash.
  std::size_t first = raw.find_first_not_of("/\\");
  // All leading slashes and backslashes shrink to one slash: "//host/x" becomes "/host/x", and a
  // path of slashes alone becomes "/".
  std::string clean = "/" + (first == std::string::npos ? std::string() : raw.substr(first));
  if (q == std::string_view::npos) return clean;
  std::string query;
  for (const auto& pair : strings::Split(target.substr(q + 1), "&")) {
    // Decoded by the transport's own rules, so that an escaped name cannot slip through
    // and bring the same link back again.
    if (http::Request("GET", "/?" + pair).HasQuery(kTokenParam)) continue;
    if (pair.empty()) continue;
    // The first pair kept brings the question mark. "/?token=T&a=1&&b=2" ends as "/?a=1&b=2", and
    // "/?token=T" as plain "/".
    query += query.empty() ? "?" : "&";
    query += pair;
  }
  return clean + query;
}

}  // namespace

Result<std::string> NewAccessToken() {
  // The kernel's generator rather than OpenSSL's: starting OpenSSL's random source loads its
  // provider tables, about 2 MiB of resident memory that an idle server otherwise never needs.
  unsigned char raw[kTokenBytes];
  for (std::size_t got = 0; got < sizeof raw;) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error("access token: random source failed");
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * sizeof raw);
  for (unsigned char b : raw) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0xf]);
  }
  explicit_bzero(raw, sizeof raw);
  return token;
}

Result<std::string> WriteAccessToken(const std::string& dir, std::string_view token) {
  std::string path = fs::Join(dir, kTokenFileName);
  std::string data = std::string(token) + "\n";
  if (auto st = store::Save(path, data, kTokenModes); !st) return st.error();
  return path;
}

bool SameUserPeer(const http::PeerInfo& peer) {
  auto uid = platform::LoopbackPeerUid(peer.local_addr, peer.remote_addr);
  // When the lookup fails the connection is merely not trusted; it can still get in with the
  // cookie or the bearer token.
  return uid && *uid == ::geteuid();
}

std::string PeerText(const http::Request& r,
                     const std::function<bool(const http::Request&)>& showsToken) {
  if (r.trusted_peer()) return fmt::format("uid {}", ::geteuid());
  if (!r.local_addr().empty()) {
    if (auto uid = platform::LoopbackPeerUid(r.local_addr(), r.remote_addr())) {
      return fmt::format("uid {}", *uid);
    }
  }
  if (showsToken && showsToken(r)) return "token";
  return "unknown";
}

std::shared_ptr<http::AccessLog> NewAccessLog(
    const std::string& dir, std::function<bool(const http::Request&)> showsToken) {
  http::AccessLogOptions o;
  if (!dir.empty()) o.path = fs::Join(dir, kAccessLogName);
  o.who = [showsToken = std::move(showsToken)](const http::Request& r) {
    return PeerText(r, showsToken);
  };
  return std::make_shared<http::AccessLog>(std::move(o));
}

// port must be the one the listener really got, not the one asked for, since the link and the
// cookie name are built from it. Port 8080 gives the cookie orvex-token-8080.
AccessGate::AccessGate(std::string token, int port, std::string tokenFile,
                       http::ErrorWriter apiError)
    : token_(std::move(token)),
      port_(port),
      tokenFile_(std::move(tokenFile)),
      apiError_(std::move(apiError)),
      cookie_(fmt::format("orvex-token-{}", port)) {}

std::string AccessGate::Link() const {
  // The token needs no escaping here because NewAccessToken makes it of hexadecimal digits only.
  return fmt::format("http://127.0.0.1:{}/?{}={}", port_, kTokenParam, token_);
}

// An empty token_ matches nothing, not even an empty candidate. The sizes must be compared first,
// because CRYPTO_memcmp reads the same number of bytes from both sides.
bool AccessGate::isToken(std::string_view candidate) const {
  // The length is no secret (every token has the same); the content is compared in
  // constant time.
  return !token_.empty() && candidate.size() == token_.size() &&
         CRYPTO_memcmp(candidate.data(), token_.data(), token_.size()) == 0;
}

bool AccessGate::hasCookie(const http::Request& r) const {
  for (const auto& header : r.headers().Values("Cookie")) {
    for (const auto& part : strings::Split(header, ";")) {
      std::string_view c = part;
      while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.remove_prefix(1);
      std::size_t eq = c.find('=');
      if (eq == std::string_view::npos || c.substr(0, eq) != cookie_) continue;
      // A wrong value does not end the search, so a stale cookie of the same name cannot hide a
      // good one further on.
      if (isToken(strings::TrimSpace(c.substr(eq + 1)))) return true;
    }
  }
  return false;
}

bool AccessGate::hasBearer(const http::Request& r) const {
  for (const auto& header : r.headers().Values("Authorization")) {
    std::string_view h = header;
    std::size_t sp = h.find(' ');
    // The scheme is compared without regard to case, so "bearer" works too; spaces around the
    // token are trimmed below.
    if (sp == std::string_view::npos || !strings::EqualFold(h.substr(0, sp), "Bearer")) continue;
    if (isToken(strings::TrimSpace(h.substr(sp + 1)))) return true;
  }
  return false;
}

// After false the response is already written, and the caller must not pass the request on.
bool AccessGate::Admit(const http::Request& r, http::ResponseWriter& w) const {
  if (r.path() == kBrowserTestSocket) return true;
  bool getOrHead = r.method() == "GET" || r.method() == "HEAD";
  // This comes before the peer check on purpose: a trusted browser would otherwise be let through
  // with the token still in its address bar. A token in the query of an /api/ path or of a POST
  // proves nothing here.
  if (getOrHead && !isApi(r.path()) && isToken(r.Query(kTokenParam))) {
    exchange(r, w);
    return false;
  }
  if (r.trusted_peer() || hasCookie(r) || hasBearer(r)) return true;
  refuse(r, w);
  return false;
}

void AccessGate::exchange(const http::Request& r, http::ResponseWriter& w) const {
  // A session cookie: it ends with the browser, as the token ends with this launch.
  w.SetHeader("Set-Cookie",
              fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", cookie_, token_));
  w.SetHeader("Cache-Control", "no-store");
  // Keeps the address that carries the token out of the Referer header of later requests.
  w.SetHeader("Referrer-Policy", "no-referrer");
  // The new address has no token parameter, so the next request skips this branch and is judged by
  // its peer or its cookie.
  http::Redirect(r, w, withoutToken(r), 303);
}

void AccessGate::refuse(const http::Request& r, http::ResponseWriter& w) const {
  if (log_) {
    bool shown = r.headers().Has("Authorization") || r.HasQuery(kTokenParam);
    for (const auto& header : r.headers().Values("Cookie"))
      shown = shown || header.find(cookie_ + "=") != std::string::npos;
    log_->Record(r, 401, shown ? "wrong token" : "no token");
  }
  w.SetHeader("WWW-Authenticate", "Bearer realm=\"orvex\"");
  w.SetHeader("Cache-Control", "no-store");
  std::string file = tokenFile_.empty() ? std::string(
                                              "the access-token file of orvex's "
                                              "configuration directory")
                                        : tokenFile_;
  if (isApi(r.path())) {
    std::string message = fmt::format(
        "unauthorized: open the console link that orvex printed at start (the line after "
        "\"Listening on\"), or send \"Authorization: Bearer <token>\" with the token from {}",
        file);
    if (apiError_) {
      apiError_(w, message, 401);
    } else {
      http::PlainError(w, message, 401);
    }
    return;
  }
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.SetHeader("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
  w.SetHeader("X-Frame-Options", "DENY");
  w.WriteHeader(401);
  w.Write(fmt::format(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>orvex</title></head>\n"
      "<body>\n<h1>This orvex server only answers its own user</h1>\n"
      "<p>Open the console link that orvex printed where it was started, on the line after "
      "&quot;Listening on&quot;: <code>Console link: http://127.0.0.1:{}/?{}=&hellip;</code></p>\n"
      "<p>Scripts send <code>Authorization: Bearer &lt;token&gt;</code> with the token from "
      "<code>{}</code>.</p>\n</body></html>\n",
      port_, kTokenParam, http::HTMLEscape(file)));
}

}  // namespace orvex::desktop
