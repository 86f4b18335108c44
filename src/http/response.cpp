/*
 * Builds HTTP answers and holds the helpers around them: status texts, dates, host and origin
 * checks, error and redirect answers. The helpers write through a ResponseWriter; ResponseRecorder
 * keeps the answer in memory under a mutex, while ConnWriter frames it for a connection's sink. In
 * both, the first accepted status copies header_ into sent_, so later header changes do not reach
 * the answer. ConnWriter buffers the body until it passes kBufferLimit or Flush is called; then
 * startStreaming sends the head and sendBody the data. finish comes last and tells whether the
 * connection can carry another request.
 */
#include <time.h>

#include <array>
#include <charconv>
#include <cstring>
#include <exception>

#include "base/strings.h"
#include "http/conn_writer.h"
#include "http/http.h"
#include "http/static.h"

namespace orvex::http {
namespace {

// Accepts only a whole string of decimal digits that fits 64 bits; an empty text, a sign, a space
// or an overflow fails. out counts only on success: "12a" fails but has already stored 12.
bool parseUint(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// True for an empty text too, which lets hostName accept a bare colon such as "localhost:".
bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Header text must not break the framing: CR and LF become spaces.
void appendClean(std::string& out, std::string_view s) {
  for (char c : s) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}


// Splits "name[:port]" or "[v6][:port]" into the name part; false when the port is not
// numeric.
bool hostName(std::string_view host, std::string_view& name) {
  if (host.empty()) return false;
  std::string_view rest;
  if (host.front() == '[') {
    std::size_t end = host.find(']');
    if (end == std::string_view::npos) return false;
    // The brackets stay in the name: "[::1]:8080" gives "[::1]" with ":8080" left over, which is
    // the spelling isLocalName compares with.
    name = host.substr(0, end + 1);
    rest = host.substr(end + 1);
  } else {
    // An IPv6 address without brackets does not get through: "::1" splits at its first colon, and
    // the remaining ":1" is not numeric.
    std::size_t colon = host.find(':');
    name = host.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : host.substr(colon);
  }
  if (rest.empty()) return true;
  return rest.front() == ':' && allDigits(rest.substr(1));
}

// Compares exactly, so a caller that wants to ignore case must lower the name first.
bool isLocalName(std::string_view name) {
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

// A listed origin as a browser would write it: lower case, no trailing "/".
std::string listedKey(std::string_view entry) {
  std::string key = strings::ToLower(strings::TrimSpace(entry));
  if (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

// Indexed by tm_wday and tm_mon, which count from 0 at Sunday and January. The fixed English names
// keep HTTP dates independent of the process locale.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// Returns an empty view for a status not listed; buildHead relies on that to put its own words in
// the status line.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
  }
  return {};
}

// Breaks the time down in UTC, as the GMT suffix demands, and drops fractions of a second. The
// epoch itself gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// Reads fixed columns, so the exact length is checked before anything is indexed. The weekday name
// is not compared with the date, and out is written only on success.
bool ParseHTTPDate(std::string_view text, std::chrono::system_clock::time_point& out) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return false;
  struct tm tm {};
  // The fields are at most four digits wide, so the cast to int cannot overflow. A field padded
  // with a space, such as " 6", fails in parseUint.
  auto num = [&](std::size_t pos, std::size_t len, int& v) {
    std::uint64_t u = 0;
    if (!parseUint(text.substr(pos, len), u)) return false;
    v = static_cast<int>(u);
    return true;
  };
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (text.substr(8, 3) == kMonths[i]) month = i;
  if (month < 0 || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' ||
      text[22] != ':')
    return false;
  int year = 0;
  if (!num(5, 2, tm.tm_mday) || !num(12, 4, year) || !num(17, 2, tm.tm_hour) ||
      !num(20, 2, tm.tm_min) || !num(23, 2, tm.tm_sec))
    return false;
  tm.tm_mon = month;
  tm.tm_year = year - 1900;
  // timegm reads the fields as UTC, where mktime would apply the local time zone. It carries
  // excess days over: 31 Feb 2023 becomes 3 Mar 2023.
  time_t secs = timegm(&tm);
  if (secs == static_cast<time_t>(-1)) return false;
  out = std::chrono::system_clock::from_time_t(secs);
  return true;
}

bool IsLocalHost(std::string_view host) {
  std::string_view name;
  // Host names are case-insensitive: "LOCALHOST" is the same machine.
  return hostName(host, name) && isLocalName(strings::ToLower(name));
}

bool IsLocalOrigin(std::string_view origin) {
  std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme = strings::ToLower(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  // An Origin is scheme://host[:port] and nothing else: user info, a path, a query or a
  // fragment make it something a browser never sends, so it is not taken as local.
  std::string_view authority = origin.substr(sep + 3);
  if (authority.find_first_of("@/?#\\") != std::string_view::npos) return false;
  // Browsers write the origin's host in lower case; another spelling is not a browser's.
  std::string_view name;
  return hostName(authority, name) && isLocalName(name);
}

bool IsServerOrigin(std::string_view origin, int port) {
  if (port <= 0 || port > 65535) return false;
  std::string key = strings::ToLower(origin);
  std::string suffix = ":" + std::to_string(port);
  for (const char* host : {"http://127.0.0.1", "http://localhost", "http://[::1]"})
    if (key == host + suffix) return true;
  return false;
}

bool OriginListed(std::string_view origin, const std::vector<std::string>& listed) {
  // An entry that is blank or just "/" reduces to an empty key, so without this test it would
  // match a request that has no origin.
  if (origin.empty()) return false;
  std::string key = strings::ToLower(origin);
  for (const auto& entry : listed)
    if (listedKey(entry) == key) return true;
  return false;
}

// The headers must be in place before WriteHeader, which freezes them. Content-Length goes first
// because a length set for another body would not fit this text.
void PlainError(ResponseWriter& w, std::string_view text, int status) {
  w.Header().Del("Content-Length");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

void NotFound(ResponseWriter& w) { PlainError(w, "404 page not found", 404); }

void Redirect(const Request& req, ResponseWriter& w, std::string_view location, int status) {
  bool get_or_head = req.method() == "GET" || req.method() == "HEAD";
  if (get_or_head && !w.Header().Has("Content-Type"))
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.SetHeader("Location", location);
  w.WriteHeader(status);
  if (req.method() == "GET") {
    // The location goes into a quoted attribute, so it is escaped here, while the Location header
    // carries it as given. HEAD and the other methods get no body.
    w.Write("<a href=\"" + HTMLEscape(location) + "\">" + std::string(StatusText(status)) +
            "</a>.\n\n");
  }
}

// Returns true when a complete answer was produced, by the handler or as a 500 in its place. False
// means the handler threw after part of the answer was out and Reset refused, so no error page can
// be written. The error writer runs outside the try block, so what it throws reaches the caller.
bool CallHandler(const Handler& handler, const Request& req, ResponseWriter& w,
                 const ErrorWriter& error) {
  std::string what;
  try {
    handler(req, w);
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  if (!w.Reset()) return false;
  std::string message = "internal error: " + what;
  if (error) {
    error(w, message, 500);
  } else {
    PlainError(w, message, 500);
  }
  return true;
}

// ResponseRecorder

ResponseRecorder::ResponseRecorder(const ResponseRecorder& other) : ResponseWriter() {
  *this = other;
}

ResponseRecorder& ResponseRecorder::operator=(const ResponseRecorder& other) {
  // Assigning to itself must stop here, since the next line would lock the same mutex twice. For
  // two recorders, scoped_lock takes both without deadlock even when they are assigned to each
  // other at once.
  if (this == &other) return *this;
  std::scoped_lock lock(mu_, other.mu_);
  header_ = other.header_;
  sent_ = other.sent_;
  status_ = other.status_;
  body_ = other.body_;
  flushes_ = other.flushes_;
  return *this;
}

void ResponseRecorder::WriteHeader(int status) {
  std::lock_guard lock(mu_);
  // Zero means no status yet; the first call wins and later ones are ignored.
  if (status_ != 0) return;
  status_ = status;
  sent_ = header_;
}

bool ResponseRecorder::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (status_ == 0) {
    status_ = 200;
    sent_ = header_;
  }
  body_.append(data);
  return true;
}

bool ResponseRecorder::Flush() {
  std::lock_guard lock(mu_);
  if (status_ == 0) {
    status_ = 200;
    sent_ = header_;
  }
  ++flushes_;
  return true;
}

// Gives the raw value, 0 while nothing has been written, whereas status() reports 200 in that
// state.
int ResponseRecorder::StatusCode() const {
  std::lock_guard lock(mu_);
  return status_;
}

bool ResponseRecorder::Reset() {
  std::lock_guard lock(mu_);
  // A flush stands for bytes that have reached the client, so they cannot be taken back. Body text
  // written without a flush can still be dropped.
  if (flushes_ > 0) return false;
  header_.clear();
  sent_.clear();
  status_ = 0;
  body_.clear();
  return true;
}

int ResponseRecorder::status() const {
  std::lock_guard lock(mu_);
  return status_ == 0 ? 200 : status_;
}

Headers ResponseRecorder::headers() const {
  std::lock_guard lock(mu_);
  // Before a status is set there is no frozen copy, so the live headers are returned.
  return status_ == 0 ? header_ : sent_;
}

std::string ResponseRecorder::body() const {
  std::lock_guard lock(mu_);
  return body_;
}

int ResponseRecorder::flushes() const {
  std::lock_guard lock(mu_);
  return flushes_;
}

// ConnWriter

namespace detail {

namespace {

// The Date of an answer, formatted once a second per thread.
const std::string& httpDateNow() {
  // Being thread_local, the cache needs no lock. The returned reference is to this thread's
  // string, which a later call may rewrite.
  thread_local time_t cached_second = -1;
  thread_local std::string cached;
  auto now = std::chrono::system_clock::now();
  time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != cached_second) {
    cached_second = second;
    cached = FormatHTTPDate(now);
  }
  return cached;
}

}  // namespace

// For 1xx, 204 and 304 a client reads no body, so bytes sent after the head would be taken for the
// start of the next answer.
bool bodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

ConnWriter::ConnWriter(Sink& sink, const Request& req, Connection* conn)
    : sink_(sink),
      conn_(conn),
      head_request_(req.method() == "HEAD"),
      proto_minor_(req.proto_minor()) {
  // HTTP/1.1 keeps the connection unless the client asks to close it; HTTP/1.0 closes unless the
  // client asks for keep-alive.
  keep_alive_ = proto_minor_ >= 1 ? !req.headers().HasToken("Connection", "close")
                                  : req.headers().HasToken("Connection", "keep-alive");
}

void ConnWriter::WriteHeader(int status) {
  if (status_ != 0 || hijacked_) return;
  // Informational answers are not ours to send; 101 comes only from Upgrade.
  if (status >= 100 && status < 200) return;
  // The status line needs three digits, so 0, 42 or 1000 becomes 500. The 1xx range has already
  // returned above without setting status_, so a final status can still follow.
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  sent_ = header_;
}

bool ConnWriter::Write(std::string_view data) {
  if (hijacked_ || aborted_) return false;
  if (status_ == 0) WriteHeader(200);
  if (!bodyAllowed(status_)) return false;
  // An empty write still fixes the status at 200, but does not start streaming.
  if (data.empty()) return !broken_;
  if (streaming_) return sendBody(data);
  buf_.append(data);
  // Holding back a short body lets finish count it and send an exact Content-Length. Once past the
  // limit, the whole buffer goes out and later writes go straight to sendBody.
  if (buf_.size() > kBufferLimit) startStreaming();
  return !broken_;
}

bool ConnWriter::Flush() {
  if (hijacked_ || aborted_) return false;
  if (status_ == 0) WriteHeader(200);
  if (!streaming_) startStreaming();
  return !broken_;
}

bool ConnWriter::Reset() {
  // Once the head is out, the status cannot change. The streaming fields need no clearing here,
  // because startStreaming sets head_sent_ along with them.
  if (head_sent_ || hijacked_) return false;
  header_.clear();
  sent_.clear();
  status_ = 0;
  buf_.clear();
  return true;
}

// Decides the Connection header from keep_alive_, so callers must settle that flag first. An empty
// content_length leaves the Content-Length in sent_ as it is.
std::string ConnWriter::buildHead(std::string_view content_length) {
  if (sent_.HasToken("Connection", "close")) keep_alive_ = false;
  if (!content_length.empty()) sent_.Set("Content-Length", content_length);
  if (!sent_.Has("Date")) sent_.Set("Date", httpDateNow());
  if (!keep_alive_) {
    sent_.Set("Connection", "close");
  } else if (proto_minor_ == 0) {
    sent_.Set("Connection", "keep-alive");
  }
  std::string head = "HTTP/1.1 " + std::to_string(status_) + " ";
  // A status without a text, such as 299, gives "HTTP/1.1 299 status code 299".
  head += StatusText(status_).empty() ? std::string("status code ") + std::to_string(status_)
                                      : std::string(StatusText(status_));
  head += "\r\n";
  for (const auto& [name, value] : sent_.entries()) {
    appendClean(head, name);
    head += ": ";
    appendClean(head, value);
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

void ConnWriter::startStreaming() {
  streaming_ = true;
  bool body = bodyAllowed(status_);
  if (body && !buf_.empty() && !sent_.Has("Content-Type"))
    sent_.Set("Content-Type", DetectContentType(std::string_view(buf_).substr(0, 512)));
  // The framing is chosen below, so a Transfer-Encoding set by the handler must not contradict it.
  sent_.Del("Transfer-Encoding");
  if (!body) {
    sent_.Del("Content-Length");
  } else if (std::string cl = sent_.Get("Content-Length"); !cl.empty()) {
    has_length_ = parseUint(cl, declared_length_);
    // A length that does not parse, such as "12a", is dropped and the body is framed as if none
    // had been given.
    if (!has_length_) sent_.Del("Content-Length");
  }
  // With no length known, the client needs another way to find the end of the body: chunks in 1.1,
  // the close in 1.0. A HEAD answer has no body to delimit.
  if (body && !has_length_ && !head_request_) {
    if (proto_minor_ >= 1) {
      chunked_ = true;
      sent_.Set("Transfer-Encoding", "chunked");
    } else {
      keep_alive_ = false;  // the end of the body is the end of the connection
    }
  }
  std::string head = buildHead({});
  // Set even if the write fails, since part of the head may already have gone out and Reset must
  // refuse from here on.
  head_sent_ = true;
  if (!sink_.writeAll({head})) broken_ = true;
  if (!buf_.empty()) {
    std::string pending;
    pending.swap(buf_);
    sendBody(pending);
  }
}

bool ConnWriter::sendBody(std::string_view data) {
  if (broken_) return false;
  // Reports success so that a handler written for GET runs unchanged; written_ stays 0, which is
  // why finish skips its length check for HEAD.
  if (head_request_) return true;
  bool truncated = false;
  // Never sends more than was declared: with 10 declared and 8 written, a write of 5 sends 2 bytes
  // and returns false. This keeps written_ at or below declared_length_, so the subtraction cannot
  // wrap.
  if (has_length_ && written_ + data.size() > declared_length_) {
    data = data.substr(0, declared_length_ - written_);
    truncated = true;
  }
  written_ += data.size();
  // An empty chunk would read as the end of a chunked body, so nothing is sent for empty data.
  if (!data.empty()) {
    bool ok;
    if (chunked_) {
      char size[24];
      // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
      int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      ok = sink_.writeAll({std::string_view(size, static_cast<std::size_t>(n)), data, "\r\n"});
    } else {
      ok = sink_.writeAll({data});
    }
    if (!ok) broken_ = true;
  }
  return !broken_ && !truncated;
}

bool ConnWriter::finish() {
  if (hijacked_ || aborted_) return false;
  if (status_ == 0) WriteHeader(200);
  if (streaming_) {
    if (chunked_) {
      if (!broken_ && !sink_.writeAll({"0\r\n\r\n"})) broken_ = true;
    } else if (has_length_ && !head_request_ && written_ != declared_length_) {
      keep_alive_ = false;
    }
    return keep_alive_ && !broken_;
  }
  std::string content_length;
  if (bodyAllowed(status_)) {
    if (!buf_.empty() && !sent_.Has("Content-Type"))
      sent_.Set("Content-Type", DetectContentType(std::string_view(buf_).substr(0, 512)));
    sent_.Del("Transfer-Encoding");
    std::uint64_t declared = 0;
    std::string cl = sent_.Get("Content-Length");
    if (cl.empty() || !parseUint(cl, declared)) {
      sent_.Del("Content-Length");
      // A HEAD answer that wrote nothing does not know its length.
      if (!(head_request_ && buf_.empty())) content_length = std::to_string(buf_.size());
    } else if (!head_request_ && declared != buf_.size()) {
      // The handler's length is what the client reads; end the connection after it.
      keep_alive_ = false;
      if (declared < buf_.size()) buf_.resize(declared);
    }
  } else {
    sent_.Del("Transfer-Encoding");
    // A 304 may carry the length that the full answer would have had; a 204 may not carry one.
    if (status_ != 304) sent_.Del("Content-Length");
    buf_.clear();
  }
  // Comes after the choices above because the head announces whether the connection stays open.
  std::string head = buildHead(content_length);
  head_sent_ = true;
  std::string_view body = head_request_ ? std::string_view{} : std::string_view(buf_);
  if (!sink_.writeAll({head, body})) broken_ = true;
  return keep_alive_ && !broken_;
}

}  // namespace detail
// Makes a single pass over the input, so the ampersands it inserts are not escaped again. Both
// kinds of quote are replaced, which lets Redirect put the result inside a quoted attribute.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace orvex::http
