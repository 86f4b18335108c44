// libcurl on demand, for the executable only. libcurl and the libraries it needs (TLS,
// Kerberos, LDAP, IDN, ...) make up two thirds of the work of starting the program: most
// commands (version, help, completion, scan) never send an HTTP request, so the executable
// defines the few curl functions base/httpclient.cpp calls and loads libcurl.so.4 the first
// time one of them is called. The tests link libcurl itself.
//
// The definitions take the place of libcurl's at link time (an object file comes before the
// libraries, and -Wl,--as-needed then drops libcurl from the executable's needs). A function
// httpclient.cpp starts to call must be added here: otherwise the linker takes it from
// libcurl, and the executable loads libcurl at start again (ldd shows it).
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, struct curl_waitfd*, unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  const char* (*multi_strerror)(CURLMcode);
  struct curl_slist* (*slist_append)(struct curl_slist*, const char*);
  void (*slist_free_all)(struct curl_slist*);
  bool ok;
};

template <class F>
bool bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

// Loaded once; never unloaded. Without libcurl every call fails the way libcurl reports a
// failed start (a null handle, CURLE_FAILED_INIT), which httpclient turns into its error.
const Curl& curl() {
  static const Curl c = [] {
    Curl k{};
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return k;
    k.ok = bind(lib, "curl_global_init", k.global_init) &&
           bind(lib, "curl_easy_init", k.easy_init) &&
           bind(lib, "curl_easy_cleanup", k.easy_cleanup) &&
           bind(lib, "curl_easy_setopt", k.easy_setopt) &&
           bind(lib, "curl_easy_getinfo", k.easy_getinfo) &&
           bind(lib, "curl_easy_strerror", k.easy_strerror) &&
           bind(lib, "curl_multi_init", k.multi_init) &&
           bind(lib, "curl_multi_cleanup", k.multi_cleanup) &&
           bind(lib, "curl_multi_add_handle", k.multi_add_handle) &&
           bind(lib, "curl_multi_remove_handle", k.multi_remove_handle) &&
           bind(lib, "curl_multi_perform", k.multi_perform) &&
           bind(lib, "curl_multi_poll", k.multi_poll) &&
           bind(lib, "curl_multi_wakeup", k.multi_wakeup) &&
           bind(lib, "curl_multi_info_read", k.multi_info_read) &&
           bind(lib, "curl_multi_strerror", k.multi_strerror) &&
           bind(lib, "curl_slist_append", k.slist_append) &&
           bind(lib, "curl_slist_free_all", k.slist_free_all);
    return k;
  }();
  return c;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return curl().ok ? curl().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) { return curl().ok ? curl().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* h) {
  if (curl().ok) curl().easy_cleanup(h);
}

// The one argument after the option is read with the type its option number says, as
// libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  if (!curl().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = curl().easy_setopt(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = curl().easy_setopt(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = curl().easy_setopt(h, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = curl().easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = curl().easy_setopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every info is written through a pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  if (!curl().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = curl().easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

const char* curl_easy_strerror(CURLcode code) {
  return curl().ok ? curl().easy_strerror(code) : "libcurl.so.4 could not be loaded";
}

CURLM* curl_multi_init(void) { return curl().ok ? curl().multi_init() : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* m) {
  return curl().ok ? curl().multi_cleanup(m) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  return curl().ok ? curl().multi_add_handle(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  return curl().ok ? curl().multi_remove_handle(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return curl().ok ? curl().multi_perform(m, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra[], unsigned int n, int timeoutMs,
                          int* ret) {
  return curl().ok ? curl().multi_poll(m, extra, n, timeoutMs, ret) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* m) {
  return curl().ok ? curl().multi_wakeup(m) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  return curl().ok ? curl().multi_info_read(m, left) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  return curl().ok ? curl().multi_strerror(code) : "libcurl.so.4 could not be loaded";
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  return curl().ok ? curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (curl().ok) curl().slist_free_all(list);
}

}  // extern "C"
