/*
 * Dispatches a request to the handler whose registered pattern fits its path; a pattern ending in
 * a slash matches by prefix, others only exactly. ServeHTTP first redirects a path that is not
 * canonical, then a slashless path whose slashed form is registered, and only then asks Match for
 * the handler. CONNECT requests skip both redirects. Handle fills routes_, which matching and
 * listing read.
 */
#include "base/fs.h"
#include "http/http.h"

namespace orvex::http {
namespace {

// The canonical form of a request path: rooted, no "." or ".." elements, no doubled
// slashes, the trailing slash kept.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string out = fs::Clean(rooted);
  // The root already ends in a slash, so adding one there would give "//".
  if (rooted.back() == '/' && out != "/") out.push_back('/');
  return out;
}

std::string escapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned so that c >> 4 stays within 0 to 15 as an index; a space (0x20)
  // becomes "%20".
  for (unsigned char c : p) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~/:@!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// Refusing empty patterns lets Match and ServeHTTP call back() on each pattern. "/a" and "/a/"
// count as different routes.
bool Router::Handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/' || !handler) return false;
  for (const Route& r : routes_)
    if (r.pattern == pattern) return false;
  routes_.push_back({std::move(pattern), std::move(handler)});
  return true;
}

// The longest hit wins whatever the registration order: with "/" and "/api/", the path "/api/x"
// gets "/api/".
const Handler* Router::Match(std::string_view path, std::string* pattern) const {
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    bool hit = r.pattern == path ||
               (r.pattern.back() == '/' && path.substr(0, r.pattern.size()) == r.pattern);
    if (hit && (best == nullptr || r.pattern.size() > best->pattern.size())) best = &r;
  }
  if (best == nullptr) return nullptr;
  if (pattern != nullptr) *pattern = best->pattern;
  return &best->handler;
}

void Router::ServeHTTP(const Request& req, ResponseWriter& w) const {
  const std::string& path = req.path();
  if (req.method() != "CONNECT") {
    std::string query = req.raw_query().empty() ? "" : "?" + req.raw_query();
    std::string clean = cleanPath(path);
    if (clean != path) {
      Redirect(req, w, escapePath(clean) + query, 301);
      return;
    }
    // A subtree root asked for without its slash moves to the slashed form, unless the
    // bare path has a route of its own.
    bool exact = false, slashed = false;
    for (const Route& r : routes_) {
      exact = exact || r.pattern == path;
      slashed = slashed || (r.pattern.size() == path.size() + 1 && r.pattern.back() == '/' &&
                            r.pattern.compare(0, path.size(), path) == 0);
    }
    if (!exact && slashed) {
      Redirect(req, w, escapePath(path + "/") + query, 301);
      return;
    }
  }
  const Handler* h = Match(path);
  if (h == nullptr) {
    NotFound(w);
    return;
  }
  (*h)(req, w);
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const Route& r : routes_) out.push_back(r.pattern);
  return out;
}

// The handler captures this, so the router must outlive it.
Handler Router::AsHandler() const {
  return [this](const Request& req, ResponseWriter& w) { ServeHTTP(req, w); };
}

}  // namespace orvex::http
