/*
 * Tests how secrets are sealed into text that starts with dpapi: and opened again, and what comes
 * back when that fails. The key sits in a file named by an environment variable; the fixture
 * points it into a temporary folder, and the first sealing creates it. On reading, a dpapi: value
 * that cannot be opened gives an empty string, an older enc: value that cannot be opened comes
 * back unchanged, and text without a prefix passes through. Encrypt reports failure as an empty
 * string, Protect as an error with a text.
 */
#include "foundation/secrets/secrets.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "platform/secret_store.h"
#include "support/temp_dir.h"

namespace pelora::foundation {
namespace {

using pelora::testing::ReadFile;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

// Points the process's secret store at a key file inside a fresh folder for the test's duration.
class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override { UseKeyFile(dir_ / "keys" / "secret.key"); }
  void TearDown() override { ::unsetenv("PELORA_SECRET_KEY_FILE"); }
  static void UseKeyFile(const std::filesystem::path& p) { ::setenv("PELORA_SECRET_KEY_FILE", p.c_str(), 1); }

  TempDir dir_;
};

TEST_F(SecretsTest, RoundTripWritesProtectedFormAndPrivateKeyFile) {
  // The last secret holds a zero byte, and its length of 3 is given explicitly because the literal
  // would otherwise end at that byte. It shows that lengths are carried through and not guessed
  // from a terminator.
  const std::vector<std::string> secrets = {"sk-1234567890abcdef", "密钥 with blanks ", std::string(1000, 'x'),
                                            std::string("a\0b", 3)};
  for (const std::string& secret : secrets) {
    std::string stored = Encrypt(secret);
    ASSERT_TRUE(stored.starts_with("dpapi:")) << stored;
    EXPECT_EQ(stored.find(secret), std::string::npos);
    EXPECT_TRUE(IsEncrypted(stored));
    EXPECT_EQ(Decrypt(stored), secret);
  }
  // Two protections of one secret differ (fresh nonce each time).
  EXPECT_NE(Encrypt("same"), Encrypt("same"));

  auto key_file = dir_ / "keys" / "secret.key";
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  // Only the owner may read the key file or enter its folder, since whoever has the key can open
  // the stored secrets.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string key_text = ReadFile(key_file);
  EXPECT_EQ(key_text.size(), 65u);  // 64 hex digits and a line feed
}

TEST_F(SecretsTest, EmptyInputsGiveEmpty) {
  EXPECT_EQ(Encrypt(""), "");
  EXPECT_EQ(Decrypt(""), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "keys" / "secret.key"));  // nothing protected, no key made
}

TEST_F(SecretsTest, ValueFromAnotherKeyReadsEmptyWithWarningThatHidesIt) {
  std::string stored = Encrypt("sk-other-user-secret");
  ASSERT_FALSE(stored.empty());
  UseKeyFile(dir_ / "other" / "secret.key");
  // Makes a valid second key exist, so that the read below fails because of the wrong key and not
  // because of a missing file.
  ASSERT_FALSE(Encrypt("make the second key").empty());

  auto logger = Logger::NewLoggerWithDir((dir_ / "logs").string());
  EXPECT_EQ(Decrypt(stored, logger.get()), "");
  logger->Close();
  std::string log = ReadFile(dir_ / "logs" / ("app-" + format::LocalDate(RealClock().Now()) + ".log"));
  EXPECT_NE(log.find("[警告] [Secrets]"), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-other-user-secret"), std::string::npos);
  // Cutting the 6 characters of "dpapi:" leaves the sealed text, which must not reach the log
  // either.
  EXPECT_EQ(log.find(stored.substr(6)), std::string::npos);
}

TEST_F(SecretsTest, DecryptOfMalformedOrForeignValues) {
  // The last row decodes to 40 bytes, a 12-byte nonce with 28 bytes after it, so it gets past the
  // length check and fails only when it is opened.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"sk-plain-key", "sk-plain-key"},   // hand-written key
      {"dpapi:", ""},                     // nothing sealed
      {"dpapi:%%%notbase64", ""},         // broken base64
      {"dpapi:AAAA", ""},                 // too short to be sealed
      {"enc:", "enc:"},                   // legacy prefix alone
      {"enc:%%%", "enc:%%%"},             // legacy with broken base64
      {"enc:AAAA", "enc:AAAA"},           // shorter than a nonce
      {"enc:" + EncodeBase64(std::string(40, 'z')), "enc:" + EncodeBase64(std::string(40, 'z'))},  // no key opens it
  };
  for (const auto& c : cases) EXPECT_EQ(Decrypt(c.in), c.want) << c.in;
  // Reading never creates a key file.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "keys" / "secret.key"));
}

TEST_F(SecretsTest, LegacyFormOpensWithLegacyKeyOrKeyFile) {
  // The older form is Base64 over the 12-byte nonce followed by the sealed bytes, built here by
  // hand.
  std::string nonce(12, '\x07');
  auto sealed = platform::SealGcm(LegacyKey(), nonce, "legacy-secret", {});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(Decrypt("enc:" + EncodeBase64(nonce + *sealed)), "legacy-secret");

  // A value sealed under the user's key file (the file-based source asked first).
  ASSERT_FALSE(Encrypt("create the key").empty());
  std::string hex = ReadFile(dir_ / "keys" / "secret.key");
  std::string key;
  // Reads the 64 hex digits into the 32 key bytes and stops before the line feed at the end of the
  // file.
  for (size_t i = 0; i < 64; i += 2) key += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  auto sealed2 = platform::SealGcm(key, nonce, "file-key-secret", {});
  ASSERT_TRUE(sealed2);
  EXPECT_EQ(Decrypt("enc:" + EncodeBase64(nonce + *sealed2)), "file-key-secret");

  // A tampered tag leaves the value as it is.
  std::string bad = nonce + *sealed;
  // Flips a single bit of the last byte, which is enough to make the authentication fail.
  bad.back() ^= 1;
  EXPECT_EQ(Decrypt("enc:" + EncodeBase64(bad)), "enc:" + EncodeBase64(bad));
}

TEST_F(SecretsTest, IsEncryptedTable) {
  EXPECT_FALSE(IsEncrypted(""));
  EXPECT_FALSE(IsEncrypted("sk-abc"));
  EXPECT_FALSE(IsEncrypted("DPAPI:abc"));
  EXPECT_TRUE(IsEncrypted("dpapi:"));
  EXPECT_TRUE(IsEncrypted("enc:abc"));
}

TEST_F(SecretsTest, DamagedKeyFileFailsWithoutReplacingIt) {
  WriteFile(dir_ / "keys" / "secret.key", "not a key\n");
  EXPECT_EQ(Encrypt("sk-abc"), "");
  auto r = Protect("sk-abc");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("damaged"), std::string::npos) << r.error().Text();
  EXPECT_EQ(r.error().Text().find("sk-abc"), std::string::npos);
  // The damaged file must stay: writing a new key over it would make the values sealed under the
  // old one unreadable for good, even if the file could be restored.
  EXPECT_EQ(ReadFile(dir_ / "keys" / "secret.key"), "not a key\n");
}

TEST_F(SecretsTest, UnwritableKeyLocationFails) {
  WriteFile(dir_ / "blocker", "a file where the key folder should be");
  // The parent of the key path is a regular file, so the folder cannot be created.
  UseKeyFile(dir_ / "blocker" / "secret.key");
  EXPECT_EQ(Encrypt("sk-abc"), "");
  EXPECT_FALSE(Protect("sk-abc"));
}

TEST_F(SecretsTest, ConcurrentFirstUseAgreesOnOneKey) {
  auto path = (dir_ / "race" / "secret.key").string();
  std::vector<std::unique_ptr<platform::SecretStore>> stores;
  // Separate stores share nothing in memory, so they can agree only through the key file that they
  // all try to create.
  for (int i = 0; i < 8; ++i) stores.push_back(std::make_unique<platform::SecretStore>(path));
  std::vector<std::string> sealed(stores.size());
  {
    // The inner scope joins the threads before the results are read. Each thread writes only its
    // own element of a vector sized beforehand, so no lock is needed.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < stores.size(); ++i) {
      threads.emplace_back([&, i] { sealed[i] = stores[i]->Protect("shared").value_or(""); });
    }
  }
  for (size_t i = 0; i < stores.size(); ++i) {
    ASSERT_FALSE(sealed[i].empty());
    // Each value is opened by the next store, the last one by the first; a store that had kept a
    // key of its own would fail here.
    auto opened = stores[(i + 1) % stores.size()]->Unprotect(sealed[i]);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(*opened, "shared");
  }
}

TEST(Base64Test, EncodeDecodeTable) {
  struct Case {
    std::string raw, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.raw), c.text);
    auto d = DecodeBase64(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.raw);
  }
  // Decoding is strict about padding: it must be present, complete and at the end only. Line
  // breaks are the exception, as the next check shows.
  for (std::string bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "=Zg="}) EXPECT_FALSE(DecodeBase64(bad)) << bad;
  EXPECT_EQ(DecodeBase64("Zm9v\r\nYg==").value_or("?"), "foob");
}

}  // namespace
}  // namespace pelora::foundation
