/*
 * Seals and opens short texts with AES-256-GCM through OpenSSL, using one key that is read from
 * its file, or created there, the first time it is needed. Encrypt and Decrypt follow the same
 * path: getKey supplies the key, newGCM a context with cipher and nonce length set, and a second
 * init call adds key and nonce. The once-guarded outcome in getKey is the only state that calls
 * share. Failures come back as errors, with OpenSSL's queue emptied on the way.
 */
#include "secret/secret.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <mutex>
#include <optional>

#include "base/base64.h"
#include "base/fs.h"
#include "base/paths.h"
#include "secret/secret_internal.h"

namespace orvex::secret {
namespace {

constexpr const char* kKeyFileName = ".orvex_key";

// The text of OpenSSL's most recent error, or fallback when its queue is empty.
std::string sslErrorText(std::string_view fallback) {
  // Takes one code and then empties this thread's queue, so that a later failure cannot report an
  // old error.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Status randomBytes(unsigned char* out, size_t n) {
  // The size test keeps the cast to int from overflowing.
  if (n > INT_MAX || RAND_bytes(out, static_cast<int>(n)) != 1) {
    return Error(sslErrorText("random source failed"));
  }
  return Ok();
}

// Lets every early return after newGCM release the context.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// AES-256 in GCM mode with the key, for sealing (encrypt) or opening.
Result<CipherCtx> newGCM(const std::string& key, bool encrypt) {
  if (key.size() != kKeySize) return Errorf("crypto/aes: invalid key size {}", key.size());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Error("cipher: " + sslErrorText("cannot allocate context"));
  // Only the cipher is chosen here. Key and nonce stay null because the nonce length has to be set
  // before a nonce is passed in.
  int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                   : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  if (ok != 1 || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) {
    return Error("cipher: " + sslErrorText("cannot set up AES-GCM"));
  }
  return ctx;
}

// Decrypt gives this same answer for a wrong key, altered data and a missing tag.
Error authFailed() { return Error("cipher: message authentication failed"); }

// Only a file of exactly 32 bytes is taken as the key. An absent file, or a readable one of
// another size, leads to a new key being written at that path.
Result<std::string> loadOrCreateKey() {
  std::string path = keyPath();
  auto data = fs::ReadFile(path);
  if (data && data->size() == kKeySize) return *data;
  // A key file that exists but cannot be read is left alone: replacing it would make every
  // value sealed with it unreadable for good.
  if (!data && !Is(data.error(), std::errc::no_such_file_or_directory) &&
      !Is(data.error(), std::errc::not_a_directory)) {
    return Wrap(data.error(), "read key");
  }

  std::string key(kKeySize, '\0');
  if (auto st = randomBytes(reinterpret_cast<unsigned char*>(key.data()), key.size()); !st) {
    return Wrap(st.error(), "generate key");
  }
  auto slash = path.find_last_of('/');
  // "/home/u/.orvex_key" gives "/home/u", "/.orvex_key" gives "/", and a bare file name gives ".".
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  (void)fs::MkdirAll(dir, 0700);
  // The key is handed out only once it is on disk; otherwise the next process could not open what
  // this one sealed. A directory that could not be made shows up here as a failed write.
  if (auto st = fs::WriteFileAtomic(path, key, 0600); !st) return Wrap(st.error(), "write key");
  return key;
}

}  // namespace

std::string keyPath() {
  auto home = paths::HomeDir();
  if (!home) return kKeyFileName;
  return fs::Join(*home, kKeyFileName);
}

// A failure is kept as well: after one failed load, each later call gets the same error until the
// process restarts.
Result<std::string> getKey() {
  static std::once_flag once;
  static std::optional<Result<std::string>> outcome;
  std::call_once(once, [] { outcome.emplace(loadOrCreateKey()); });
  return *outcome;
}

Result<std::string> Encrypt(std::string_view plain) {
  if (plain.empty()) return std::string();
  // OpenSSL takes lengths as int, and Decrypt refuses decoded data above INT_MAX, so the whole
  // sealed text must fit.
  if (plain.size() > INT_MAX - kNonceSize - kTagSize) return Error("plaintext too large");
  ORVEX_TRY(std::string key, getKey());
  ORVEX_TRY(CipherCtx ctx, newGCM(key, true));

  // A 5-byte text needs 12 + 5 + 16 = 33 bytes, which become 44 Base64 characters.
  std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // A new nonce for each call, stored in front for Decrypt. GCM loses its protection if a nonce
  // repeats under the same key.
  ORVEX_CHECK(randomBytes(out, kNonceSize));

  int n = 0, fin = 0;
  // The tag exists only after the final step, so it is fetched last and placed right behind the
  // ciphertext.
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), out) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &n, bytes(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + n, &fin) != 1 ||
      static_cast<size_t>(n + fin) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out + kNonceSize + plain.size()) != 1) {
    return Error("cipher: " + sslErrorText("sealing failed"));
  }
  return base64::Encode(sealed);
}

Result<std::string> Decrypt(std::string_view sealed) {
  if (sealed.empty()) return std::string();
  auto raw = base64::Decode(sealed);
  if (!raw) return Wrap(raw.error(), "decode");
  ORVEX_TRY(std::string key, getKey());
  ORVEX_TRY(CipherCtx ctx, newGCM(key, false));
  const std::string& data = *raw;
  if (data.size() < kNonceSize) return Error("ciphertext too short");
  // From 12 to 27 bytes there is a nonce but no room for a full tag. Past this test the
  // subtraction below cannot wrap.
  if (data.size() < kNonceSize + kTagSize || data.size() > INT_MAX) {
    return Wrap(authFailed(), "decrypt");
  }

  size_t clearLen = data.size() - kNonceSize - kTagSize;
  std::string plain(clearLen, '\0');
  // A non-null output buffer even for an empty clear text.
  unsigned char empty = 0;
  auto* out = clearLen > 0 ? reinterpret_cast<unsigned char*>(plain.data()) : &empty;
  // A copy, because the control call takes a non-const pointer.
  std::string tag = data.substr(kNonceSize + clearLen);
  int n = 0, fin = 0;
  // The final step compares the tag, so the tag must be set before it. Until then the clear text
  // is unverified, and on failure it is dropped.
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(data)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &n, bytes(data) + kNonceSize, static_cast<int>(clearLen)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n, &fin) != 1) {
    ERR_clear_error();
    return Wrap(authFailed(), "decrypt");
  }
  return plain;
}

// A key that cannot be loaded also gives false. Valid Base64 long or short makes Decrypt ask for
// the key, which may create the key file; other text never gets that far.
bool IsEncrypted(std::string_view text) {
  if (text.empty() || !base64::Decode(text)) return false;
  auto plain = Decrypt(text);
  return plain && !plain->empty();
}

}  // namespace orvex::secret
