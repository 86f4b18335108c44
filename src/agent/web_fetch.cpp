// web_fetch: one GET request, the page as text.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "agent/agent_internal.h"
#include "agent/text.h"
#include "agent/tools.h"
#include "base/httpclient.h"
#include "base/strings.h"

namespace orvex::agent {
namespace {

// Limits in bytes on the text handed back, not counting the marker. The HTML limit applies after
// stripping, so markup does not use it up.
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

// Atomic because SetServerPort and the fetches may run on different threads. 0 turns the own-port
// check off.
std::atomic<int> serverPort{0};

// The kind of an IPv4 address (host order) that web_fetch never connects to; nullptr when it
// may.
const char* refusedIPv4(uint32_t a) {
  if ((a >> 24) == 0) return "unspecified address";  // 0.0.0.0/8 reaches this host
  if ((a >> 16) == 0xA9FE) return "link-local address";  // 169.254.0.0/16: cloud metadata
  if ((a >> 28) == 0xE) return "multicast address";  // 224.0.0.0/4
  if (a == 0xFFFFFFFF) return "broadcast address";
  return nullptr;
}

bool loopbackIPv4(uint32_t a) { return (a >> 24) == 127; }

// Joins four bytes in network order into the host-order value refusedIPv4 expects: 127, 0, 0, 1
// gives 0x7F000001.
uint32_t ipv4At(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

bool allZero(const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The argument includes the '&' and the ';'. The match is case-sensitive, so "&GT;" becomes a
// space.
std::string_view entityText(std::string_view entity) {
  if (entity == "&gt;") return ">";
  if (entity == "&lt;") return "<";
  if (entity == "&amp;") return "&";
  if (entity == "&quot;") return "\"";
  return " ";
}

// A request that cannot be sent at all: no host, or characters that no URL may hold.
std::optional<std::string> badURL(const std::string& url) {
  // Read as unsigned char so that bytes from 0x80 up do not turn negative and fail the
  // control-character test; non-ASCII bytes pass.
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

void SetServerPort(int port) { serverPort.store(port); }
int ServerPort() { return serverPort.load(); }

Status checkFetchAddress(const sockaddr* addr, socklen_t len, int ownPort) {
  const char* kind = nullptr;
  bool loopback = false;
  int port = 0;
  char text[INET6_ADDRSTRLEN] = "";
  std::string where;
  // The length is checked before the cast so that no field is read past the end of a short
  // address; such an address ends in the last branch with the unknown families.
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    uint32_t a = ntohl(in->sin_addr.s_addr);
    kind = refusedIPv4(a);
    loopback = loopbackIPv4(a);
    port = ntohs(in->sin_port);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    where = fmt::format("{}:{}", text, port);
  } else if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    const uint8_t* b = in6->sin6_addr.s6_addr;
    static constexpr uint8_t kMetadata[16] = {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0,
                                              0,    0,    0,    0,    0, 0, 0x02, 0x54};
    // The eight bytes not listed are zero, so the memcmp below compares a full 96-bit prefix.
    static constexpr uint8_t kNat64[12] = {0x00, 0x64, 0xff, 0x9b};
    port = ntohs(in6->sin6_port);
    if (allZero(b, 16)) {
      kind = "unspecified address";
    } else if (allZero(b, 15) && b[15] == 1) {
      loopback = true;
    } else if (allZero(b, 10) && b[10] == 0xff && b[11] == 0xff) {
      // IPv4-mapped: the IPv4 address is what is reached.
      kind = refusedIPv4(ipv4At(b + 12));
      loopback = loopbackIPv4(ipv4At(b + 12));
    } else if (allZero(b, 12)) {
      // IPv4-compatible (deprecated): judged as the IPv4 address it holds.
      kind = refusedIPv4(ipv4At(b + 12));
      loopback = loopbackIPv4(ipv4At(b + 12));
    } else if (std::memcmp(b, kNat64, sizeof kNat64) == 0) {
      // The NAT64 prefix: a translator passes it on to the IPv4 address in its last bytes.
      kind = refusedIPv4(ipv4At(b + 12));
    } else if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) {
      kind = "link-local address";  // fe80::/10
    } else if (b[0] == 0xff) {
      kind = "multicast address";  // ff00::/8
    } else if (std::memcmp(b, kMetadata, sizeof kMetadata) == 0) {
      kind = "cloud metadata address";
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    where = fmt::format("[{}]:{}", text, port);
  } else {
    return Errorf("connecting to an address of family {} is not allowed", addr->sa_family);
  }
  if (kind != nullptr) return Errorf("connecting to {} is not allowed ({})", where, kind);
  if (loopback && ownPort > 0 && port == ownPort) {
    return Errorf("connecting to {} is not allowed (this server's own port)", where);
  }
  return Ok();
}

// Works in three passes, tags before entities, so that an escaped "&lt;b&gt;" survives as the text
// "<b>" instead of being removed as a tag. "<p>a &lt; b</p>" ends as "a < b".
std::string stripHTML(std::string_view html) {
  // Tags become one space each.
  std::string noTags;
  noTags.reserve(html.size());
  for (size_t i = 0; i < html.size();) {
    if (html[i] == '<') {
      // A '<' with no '>' after it is kept as ordinary text.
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
  // Decoded text is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
  for (size_t i = 0; i < noTags.size();) {
    if (noTags[i] == '&') {
      size_t j = i + 1;
      while (j < noTags.size() && isLetter(noTags[j])) ++j;
      // At least one letter and a closing ';' are required, so "&#39;" and the '&' in "a & b" stay
      // as they are.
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
  // A space is owed, not written, until the next visible character arrives. Leading white space is
  // dropped because out is still empty, and trailing white space is never written.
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

// Every failure here comes back as a ToolResponse with its second field true, so the caller gets a
// readable message in place of an error value.
ToolResponse fetchURL(const std::string& url, const fetchOptions& opts) {
  if (url.empty()) return ToolResponse{"url is required", true, {}};
  if (!strings::HasPrefix(url, "http://") && !strings::HasPrefix(url, "https://")) {
    return ToolResponse{"only http/https URLs are supported", true, {}};
  }
  if (auto bad = badURL(url)) return ToolResponse{"create request: " + *bad, true, {}};

  httpclient::Request req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"User-Agent", kUserAgent}};
  req.timeout = opts.limit;
  // Checked at each connection: after name resolution, on every redirect and for each
  // address tried, so neither a name that resolves to a refused address nor a redirect to
  // one gets through.
  if (opts.check) {
    // A check supplied by the caller replaces the default one completely, including the own-port
    // rule.
    req.check_address = opts.check;
  } else {
    // The port is captured once, so all connections of this request are judged against the same
    // value.
    req.check_address = [own = ServerPort()](const sockaddr* a, socklen_t n) {
      return checkFetchAddress(a, n, own);
    };
  }
  req.resolve = opts.resolve;
  req.max_body_bytes = kWebFetchMaxBody;
  req.truncate_body = true;
  // Tells a failure after on_response has run ("read error") from one before it ("fetch error").
  // It is captured by reference and must outlive the Do call.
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
  // Only 200 counts as success. Any other status that reaches this point, 204 included, is
  // reported as an error with the start of its body.
  if (resp->status == 200) {
    if (strings::Contains(resp->headers.Get("Content-Type"), "text/html")) {
      return ToolResponse{
          cutText(stripHTML(resp->body), kMaxHTMLText, kTruncatedMarker), false, {}};
    }
    // Content other than HTML, such as JSON, is passed on unstripped, with its white space intact.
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
