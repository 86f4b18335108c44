// libcrypto on demand, for the executable only, as curl_on_demand.cpp does for libcurl:
// libcrypto binds all its symbols when it is loaded (it is linked with BIND_NOW), which costs
// more than everything a command like `version` does itself, and only sealing keys (secret)
// and its random numbers use it. The tests link libcrypto itself.
//
// A function the program starts to call must be added here: otherwise the linker takes it
// from libcrypto, and the executable loads libcrypto at start again (ldd shows it).
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

namespace {

struct Crypto {
  int (*memcmp_)(const void*, const void*, size_t);
  void (*err_clear)();
  unsigned long (*err_get)();
  void (*err_string)(unsigned long, char*, size_t);
  EVP_CIPHER_CTX* (*ctx_new)();
  void (*ctx_free)(EVP_CIPHER_CTX*);
  int (*ctx_ctrl)(EVP_CIPHER_CTX*, int, int, void*);
  const EVP_CIPHER* (*aes_256_gcm)();
  int (*enc_init)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*,
                  const unsigned char*);
  int (*enc_update)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);
  int (*enc_final)(EVP_CIPHER_CTX*, unsigned char*, int*);
  int (*dec_init)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*,
                  const unsigned char*);
  int (*dec_update)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);
  int (*dec_final)(EVP_CIPHER_CTX*, unsigned char*, int*);
  int (*rand_bytes)(unsigned char*, int);
  int (*digest)(const void*, size_t, unsigned char*, unsigned int*, const EVP_MD*, ENGINE*);
  const EVP_MD* (*sha256)();
  bool ok;
};

template <class F>
bool bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

// Loaded once; never unloaded. Without libcrypto every call fails as OpenSSL reports a
// failure (0, a null context), and a comparison never finds equal.
const Crypto& crypto() {
  static const Crypto c = [] {
    Crypto k{};
    void* lib = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return k;
    k.ok = bind(lib, "CRYPTO_memcmp", k.memcmp_) && bind(lib, "ERR_clear_error", k.err_clear) &&
           bind(lib, "ERR_get_error", k.err_get) && bind(lib, "ERR_error_string_n", k.err_string) &&
           bind(lib, "EVP_CIPHER_CTX_new", k.ctx_new) &&
           bind(lib, "EVP_CIPHER_CTX_free", k.ctx_free) &&
           bind(lib, "EVP_CIPHER_CTX_ctrl", k.ctx_ctrl) &&
           bind(lib, "EVP_aes_256_gcm", k.aes_256_gcm) &&
           bind(lib, "EVP_EncryptInit_ex", k.enc_init) &&
           bind(lib, "EVP_EncryptUpdate", k.enc_update) &&
           bind(lib, "EVP_EncryptFinal_ex", k.enc_final) &&
           bind(lib, "EVP_DecryptInit_ex", k.dec_init) &&
           bind(lib, "EVP_DecryptUpdate", k.dec_update) &&
           bind(lib, "EVP_DecryptFinal_ex", k.dec_final) && bind(lib, "RAND_bytes", k.rand_bytes) &&
           bind(lib, "EVP_Digest", k.digest) && bind(lib, "EVP_sha256", k.sha256);
    return k;
  }();
  return c;
}

}  // namespace

extern "C" {

int CRYPTO_memcmp(const void* a, const void* b, size_t len) {
  return crypto().ok ? crypto().memcmp_(a, b, len) : 1;
}

void ERR_clear_error(void) {
  if (crypto().ok) crypto().err_clear();
}

unsigned long ERR_get_error(void) { return crypto().ok ? crypto().err_get() : 0; }

void ERR_error_string_n(unsigned long e, char* buf, size_t len) {
  if (crypto().ok) {
    crypto().err_string(e, buf, len);
  } else if (len > 0) {
    std::strncpy(buf, "libcrypto.so.3 could not be loaded", len - 1);
    buf[len - 1] = '\0';
  }
}

EVP_CIPHER_CTX* EVP_CIPHER_CTX_new(void) { return crypto().ok ? crypto().ctx_new() : nullptr; }

void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* ctx) {
  if (crypto().ok) crypto().ctx_free(ctx);
}

int EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr) {
  return crypto().ok ? crypto().ctx_ctrl(ctx, type, arg, ptr) : 0;
}

const EVP_CIPHER* EVP_aes_256_gcm(void) { return crypto().ok ? crypto().aes_256_gcm() : nullptr; }

int EVP_EncryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl,
                       const unsigned char* key, const unsigned char* iv) {
  return crypto().ok ? crypto().enc_init(ctx, cipher, impl, key, iv) : 0;
}

int EVP_EncryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in,
                      int inl) {
  return crypto().ok ? crypto().enc_update(ctx, out, outl, in, inl) : 0;
}

int EVP_EncryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
  return crypto().ok ? crypto().enc_final(ctx, out, outl) : 0;
}

int EVP_DecryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl,
                       const unsigned char* key, const unsigned char* iv) {
  return crypto().ok ? crypto().dec_init(ctx, cipher, impl, key, iv) : 0;
}

int EVP_DecryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in,
                      int inl) {
  return crypto().ok ? crypto().dec_update(ctx, out, outl, in, inl) : 0;
}

int EVP_DecryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
  return crypto().ok ? crypto().dec_final(ctx, out, outl) : 0;
}

int RAND_bytes(unsigned char* buf, int num) {
  return crypto().ok ? crypto().rand_bytes(buf, num) : 0;
}

int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size,
               const EVP_MD* type, ENGINE* impl) {
  return crypto().ok ? crypto().digest(data, count, md, size, type, impl) : 0;
}

const EVP_MD* EVP_sha256(void) { return crypto().ok ? crypto().sha256() : nullptr; }

}  // extern "C"
