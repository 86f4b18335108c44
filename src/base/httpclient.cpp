/*
 * Performs one blocking HTTP exchange per call on libcurl, with fresh easy and multi handles each
 * time, so concurrent calls share only the one-time library set-up. Do checks the headers, sets
 * the options and drives the multi handle in a loop until the transfer ends or a stop is
 * requested. Meanwhile libcurl calls back into onOpenSocket, onHeader and onWrite, which leave
 * their findings in a Transfer on Do's stack. A callback can only abort with a generic curl error,
 * so Do reads the Transfer's flags afterwards to tell a wanted stop from a failure.
 */
#include "base/httpclient.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

#include "base/strings.h"

namespace orvex::httpclient {
namespace {

constexpr long kMaxRedirects = 10;
constexpr const char* kUserAgent = "orvex";

// Runs before any handle is made. The once_flag lets the first requests of several threads arrive
// together: one initialises the library, the others wait for it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// "Get", "Post": the method as it opens an error text.
std::string opName(std::string_view method) {
  std::string op = strings::ToLower(method);
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

bool hasHeader(const std::vector<Header>& hs, std::string_view name) {
  for (const auto& h : hs) {
    if (strings::EqualFold(h.name, name)) return true;
  }
  return false;
}

// State shared with the transfer callbacks.
struct Transfer {
  const Request* req = nullptr;
  CURL* easy = nullptr;
  Response resp;
  // Body bytes accepted so far. Counted apart from resp.body, which stays empty when on_data takes
  // the chunks, so the cap works in both modes.
  size_t received = 0;
  bool started = false;  // the first body bytes were seen
  bool stoppedByCaller = false;
  bool overLimit = false;  // the cap was exceeded without truncate_body
  std::optional<Error> refused;  // the first address check_address refused
};

// Opens the socket of each connection, after asking the request's check_address.
curl_socket_t onOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* a) {
  auto* t = static_cast<Transfer*>(ud);
  if (purpose == CURLSOCKTYPE_IPCXN && t->req->check_address) {
    if (auto st = t->req->check_address(&a->addr, a->addrlen); !st) {
      // CURL_SOCKET_BAD fails this address only; libcurl may go on to the next one. The first
      // refusal is kept for the error text should none be accepted.
      if (!t->refused) t->refused = st.error();
      return CURL_SOCKET_BAD;
    }
  }
  // SOCK_CLOEXEC keeps the connection from being inherited by a program the process starts
  // meanwhile.
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(data, size * n);
  if (strings::HasPrefix(line, "HTTP/")) {
    // A new response (a redirect or an interim status): only the last one's headers count.
    t->resp.headers.Clear();
    return size * n;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is passed over, as is a line whose name
  // is empty.
  if (colon != std::string_view::npos && colon > 0) {
    t->resp.headers.Add(std::string(line.substr(0, colon)),
                        strings::Trim(line.substr(colon + 1), " \t\r\n"));
  }
  return size * n;
}

// Returning anything but len makes libcurl end the transfer with CURLE_WRITE_ERROR. Each such
// return therefore sets a flag first, from which Do learns whether it was a stop or an exceeded
// cap.
size_t onWrite(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const Request& req = *t->req;
  size_t len = size * n;
  // The final headers are complete once body bytes arrive, so the status is read here for
  // on_response. A response without a body never gets here, and on_response is not called for it.
  if (!t->started) {
    t->started = true;
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->resp.status = static_cast<int>(code);
    if (req.on_response && !req.on_response(t->resp)) {
      t->stoppedByCaller = true;
      return 0;
    }
  }
  std::string_view chunk(data, len);
  bool cut = false;
  // With a cap of 10 and 8 bytes received, a chunk of 5 would make 13: the call fails, or with
  // truncate_body the first 2 bytes are kept. A body of exactly 10 bytes passes uncut.
  if (req.max_body_bytes > 0 && t->received + len > req.max_body_bytes) {
    if (!req.truncate_body) {
      t->overLimit = true;
      return 0;
    }
    chunk = chunk.substr(0, req.max_body_bytes - t->received);
    cut = true;
  }
  t->received += chunk.size();
  if (req.on_data) {
    // The chunk is empty when the cap had already been reached exactly; on_data is not called for
    // nothing.
    if (!chunk.empty() && !req.on_data(chunk)) {
      t->stoppedByCaller = true;
      return 0;
    }
  } else {
    t->resp.body.append(chunk);
  }
  if (cut) {
    t->resp.truncated = true;
    return 0;
  }
  return len;
}

}  // namespace

void Headers::Add(std::string name, std::string value) {
  list_.push_back({std::move(name), std::move(value)});
}

// An absent header and one with an empty value both give ""; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& h : list_) {
    if (strings::EqualFold(h.name, name)) return h.value;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : list_) {
    if (strings::EqualFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

bool Headers::Has(std::string_view name) const { return hasHeader(list_, name); }

Result<Response> Do(const Request& req) {
  globalInit();
  const std::string prefix =
      fmt::format("{} {}: ", opName(req.method.empty() ? "GET" : req.method), Quote(req.url));
  auto fail = [&](std::string_view reason, std::error_code code = {}) {
    return Error(prefix + std::string(reason), code);
  };

  // A CR or LF in a header would end it and start another one (a key that came with
  // "\r\nX-Evil: 1" in it); libcurl sends header lines as they are given. NUL would cut it.
  for (const auto& hd : req.headers) {
    std::string_view both[] = {hd.name, hd.value};
    for (std::string_view part : both) {
      // The length is given because the set contains a NUL, at which a plain literal would end.
      if (part.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return Error(ErrorKind::kInvalid,
                     prefix + "header " + Quote(hd.name) + " holds a CR, LF or NUL character");
      }
    }
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail("cannot create a transfer");
  CURL* h = easy.get();

  Transfer t;
  t.req = &req;
  t.easy = h;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    // curl_slist_append returns the head of the list, the same pointer once the list exists. It is
    // released before the reset, which would otherwise free the list just extended. On failure the
    // old list stays owned.
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& hd : req.headers) {
    // "Name;" sends a header with an empty value ("Name:" would remove it).
    addHeader(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  }
  // A name with nothing after the colon removes a header libcurl would add itself: "Expect:
  // 100-continue" on larger bodies, and the form content type on posted data.
  if (!hasHeader(req.headers, "Expect")) addHeader("Expect:");
  if (!hasHeader(req.headers, "Content-Type")) addHeader("Content-Type:");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Time-outs must not rely on signals, which are process-wide and unsuited to several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (!hasHeader(req.headers, "User-Agent")) curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  // Set through this option, gzip is also decoded by libcurl, so the callbacks and the body cap
  // see decoded bytes. A caller who sends an own Accept-Encoding gets the body as it was sent.
  if (!hasHeader(req.headers, "Accept-Encoding")) {
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  }
  if (req.check_address) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    // An empty string turns off proxies named in the environment too; through one, check_address
    // would see the proxy's address instead of the target's.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  for (const auto& entry : req.resolve) {
    curl_slist* next = curl_slist_append(resolve.get(), entry.c_str());
    if (next != nullptr) {
      (void)resolve.release();
      resolve.reset(next);
    }
  }
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (req.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  }
  if (req.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  }
  if (req.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  }

  std::string method = strings::ToUpper(req.method.empty() ? "GET" : req.method);
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // The explicit size lets the body hold NUL bytes. libcurl does not copy POSTFIELDS, so
    // req.body must stay unchanged until Do returns. A GET with a body also comes this way and
    // gets its method back below.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    // POST stays a plain POST so that a 301/302/303 redirect continues with GET.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return fail("cannot start the transfer");
  bool cancelled = false;
  {
    // Declared after `multi`, so it is gone before the handle is cleaned up.
    std::optional<std::stop_callback<std::function<void()>>> wake;
    if (req.stop.stop_possible()) {
      CURLM* m = multi.get();
      // The callback runs on the thread that requests the stop; curl_multi_wakeup is the multi
      // call allowed from another thread.
      wake.emplace(req.stop, std::function<void()>([m] { curl_multi_wakeup(m); }));
    }
    int running = 1;
    for (;;) {
      // Tested before the first perform, so a request already stopped sends nothing.
      if (req.stop.stop_requested()) {
        cancelled = true;
        break;
      }
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi.get(), h);
        return fail(curl_multi_strerror(mc));
      }
      if (running == 0) break;
      // Sleeps until there is socket activity, a wakeup or a libcurl timer, at most one second.
      mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi.get(), h);
        return fail(curl_multi_strerror(mc));
      }
    }
  }

  CURLcode rc = CURLE_OK;
  if (!cancelled) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
    }
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  long osErrno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  curl_multi_remove_handle(multi.get(), h);

  // Cancellation and the exceeded cap come before rc is looked at: a cancelled transfer has no
  // result, leaving rc at CURLE_OK, and the cap would show only as a write error.
  if (cancelled)
    return fail("context canceled", std::make_error_code(std::errc::operation_canceled));
  if (t.overLimit) {
    return fail(fmt::format("response body exceeds {} bytes", req.max_body_bytes),
                std::make_error_code(std::errc::message_size));
  }
  bool stoppedEarly = rc == CURLE_WRITE_ERROR && (t.stoppedByCaller || t.resp.truncated);
  // A refusal counts only when no connection came about; if another address was accepted, it is
  // ignored.
  if (rc == CURLE_COULDNT_CONNECT && t.refused) return fail(t.refused->message());
  if (rc != CURLE_OK && !stoppedEarly) {
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    reason = strings::TrimSpace(reason);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return fail(reason, std::make_error_code(std::errc::timed_out));
    }
    if (rc == CURLE_TOO_MANY_REDIRECTS)
      return fail(fmt::format("stopped after {} redirects", kMaxRedirects));
    std::error_code ec;
    // Keeps the system's cause, so that a refused connection compares equal to
    // std::errc::connection_refused.
    if (osErrno != 0) ec = std::error_code(static_cast<int>(osErrno), std::generic_category());
    return fail(reason, ec);
  }
  if (stoppedEarly) t.resp.truncated = true;
  // Set again here because onWrite, which also sets it, does not run for a response without a
  // body.
  t.resp.status = static_cast<int>(code);
  if (effective != nullptr) t.resp.url = effective;
  return std::move(t.resp);
}

}  // namespace orvex::httpclient
