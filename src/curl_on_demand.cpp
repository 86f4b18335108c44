// libcurl on demand, for the executable only. libcurl and the libraries it needs (TLS,
// Kerberos, LDAP, IDN, ...) make up two thirds of the work of starting the program: most
// commands (version, help, completion, scan) never send an HTTP request, so the executable
// defines the few curl functions base/httpclient.cpp calls and loads libcurl.so.4 the first
// time one of them is called. The tests link libcurl itself.
//
// The definitions take the place of libcurl's at link time (an object file comes before the
// libraries, and -Wl,--as-needed then drops libcurl from the executable's needs). A function
// httpclient.cpp starts to call must be added to the lists below: otherwise the linker takes
// it from libcurl, and the executable loads libcurl at start again (ldd shows it; a test
// checks).
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

// The functions: name, result, parameters, the arguments passed on, and the result when
// libcurl cannot be loaded (libcurl's own values for a failed start, which httpclient turns
// into its error).
#define ORVEX_CURL_FUNCTIONS(X)                                                               \
  X(curl_global_init, CURLcode, (long flags), (flags), CURLE_FAILED_INIT)                     \
  X(curl_easy_init, CURL*, (void), (), nullptr)                                               \
  X(curl_easy_strerror, const char*, (CURLcode c), (c), "libcurl.so.4 could not be loaded")   \
  X(curl_multi_init, CURLM*, (void), (), nullptr)                                             \
  X(curl_multi_cleanup, CURLMcode, (CURLM * m), (m), CURLM_BAD_HANDLE)                        \
  X(curl_multi_add_handle, CURLMcode, (CURLM * m, CURL * h), (m, h), CURLM_BAD_HANDLE)        \
  X(curl_multi_remove_handle, CURLMcode, (CURLM * m, CURL * h), (m, h), CURLM_BAD_HANDLE)     \
  X(curl_multi_perform, CURLMcode, (CURLM * m, int* running), (m, running), CURLM_BAD_HANDLE) \
  X(curl_multi_poll, CURLMcode,                                                               \
    (CURLM * m, struct curl_waitfd extra[], unsigned int n, int ms, int* ret),                \
    (m, extra, n, ms, ret), CURLM_BAD_HANDLE)                                                 \
  X(curl_multi_wakeup, CURLMcode, (CURLM * m), (m), CURLM_BAD_HANDLE)                         \
  X(curl_multi_info_read, CURLMsg*, (CURLM * m, int* left), (m, left), nullptr)               \
  X(curl_multi_strerror, const char*, (CURLMcode c), (c), "libcurl.so.4 could not be loaded") \
  X(curl_slist_append, struct curl_slist*, (struct curl_slist * l, const char* s), (l, s), nullptr)

// Those without a result, and the two that take one more argument of a type the option says.
#define ORVEX_CURL_OTHERS(X) \
  X(curl_easy_cleanup)       \
  X(curl_slist_free_all)     \
  X(curl_easy_setopt)        \
  X(curl_easy_getinfo)

namespace {

struct Curl {
#define ORVEX_FIELD(name, ...) decltype(&::name) name = nullptr;
  ORVEX_CURL_FUNCTIONS(ORVEX_FIELD)
  ORVEX_CURL_OTHERS(ORVEX_FIELD)
#undef ORVEX_FIELD
  bool ok = false;  // the library and every function of the lists were found
};

template <class F>
bool bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

// Loaded once; never unloaded.
const Curl& curl() {
  static const Curl c = [] {
    Curl k;
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return k;
    k.ok = true;
#define ORVEX_BIND(name, ...) k.ok = bind(lib, #name, k.name) && k.ok;
    ORVEX_CURL_FUNCTIONS(ORVEX_BIND)
    ORVEX_CURL_OTHERS(ORVEX_BIND)
#undef ORVEX_BIND
    return k;
  }();
  return c;
}

}  // namespace

extern "C" {

// The definitions must match libcurl's declarations, so the compiler checks each list entry.
#define ORVEX_FORWARD(name, result, params, args, fallback) \
  result name params { return curl().ok ? curl().name args : fallback; }
ORVEX_CURL_FUNCTIONS(ORVEX_FORWARD)
#undef ORVEX_FORWARD

void curl_easy_cleanup(CURL* h) {
  if (curl().ok) curl().curl_easy_cleanup(h);
}

void curl_slist_free_all(struct curl_slist* list) {
  if (curl().ok) curl().curl_slist_free_all(list);
}

// The one argument after the option is read with the type its option number says, as
// libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  if (!curl().ok) return CURLE_FAILED_INIT;
  auto set = curl().curl_easy_setopt;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = set(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = set(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = set(h, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = set(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = set(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every info is written through a pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  if (!curl().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = curl().curl_easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

}  // extern "C"
