// The verifier of downloaded code: streaming SHA-256, Ed25519 keys in PEM form with their pin, and
// signatures over mapped files; and the address rules of the HTTP client.
#include "foundation/verify/package_verify.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "foundation/http/client.h"
#include "foundation/secrets/secrets.h"
#include "support/temp_dir.h"

namespace pelora::foundation {
namespace {

using pelora::testing::TempDir;
using pelora::testing::WriteFile;

// Turns pairs of hex digits into raw bytes. The result may contain zero bytes, as in the key
// prefix used below, so it is only meaningful together with its length. A last unpaired digit is
// ignored.
std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Wraps the Base64 text at 64 characters per line, as PEM does. A 44-byte key gives 60 characters
// and so fits on one line; the line ending can be chosen to imitate files with CRLF.
std::string Pem(const std::string& der, std::string_view eol = "\n") {
  std::string b64 = foundation::EncodeBase64(der);
  std::string out = "-----BEGIN PUBLIC KEY-----" + std::string(eol);
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + std::string(eol);
  return out + "-----END PUBLIC KEY-----" + std::string(eol);
}

// A fresh Ed25519 key pair for one test, freed together with the object. Der feeds the parser
// under test, and Sign makes signatures that belong to that same key.
struct KeyPair {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ~KeyPair() { EVP_PKEY_free(key); }
  std::string Der() const {
    unsigned char* der = nullptr;
    // Given a null pointer, OpenSSL allocates the buffer itself, so the bytes are copied out and
    // the buffer is released with OPENSSL_free.
    int n = i2d_PUBKEY(key, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
  }
  std::string Sign(std::string_view msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t n = sizeof sig;
    // Ed25519 hashes internally, so the digest argument has to stay null, and the message is
    // signed in one call instead of through updates. The signature is 64 bytes long.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), n);
  }
};

TEST(Sha256, StreamingEqualsOneShot) {
  // The fixed digest anchors the one-shot function; otherwise the streaming comparison below could
  // pass with two equal but wrong results.
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.Update("a");
  h.Update("");
  h.Update("bc");
  EXPECT_EQ(h.FinishHex(), Sha256Hex("abc"));
}

TEST(Ed25519PEM, ParsesAndRefuses) {
  KeyPair kp;
  const std::string der = kp.Der();
  auto lf = ParseEd25519PublicKeyPEM(Pem(der));
  // Blanks around the block and CRLF line ends must not matter: both texts have to yield the same
  // raw key.
  auto crlf = ParseEd25519PublicKeyPEM("  " + Pem(der, "\r\n") + "\r\n");
  ASSERT_TRUE(lf && crlf);
  EXPECT_EQ(lf->raw, crlf->raw);
  EXPECT_EQ(lf->der, der);

  struct Case {
    const char* name;
    std::string pem;
    std::string want;  // exact text, or a prefix ending in ": "
  };
  // The length is checked before the algorithm: 44 bytes are a 12-byte prefix plus the 32-byte
  // key. Empty input therefore fails as a length of 0, not as a decoding error.
  for (const auto& c : std::vector<Case>{
           {"45 DER bytes", Pem(der + "x"), "无效的 Ed25519 SPKI 公钥长度: 45 (期望 44)"},
           // An X25519 key has the same length; only the prefix tells them apart.
           {"another algorithm", Pem(Hex("302a300506032b656e032100") + der.substr(12)), "公钥不是 Ed25519 算法的 SPKI 结构"},
           {"not base64", "-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----\n", "解码 PEM 数据失败: "},
           {"empty", "", "无效的 Ed25519 SPKI 公钥长度: 0 (期望 44)"},
       }) {
    auto r = ParseEd25519PublicKeyPEM(c.pem);
    ASSERT_FALSE(r) << c.name;
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().Text().starts_with(c.want)) << c.name << ": " << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.want) << c.name;
    }
  }
}

TEST(Ed25519PEM, ThePinFailsClosed) {
  KeyPair a, b;
  auto key = ParseEd25519PublicKeyPEM(Pem(a.Der()));
  ASSERT_TRUE(key);
  std::string fp = KeyFingerprint(*key);
  // The fingerprint covers the whole DER structure, not just the 32 raw key bytes, so a pin has to
  // be computed over the same form.
  EXPECT_EQ(fp, Sha256Hex(a.Der()));
  std::string upper = fp;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(CheckKeyPin(*key, fp));
  // Case and surrounding white space are ignored, so a pin copied with a line feed still matches.
  EXPECT_TRUE(CheckKeyPin(*key, " " + upper + "\n"));
  // An empty pin must not mean "no check": a forgotten setting refuses the key instead of
  // accepting whichever one arrives.
  auto empty = CheckKeyPin(*key, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "未配置公钥指纹，拒绝使用任何公钥");
  auto other = CheckKeyPin(*key, Sha256Hex(b.Der()));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "公钥指纹不符，拒绝使用该公钥: " + fp);
}

TEST(Ed25519File, VerifiesMappedFiles) {
  TempDir tmp;
  KeyPair kp;
  auto key = ParseEd25519PublicKeyPEM(Pem(kp.Der()));
  ASSERT_TRUE(key);
  // The empty file is a case of its own because mmap refuses a length of zero, yet an empty
  // message still has a valid signature.
  for (std::string content : {std::string(), std::string(100000, 'z')}) {
    WriteFile(tmp / "f.bin", content);
    auto m = MapFile((tmp / "f.bin").string());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size(), content.size());
    std::string sig = kp.Sign(content);
    EXPECT_TRUE(VerifyEd25519(*key, m->bytes(), sig));
    // A signature one byte short is a plain false; the last check uses a well-formed signature
    // that belongs to other content.
    EXPECT_FALSE(VerifyEd25519(*key, m->bytes(), sig.substr(0, 63)));
    EXPECT_FALSE(VerifyEd25519(*key, m->bytes(), kp.Sign(content + "!")));
  }
  EXPECT_FALSE(MapFile((tmp / "missing").string()));
  auto dir = FileSize(tmp.str());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), tmp.str() + ": not a regular file");
}

TEST(HttpAddresses, PlainHttpOnlyOnLoopback) {
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.8.9.10", "::1", "[::1]"}) {
    EXPECT_TRUE(foundation::IsLoopbackHost(host)) << host;
  }
  for (const char* host : {"example.com", "128.0.0.1", "10.0.0.1", "::2", "localhost.example.com", ""}) {
    EXPECT_FALSE(foundation::IsLoopbackHost(host)) << host;
  }
  EXPECT_TRUE(foundation::CheckURL("https://market.example.com/api"));
  EXPECT_TRUE(foundation::CheckURL("http://127.0.0.1:8080/api"));
  EXPECT_TRUE(foundation::CheckURL("http://[::1]:8080/"));
  EXPECT_EQ(foundation::CheckURL("http://market.example.com/").error().Text(),
            "plain http is allowed only to a loopback host, not market.example.com");
  // The scheme is refused even though the host is loopback; the exception for local hosts covers
  // http only.
  EXPECT_EQ(foundation::CheckURL("ftp://127.0.0.1/").error().Text(), "unsupported URL scheme ftp");
  EXPECT_FALSE(foundation::CheckURL("not a url"));
  // Form-style escaping works on UTF-8 bytes: a blank becomes a plus sign, é becomes the two
  // escapes %C3%A9, and ~ stays as it is.
  EXPECT_EQ(foundation::QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
}

// The one-pass check: the signature over the whole file and its SHA-256 from a second reader agree
// with the separate answers, across block edges; a file over the limit is neither verified nor hashed.
TEST(Ed25519File, CheckSignedFileVerifiesAndHashesTogether) {
  TempDir tmp;
  KeyPair kp;
  auto key = ParseEd25519PublicKeyPEM(Pem(kp.Der()));
  ASSERT_TRUE(key);
  // 3 MiB plus 17 is 3,145,745 bytes, so reading in power-of-two blocks ends with a partial block.
  std::string big(3 * (1 << 20) + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 9));
  for (const std::string& content : {std::string(), std::string("abc"), big}) {
    WriteFile(tmp / "f.bin", content);
    const std::string sig = kp.Sign(content);
    // The limit equals the file size here, which shows that it is inclusive.
    auto c = CheckSignedFile(*key, (tmp / "f.bin").string(), sig, content.size(), true);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->size, content.size());
    EXPECT_TRUE(c->signature_valid);
    EXPECT_EQ(c->sha256_hex, Sha256Hex(content));
    auto no_hash = CheckSignedFile(*key, (tmp / "f.bin").string(), sig, content.size(), false);
    ASSERT_TRUE(no_hash);
    EXPECT_TRUE(no_hash->signature_valid);
    EXPECT_EQ(no_hash->sha256_hex, "");
    // A wrong signature is a finding, not an error: the call succeeds and still reports the hash.
    // Callers have to read signature_valid and must not take success as approval.
    auto wrong = CheckSignedFile(*key, (tmp / "f.bin").string(), kp.Sign(content + "!"), content.size(), true);
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(wrong->signature_valid);
    EXPECT_EQ(wrong->sha256_hex, Sha256Hex(content));
  }
  // The file still holds the big content from the last round, now one byte over the limit. The
  // size is reported, but even a correct signature does not count as valid.
  auto over = CheckSignedFile(*key, (tmp / "f.bin").string(), kp.Sign(big), big.size() - 1, true);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->size, big.size());
  EXPECT_FALSE(over->signature_valid);
  EXPECT_EQ(over->sha256_hex, "");
  // A file that cannot be opened, or is no regular file, gives an error and no result.
  auto missing = CheckSignedFile(*key, (tmp / "missing").string(), "", 10, true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("open "));
  auto dir = CheckSignedFile(*key, tmp.str(), "", 10, true);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), tmp.str() + ": not a regular file");
}

}  // namespace
}  // namespace pelora::foundation
