/*
 * Checks that texts are sealed with AES-256-GCM under a key kept in a file in the home directory,
 * and that damaged, foreign or clear text is refused. sealWith and openWith do the same
 * cryptography directly through OpenSSL, so the stored format is checked independently of Encrypt
 * and Decrypt. The key is loaded, or created, when a call first needs it. A failed load lasts for
 * the whole process, so tests that prepare different key files need a process each.
 */
#include "secret/secret.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <barrier>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "secret/secret_internal.h"
#include "support/temp_home.h"

namespace orvex::secret {
namespace {

namespace fs = std::filesystem;
using orvex::testing::ReadFile;
using orvex::testing::TempHome;
using orvex::testing::WriteFile;

// 32 ASCII characters, exactly the key length of AES-256. OpenSSL reads the key through a bare
// pointer, so a shorter string would be read past its end.
const std::string kKnownKey = "0123456789abcdef0123456789ABCDEF";

fs::path keyFile() { return TempHome() / ".orvex_key"; }

bool hasPrefix(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// Independent AES-256-GCM for checking the sealed form: nonce(12) || ciphertext || tag(16).
std::string sealWith(const std::string& key, const std::string& nonce, const std::string& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // GCM keeps the length of the text, so the buffer needs the plain size plus 16 bytes for the
  // tag.
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, fin = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_EncryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  // Adds no bytes in GCM, but it must run before the tag can be read.
  EVP_EncryptFinal_ex(ctx, o + n, &fin);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return base64::Encode(nonce + out);
}

std::optional<std::string> openWith(const std::string& key, const std::string& sealed) {
  auto raw = base64::Decode(sealed);
  // 12 bytes of nonce and 16 of tag make 28, the size of a sealed empty text.
  if (!raw || raw->size() < 28) return std::nullopt;
  std::string nonce = raw->substr(0, 12), tag = raw->substr(raw->size() - 16);
  std::string ct = raw->substr(12, raw->size() - 28);
  // The spare byte keeps the buffer from being empty when there is no ciphertext; the resize at
  // the end drops it.
  std::string out(ct.size() + 1, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, fin = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_DecryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(ct.data()),
                    static_cast<int>(ct.size()));
  // The tag must be set before the final call, which compares it. Until that returns 1, the text
  // in out is unverified.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  int ok = EVP_DecryptFinal_ex(ctx, o + n, &fin);
  EVP_CIPHER_CTX_free(ctx);
  if (ok != 1) return std::nullopt;
  out.resize(ct.size());
  return out;
}

TEST(SecretTest, SealsAndOpens) {
  // The last sample gives its length explicitly, so the zero byte in the middle is part of the
  // text.
  for (const std::string& plain :
       {std::string("x"), std::string("sk-live-1234567890"), std::string("mot de passe été 🔑"),
        std::string(1000, 'k'), std::string("a\0b", 3)}) {
    auto a = Encrypt(plain);
    auto b = Encrypt(plain);
    ASSERT_TRUE(a && b) << (a ? b.error().message() : a.error().message());
    EXPECT_NE(*a, *b) << "a fresh nonce for each sealing";
    // Base64 turns each started group of 3 bytes into 4 characters. For "x" that is 29 bytes, 10
    // groups and 40 characters.
    EXPECT_EQ(a->size(), (28 + plain.size() + 2) / 3 * 4);
    EXPECT_EQ(Decrypt(*a).value_or("?"), plain);
    EXPECT_EQ(Decrypt(*b).value_or("?"), plain);
    EXPECT_TRUE(IsEncrypted(*a));
  }
  EXPECT_EQ(Encrypt("hello").value_or("").size(), 44u);
}

// The "?" fallback makes an error differ from a valid empty result.
TEST(SecretTest, EmptyTextsNeedNoKey) {
  EXPECT_EQ(Encrypt("").value_or("?"), "");
  EXPECT_EQ(Decrypt("").value_or("?"), "");
  EXPECT_FALSE(IsEncrypted(""));
  EXPECT_FALSE(fs::exists(keyFile()));
}

TEST(SecretTest, FirstSealingCreatesKeyFile) {
  ASSERT_FALSE(fs::exists(keyFile()));
  EXPECT_EQ(keyPath(), keyFile().string());
  auto sealed = Encrypt("hello");
  ASSERT_TRUE(sealed) << sealed.error().message();
  std::string key = ReadFile(keyFile());
  // The file holds the 32 raw key bytes, with no encoding or newline.
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(fs::status(keyFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(openWith(key, *sealed).value_or("?"), "hello");
}

TEST(SecretTest, ExistingKeyFileIsUsed) {
  // Written before the first call, because that is when the key is read.
  WriteFile(keyFile(), kKnownKey);
  auto sealed = Encrypt("sk-abc");
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(openWith(kKnownKey, *sealed).value_or("?"), "sk-abc");

  std::string outside = sealWith(kKnownKey, "nonce-12byte", "opened");
  EXPECT_EQ(Decrypt(outside).value_or("?"), "opened");
  EXPECT_TRUE(IsEncrypted(outside));

  // Opens, but to an empty clear text: not a sealed value.
  std::string emptySealed = sealWith(kKnownKey, "nonce-12byte", "");
  EXPECT_EQ(Decrypt(emptySealed).value_or("?"), "");
  EXPECT_FALSE(IsEncrypted(emptySealed));

  // A well-formed value under another key gets as far as the tag check and fails there.
  std::string otherKey = sealWith(std::string(32, 'z'), "nonce-12byte", "opened");
  auto r = Decrypt(otherKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "decrypt: cipher: message authentication failed");
  EXPECT_EQ(ReadFile(keyFile()), kKnownKey);
}

TEST(SecretTest, KeyFileOfWrongLengthIsReplaced) {
  // One byte short, and readable by others. The replacement must have both the right length and
  // owner-only access.
  WriteFile(keyFile(), std::string(31, 'k'));
  fs::permissions(keyFile(), fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read);
  auto sealed = Encrypt("hello");
  ASSERT_TRUE(sealed) << sealed.error().message();
  std::string key = ReadFile(keyFile());
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(fs::status(keyFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(openWith(key, *sealed).value_or("?"), "hello");
}

TEST(SecretTest, DamagedTextDoesNotOpen) {
  auto sealed = Encrypt("hello");
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 44u);  // no padding: every character carries data
  for (size_t i = 0; i < sealed->size(); ++i) {
    // 'A' and '/' belong to the Base64 alphabet, so they change the bytes and fail at the tag; '*'
    // does not and fails in decoding.
    for (char repl : {'A', '/', '*'}) {
      std::string bad = *sealed;
      // An unchanged text would still open.
      if (bad[i] == repl) continue;
      bad[i] = repl;
      auto r = Decrypt(bad);
      ASSERT_FALSE(r) << "position " << i;
      const std::string& msg = r.error().message();
      EXPECT_TRUE(hasPrefix(msg, "decrypt: ") || hasPrefix(msg, "decode: ")) << msg;
      EXPECT_FALSE(IsEncrypted(bad));
    }
  }
}

TEST(SecretTest, DecryptErrors) {
  struct Case {
    std::string in, error;
  };
  // The space in the first text is at index 3. 11 bytes cannot hold a nonce; 12 can, but leave
  // nothing for a tag, which is reported as failed authentication. 40 bytes split into 12, 12 and
  // 16.
  const Case cases[] = {
      {"not base64!", "decode: illegal base64 data at input byte 3"},
      {base64::Encode("12345678901"), "ciphertext too short"},
      {base64::Encode("123456789012"), "decrypt: cipher: message authentication failed"},
      {base64::Encode(std::string(40, 'x')), "decrypt: cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    auto r = Decrypt(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(SecretTest, ClearKeysAreNotSealed) {
  // Text that is not Base64 is rejected without touching the key.
  for (const char* clear : {"sk-abc_123!", "ghp_token-with-dash", "pass word"}) {
    EXPECT_FALSE(IsEncrypted(clear)) << clear;
  }
  EXPECT_FALSE(fs::exists(keyFile()));
  // Valid Base64 is tried, and fails to open.
  EXPECT_FALSE(IsEncrypted("c2stdGVzdEtleQ=="));
  // 44 characters, as long as a sealed text of five bytes, so length alone cannot tell them apart.
  EXPECT_FALSE(IsEncrypted("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH"));
  // Trying to open a value loads the key, and that creates the file even though nothing was
  // sealed.
  EXPECT_TRUE(fs::exists(keyFile()));
}

TEST(SecretTest, UnwritableKeyFileFailsForTheWholeProcess) {
  // Copied into a string because the pointer from getenv may become invalid once HOME is changed.
  std::string home = getenv("HOME");
  fs::path blocker = WriteFile(TempHome() / "plain-file", "x");
  // A regular file in the middle of the path makes the write fail for any user, root included.
  setenv("HOME", (blocker / "sub").c_str(), 1);
  auto first = Encrypt("hello");
  ASSERT_FALSE(first);
  EXPECT_TRUE(hasPrefix(first.error().message(), "write key: ")) << first.error().message();

  setenv("HOME", home.c_str(), 1);
  // HOME is usable again, yet the first error is repeated and no key file appears: loading is not
  // tried a second time.
  auto again = Encrypt("hello");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), first.error().message());
  auto open = Decrypt(base64::Encode(std::string(40, 'x')));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), first.error().message());
  EXPECT_FALSE(fs::exists(keyFile()));
}

TEST(SecretTest, UnreadableKeyFileIsKept) {
  // A directory in place of the file makes reading fail. This is kept apart from a missing file or
  // a wrong length, both of which lead to a new key.
  fs::create_directories(keyFile() / "inside");
  auto r = Encrypt("hello");
  ASSERT_FALSE(r);
  EXPECT_TRUE(hasPrefix(r.error().message(), "read key: ")) << r.error().message();
  EXPECT_TRUE(fs::is_directory(keyFile() / "inside"));
  // Without a key the question cannot be settled, and the answer is false rather than an error.
  EXPECT_FALSE(IsEncrypted(base64::Encode(std::string(40, 'x'))));
}

TEST(SecretTest, ConcurrentFirstCallsShareOneKey) {
  constexpr int kThreads = 12;
  // Holds the threads until all have arrived, so their first calls compete to create the key.
  std::barrier start(kThreads);
  std::vector<std::string> sealed(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // A failure leaves an empty string, which openWith rejects as too short.
        sealed[i] = Encrypt("secret-" + std::to_string(i)).value_or("");
      });
    }
  }
  std::string key = ReadFile(keyFile());
  ASSERT_EQ(key.size(), 32u);
  for (int i = 0; i < kThreads; ++i) {
    // Each text must open with the key on disk, so a thread that had sealed with a key of its own
    // would be caught here.
    EXPECT_EQ(openWith(key, sealed[i]).value_or("?"), "secret-" + std::to_string(i));
  }
}

}  // namespace
}  // namespace orvex::secret
