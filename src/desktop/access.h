// Who may use the server: the user's own connections, as the kernel vouches for them, or a
// request that shows this launch's token (the cookie the console link leaves, or a bearer
// header for scripts).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http.h"

namespace orvex::desktop {

// The query parameter of the console link that carries the token.
inline constexpr std::string_view kTokenParam = "token";
// The token file in the configuration directory.
inline constexpr std::string_view kTokenFileName = "access-token";

// A fresh launch token: 32 bytes of the system's secure random source, as 64 lowercase
// hexadecimal characters.
Result<std::string> NewAccessToken();

// Writes token and a line feed to <dir>/access-token with mode 0600 (the directory is
// created when missing), replacing the previous launch's; returns the file's path.
Result<std::string> WriteAccessToken(const std::string& dir, std::string_view token);

// The transport's peer check: true when the other end of the connection belongs to the user
// this process runs as. A failed lookup is false.
bool SameUserPeer(const http::PeerInfo& peer);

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
  bool Admit(const http::Request& r, http::ResponseWriter& w) const;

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
};

}  // namespace orvex::desktop
