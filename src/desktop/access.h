// Who may use the server: the user's own connections, as the kernel vouches for them, or a
// request that shows this launch's token (the cookie the console link leaves, or a bearer
// header for scripts).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/access_log.h"
#include "http/http.h"

namespace orvex::desktop {

// The query parameter of the console link that carries the token.
inline constexpr std::string_view kTokenParam = "token";
// The token file in the configuration directory.
inline constexpr std::string_view kTokenFileName = "access-token";
// The log of refused requests in the configuration directory.
inline constexpr std::string_view kAccessLogName = "access.log";

// A fresh launch token: 32 bytes of the system's secure random source, as 64 lowercase
// hexadecimal characters.
Result<std::string> NewAccessToken();

// Writes token and a line feed to <dir>/access-token with mode 0600 (the directory is
// created when missing), replacing the previous launch's; returns the file's path.
Result<std::string> WriteAccessToken(const std::string& dir, std::string_view token);

// The transport's peer check: true when the other end of the connection belongs to the user
// this process runs as. A failed lookup is false.
bool SameUserPeer(const http::PeerInfo& peer);

// Who sent a request, for the access log: "uid <n>" when the kernel knows the peer's owner,
// else "token" when showsToken says it came with this launch's token, else "unknown".
std::string PeerText(const http::Request& r,
                     const std::function<bool(const http::Request&)>& showsToken);

// The access log of refused requests, <dir>/access.log (in memory only when dir is "").
std::shared_ptr<http::AccessLog> NewAccessLog(const std::string& dir,
                                              std::function<bool(const http::Request&)> showsToken);

class AccessGate {
 public:
  // tokenFile is shown to refused clients ("" when it could not be written); apiError
  // writes the 401 body under /api/ (null: plain text).
  AccessGate(std::string token, int port, std::string tokenFile, http::ErrorWriter apiError);

  // http://127.0.0.1:<port>/?token=<token>
  std::string Link() const;
  // The cookie is per port: browsers send a 127.0.0.1 cookie to every port of it, and two
  // servers on one machine must not overwrite each other's.
  const std::string& CookieName() const { return cookie_; }

  // True when the request may go on. Otherwise the gate has answered it: a console link
  // (GET or HEAD outside /api/ with the right token) gets the cookie and a redirect to the
  // same address without the token; anything else without a trusted peer, the cookie or
  // the bearer token gets 401. The browser-test bridge's socket is let through: it admits
  // pages of any origin by a token of its own.
  // Admit works on a request's head alone (its body is never looked at), so the transport
  // asks it before reading any body.
  bool Admit(const http::Request& r, http::ResponseWriter& w) const;
  // True when the request carries this launch's token (cookie or bearer).
  bool ShowsToken(const http::Request& r) const { return hasCookie(r) || hasBearer(r); }
  // Where refusals are recorded ("no token", "wrong token"); null: nowhere.
  void SetLog(std::shared_ptr<http::AccessLog> log) { log_ = std::move(log); }

 private:
  bool isToken(std::string_view candidate) const;
  bool hasCookie(const http::Request& r) const;
  bool hasBearer(const http::Request& r) const;
  void exchange(const http::Request& r, http::ResponseWriter& w) const;
  void refuse(const http::Request& r, http::ResponseWriter& w) const;

  std::string token_;
  int port_;
  std::string tokenFile_;
  http::ErrorWriter apiError_;
  std::string cookie_;
  std::shared_ptr<http::AccessLog> log_;
};

}  // namespace orvex::desktop
