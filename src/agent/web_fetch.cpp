// web_fetch: one GET request, the page as text.
#include <fmt/format.h>

#include "agent/agent_internal.h"
#include "agent/text.h"
#include "agent/tools.h"
#include "base/httpclient.h"
#include "base/strings.h"

namespace orvex::agent {
namespace {

constexpr size_t kMaxHTMLText = 8000;
constexpr size_t kMaxText = 10000;
constexpr size_t kMaxErrorBody = 2000;
constexpr const char* kUserAgent = "OrvexStudio/1.0";

struct WebFetchParams {
  std::string URL;
};
constexpr auto OrvexFields(const WebFetchParams*) {
  using namespace orvex::rec;
  return std::make_tuple(field("url", &WebFetchParams::URL, 0, "The URL to fetch content from"));
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view entityText(std::string_view entity) {
  if (entity == "&gt;") return ">";
  if (entity == "&lt;") return "<";
  if (entity == "&amp;") return "&";
  if (entity == "&quot;") return "\"";
  return " ";
}

// A request that cannot be sent at all: no host, or characters that no URL may hold.
std::optional<std::string> badURL(const std::string& url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f || c == ' ') {
      return fmt::format("parse {}: invalid character in URL", Quote(url));
    }
  }
  std::string_view rest = url;
  rest.remove_prefix(rest.find("://") + 3);
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') {
    return fmt::format("{}: no host in request URL", Quote(url));
  }
  return std::nullopt;
}

}  // namespace

std::string stripHTML(std::string_view html) {
  // Tags become one space each.
  std::string noTags;
  noTags.reserve(html.size());
  for (size_t i = 0; i < html.size();) {
    if (html[i] == '<') {
      size_t close = html.find('>', i + 1);
      if (close != std::string_view::npos) {
        noTags += ' ';
        i = close + 1;
        continue;
      }
    }
    noTags += html[i++];
  }
  // Named entities: four are decoded, any other becomes a space.
  std::string decoded;
  decoded.reserve(noTags.size());
  for (size_t i = 0; i < noTags.size();) {
    if (noTags[i] == '&') {
      size_t j = i + 1;
      while (j < noTags.size() && isLetter(noTags[j])) ++j;
      if (j > i + 1 && j < noTags.size() && noTags[j] == ';') {
        decoded += entityText(std::string_view(noTags).substr(i, j + 1 - i));
        i = j + 1;
        continue;
      }
    }
    decoded += noTags[i++];
  }
  // Runs of white space collapse to one space; the ends are trimmed.
  std::string out;
  out.reserve(decoded.size());
  bool pendingSpace = false;
  for (char c : decoded) {
    if (isSpace(c)) {
      pendingSpace = true;
      continue;
    }
    if (pendingSpace && !out.empty()) out += ' ';
    pendingSpace = false;
    out += c;
  }
  return strings::TrimSpace(out);
}

ToolResponse fetchURL(const std::string& url, std::chrono::milliseconds limit) {
  if (url.empty()) return ToolResponse{"url is required", true, {}};
  if (!strings::HasPrefix(url, "http://") && !strings::HasPrefix(url, "https://")) {
    return ToolResponse{"only http/https URLs are supported", true, {}};
  }
  if (auto bad = badURL(url)) return ToolResponse{"create request: " + *bad, true, {}};

  httpclient::Request req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"User-Agent", kUserAgent}};
  req.timeout = limit;
  req.max_body_bytes = kWebFetchMaxBody;
  req.truncate_body = true;
  bool bodyStarted = false;
  req.on_response = [&bodyStarted](const httpclient::Response&) {
    bodyStarted = true;
    return true;
  };

  auto resp = httpclient::Do(req);
  if (!resp) {
    std::string_view kind = bodyStarted ? "read error: " : "fetch error: ";
    return ToolResponse{std::string(kind) + resp.error().message(), true, {}};
  }
  if (resp->status == 200) {
    if (strings::Contains(resp->headers.Get("Content-Type"), "text/html")) {
      return ToolResponse{
          cutText(stripHTML(resp->body), kMaxHTMLText, kTruncatedMarker), false, {}};
    }
    return ToolResponse{cutText(resp->body, kMaxText, kTruncatedMarker), false, {}};
  }
  return ToolResponse{
      fmt::format("HTTP {}: {}", resp->status, cutText(resp->body, kMaxErrorBody, "...")),
      true,
      {}};
}

Result<ToolDefinition> NewWebFetchTool() {
  return NewTool<WebFetchParams>(
      "web_fetch",
      "Fetch content from a URL and return the text. Useful for reading documentation, APIs, or "
      "web resources. Only HTTP/HTTPS URLs are supported.",
      [](const ToolContext&, const WebFetchParams& p) -> Result<ToolResponse> {
        return fetchURL(p.URL);
      });
}

}  // namespace orvex::agent
