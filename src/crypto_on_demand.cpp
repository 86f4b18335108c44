// libcrypto on demand, for the executable only, as curl_on_demand.cpp does for libcurl:
// libcrypto binds all its symbols when it is loaded (it is linked with BIND_NOW), which costs
// more than everything a command like `version` does itself, and only sealing keys, file
// fingerprints and random numbers use it. The tests link libcrypto itself.
//
// A function the program starts to call must be added to the lists below: otherwise the
// linker takes it from libcrypto, and the executable loads libcrypto at start again (ldd
// shows it; a test checks).
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

// The functions: name, result, parameters, the arguments passed on, and the result when
// libcrypto cannot be loaded (OpenSSL's own failure values; a comparison never finds equal).
#define ORVEX_CRYPTO_FUNCTIONS(X)                                                                  \
  X(CRYPTO_memcmp, int, (const void* a, const void* b, size_t n), (a, b, n), 1)                    \
  X(ERR_get_error, unsigned long, (void), (), 0)                                                   \
  X(EVP_CIPHER_CTX_new, EVP_CIPHER_CTX*, (void), (), nullptr)                                      \
  X(EVP_CIPHER_CTX_ctrl, int, (EVP_CIPHER_CTX * c, int type, int arg, void* ptr),                  \
    (c, type, arg, ptr), 0)                                                                        \
  X(EVP_aes_256_gcm, const EVP_CIPHER*, (void), (), nullptr)                                       \
  X(EVP_EncryptInit_ex, int,                                                                       \
    (EVP_CIPHER_CTX * c, const EVP_CIPHER* t, ENGINE* e, const unsigned char* k,                   \
     const unsigned char* iv),                                                                     \
    (c, t, e, k, iv), 0)                                                                           \
  X(EVP_EncryptUpdate, int,                                                                        \
    (EVP_CIPHER_CTX * c, unsigned char* out, int* outl, const unsigned char* in, int inl),         \
    (c, out, outl, in, inl), 0)                                                                    \
  X(EVP_EncryptFinal_ex, int, (EVP_CIPHER_CTX * c, unsigned char* out, int* outl), (c, out, outl), \
    0)                                                                                             \
  X(EVP_DecryptInit_ex, int,                                                                       \
    (EVP_CIPHER_CTX * c, const EVP_CIPHER* t, ENGINE* e, const unsigned char* k,                   \
     const unsigned char* iv),                                                                     \
    (c, t, e, k, iv), 0)                                                                           \
  X(EVP_DecryptUpdate, int,                                                                        \
    (EVP_CIPHER_CTX * c, unsigned char* out, int* outl, const unsigned char* in, int inl),         \
    (c, out, outl, in, inl), 0)                                                                    \
  X(EVP_DecryptFinal_ex, int, (EVP_CIPHER_CTX * c, unsigned char* out, int* outl), (c, out, outl), \
    0)                                                                                             \
  X(EVP_Digest, int,                                                                               \
    (const void* data, size_t n, unsigned char* md, unsigned int* size, const EVP_MD* type,        \
     ENGINE* e),                                                                                   \
    (data, n, md, size, type, e), 0)                                                               \
  X(EVP_sha256, const EVP_MD*, (void), (), nullptr)                                                \
  X(RAND_bytes, int, (unsigned char* buf, int n), (buf, n), 0)

// The functions without a result: name, parameters, arguments.
#define ORVEX_CRYPTO_PROCEDURES(X)                  \
  X(ERR_clear_error, (void), ())                    \
  X(EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * c), (c)) \
  X(ERR_error_string_n, (unsigned long e, char* buf, size_t len), (e, buf, len))

namespace {

struct Crypto {
#define ORVEX_FIELD(name, ...) decltype(&::name) name = nullptr;
  ORVEX_CRYPTO_FUNCTIONS(ORVEX_FIELD)
  ORVEX_CRYPTO_PROCEDURES(ORVEX_FIELD)
#undef ORVEX_FIELD
  bool ok = false;  // the library and every function of the lists were found
};

template <class F>
bool bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

// Loaded once; never unloaded.
const Crypto& crypto() {
  static const Crypto c = [] {
    Crypto k;
    void* lib = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return k;
    k.ok = true;
#define ORVEX_BIND(name, ...) k.ok = bind(lib, #name, k.name) && k.ok;
    ORVEX_CRYPTO_FUNCTIONS(ORVEX_BIND)
    ORVEX_CRYPTO_PROCEDURES(ORVEX_BIND)
#undef ORVEX_BIND
    return k;
  }();
  return c;
}

}  // namespace

extern "C" {

// The definitions must match OpenSSL's declarations, so the compiler checks each list entry.
#define ORVEX_FORWARD(name, result, params, args, fallback) \
  result name params { return crypto().ok ? crypto().name args : fallback; }
ORVEX_CRYPTO_FUNCTIONS(ORVEX_FORWARD)
#undef ORVEX_FORWARD

void ERR_clear_error(void) {
  if (crypto().ok) crypto().ERR_clear_error();
}

void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* c) {
  if (crypto().ok) crypto().EVP_CIPHER_CTX_free(c);
}

void ERR_error_string_n(unsigned long e, char* buf, size_t len) {
  if (crypto().ok) {
    crypto().ERR_error_string_n(e, buf, len);
  } else if (len > 0) {
    std::strncpy(buf, "libcrypto.so.3 could not be loaded", len - 1);
    buf[len - 1] = '\0';
  }
}

}  // extern "C"
