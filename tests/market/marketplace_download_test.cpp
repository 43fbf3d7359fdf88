// Package download, the pinned signing key and the signature check, against tools/fake_market serving
// packages signed with a key this test made.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "foundation/errors/codes.h"
#include "foundation/log/logger.h"
#include "foundation/secrets/secrets.h"
#include "market/marketplace_client.h"
#include "market_fixture.h"

namespace pelora::market {
namespace {

using namespace testing;

// Builds the plugin detail answer, which the client reads before a download. The body's id is the
// number 12 whatever `id` is passed, since `id` shapes only the path, and an empty `min_sdk`
// leaves the field out instead of sending an empty string.
json DetailRoute(const std::string& id, const std::string& min_sdk = "") {
  json data = {{"id", 12}, {"name", "Plugin"}, {"version", "1.0.0"}};
  if (!min_sdk.empty()) data["min_sdk_version"] = min_sdk;
  return {{"path", "/api/plugins/" + id}, {"body_json", Envelope(data)}};
}

// Each test gets its own folder, logger, signing key and client cache. `tmp_` has to stay the
// first member: the logger, the key and both paths are initialised from it, and it is destroyed
// after them. `downloads_` lies inside `cache_`.
class MarketDownloadTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
  SigningKey key_ = MakeSigningKey(tmp_.path());
  std::filesystem::path downloads_ = tmp_ / "marketplace" / "downloads";
  std::filesystem::path cache_ = tmp_ / "marketplace";

  // Writes `size` bytes that are the same on each run and returns the path. They start 7, 138, 18
  // (2 * 131 + 7 = 269, less 251). They do not form a zip archive, which is enough here because
  // these tests never unpack the file.
  std::string Package(const std::string& name, size_t size) {
    std::string bytes;
    for (size_t i = 0; i < size; ++i) bytes += static_cast<char>((i * 131 + 7) % 251);
    WriteFile(tmp_ / name, bytes);
    return (tmp_ / name).string();
  }
  // `hash` and `signature` are JSON values so that they can act as switches: true has the server
  // announce the real value and false drops the header. A string given for `hash` is announced as
  // it stands.
  json PackageEntry(const std::string& file, json hash = true, json signature = true) {
    return {{"id", "12"},     {"version", "1.0.0"}, {"file", file},
            {"private_key", key_.private_pem_path}, {"hash", hash}, {"signature", signature}};
  }
  // Pins the fixture's key unless the test chose a fingerprint. An empty pin is overwritten here,
  // so a test of a missing pin must pass something else. Clients made here share `cache_`, so a
  // key cached by one is found by the next.
  MarketplaceClient Client(const FakeMarket& m, MarketplaceClientOptions o = {}) {
    if (o.key_fingerprint.empty()) o.key_fingerprint = key_.fingerprint;
    return MarketplaceClient(m.url(), logger_, cache_.string(), o);
  }
  std::vector<std::string> Downloads() { return FileNames(downloads_); }
};

TEST_F(MarketDownloadTest, ASignedPackageIsStoredInAFileOfItsOwnAndVerifies) {
  std::string pkg = Package("pkg.zip", 300000);
  FakeMarket m(tmp_.path(), {{"routes", {DetailRoute("12"), PublicKeyRoute(key_.public_pem)}},
                             {"packages", {PackageEntry(pkg)}}});
  auto client = Client(m);
  auto a = client.DownloadPlugin("tok-123", "12", "full", downloads_.string());
  ASSERT_TRUE(a) << a.error().Text();
  // The variant is in capitals on purpose: the result and the query string below must carry it as
  // `lite`, while `full` adds no query.
  auto b = client.DownloadPlugin("tok-123", "12", "LITE", downloads_.string());
  ASSERT_TRUE(b) << b.error().Text();

  EXPECT_NE(a->ZipPath, b->ZipPath);  // two downloads of one version never share a file
  EXPECT_EQ(ReadFile(a->ZipPath), ReadFile(pkg));
  EXPECT_EQ(a->FileHash, foundation::Sha256Hex(ReadFile(pkg)));
  EXPECT_EQ(a->Version, "1.0.0");
  EXPECT_EQ(a->Variant, "full");
  EXPECT_EQ(b->Variant, "lite");
  EXPECT_EQ(a->PluginInfo.Name, "Plugin");
  EXPECT_TRUE(std::filesystem::path(a->ZipPath).filename().string().starts_with("12-v1.0.0-"));
  struct stat st{};
  ASSERT_EQ(::stat(a->ZipPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto reqs = m.Requests();
  // Each download asks first for the detail and then for the package, so two calls give four
  // requests and the package requests sit at index 1 and 3.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1]["target"], "/api/plugins/12/download");
  EXPECT_EQ(reqs[3]["target"], "/api/plugins/12/download?variant=lite");
  EXPECT_EQ(reqs[1]["headers"]["authorization"], "Bearer tok-123");
  EXPECT_EQ(reqs[1]["headers"]["x-client-sdk-version"], "1.0.0");
  EXPECT_EQ(reqs[1]["headers"]["x-device-id"].get<std::string>().size(), 32u);

  ASSERT_TRUE(client.VerifySignature(a->ZipPath, a->Signature));
  ASSERT_TRUE(client.VerifySignature(b->ZipPath, b->Signature));
  EXPECT_EQ(m.Requests().size(), 5u);  // the key was fetched once, then read from the cache
  EXPECT_EQ(ReadFile(cache_ / "marketplace_public_key.pem"), key_.public_pem);
  EXPECT_EQ(ReadFile(cache_ / "marketplace_public_key.fingerprint"), "market-fp");

  client.CleanupDownload(a->ZipPath);
  client.CleanupDownload(b->ZipPath);
  EXPECT_TRUE(Downloads().empty());
  EXPECT_EQ(LogText(tmp_.path()).find("tok-123"), std::string::npos);
}

// Runs one package through different announced hashes. A missing header is accepted, letters are
// compared without regard to case, and a mismatch stores nothing and reports both values cut to 16
// characters.
TEST_F(MarketDownloadTest, HashHeaderVariants) {
  std::string pkg = Package("pkg.zip", 5000);
  std::string hash = foundation::Sha256Hex(ReadFile(pkg));
  std::string upper = hash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    json hash;
    std::string want_error;  // "" = stored
  };
  for (const auto& c : std::vector<Case>{
           {"no hash header", false, ""},
           {"upper-case hash", upper, ""},
           {"another hash", std::string(64, 'a'),
            "文件哈希校验失败: 期望 aaaaaaaaaaaaaaaa, 实际 " + hash.substr(0, 16)},
           {"a short announced value is shown whole", "abc", "文件哈希校验失败: 期望 abc, 实际 " + hash.substr(0, 16)},
       }) {
    FakeMarket m(tmp_.path(), {{"routes", {DetailRoute("12")}}, {"packages", {PackageEntry(pkg, c.hash)}}});
    auto r = Client(m).DownloadPlugin("", "12", "full", downloads_.string());
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->FileHash, hash);
      std::filesystem::remove(r->ZipPath);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.want_error) << c.name;
    }
    EXPECT_TRUE(Downloads().empty()) << c.name;
  }
}

// A missing signature is noticed before anything is prepared on disk, so the test wants the folder
// itself to be absent, not merely empty.
TEST_F(MarketDownloadTest, NoSignatureHeaderWritesNothing) {
  std::string pkg = Package("pkg.zip", 5000);
  FakeMarket m(tmp_.path(), {{"routes", {DetailRoute("12")}}, {"packages", {PackageEntry(pkg, true, false)}}});
  auto r = Client(m).DownloadPlugin("", "12", "full", downloads_.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "响应中缺少 X-Plugin-Signature 签名头");
  EXPECT_FALSE(std::filesystem::exists(downloads_));
}

// With a cap of 100000 bytes, a package of 100000 is stored whole and one of 100001 is refused.
// The signature check applies the same limit by itself, because it is handed a path and cannot
// rely on a download having measured the file.
TEST_F(MarketDownloadTest, TheSizeCapIsExact) {
  const uint64_t cap = 100000;
  std::string exact = Package("exact.zip", cap);
  std::string over = Package("over.zip", cap + 1);
  MarketplaceClientOptions o;
  o.max_package_size = cap;
  {
    FakeMarket m(tmp_.path(), {{"routes", {DetailRoute("12")}}, {"packages", {PackageEntry(exact)}}});
    auto r = Client(m, o).DownloadPlugin("", "12", "full", downloads_.string());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(std::filesystem::file_size(r->ZipPath), cap);
    std::filesystem::remove(r->ZipPath);
  }
  {
    FakeMarket m(tmp_.path(), {{"routes", {DetailRoute("12"), PublicKeyRoute(key_.public_pem)}},
                               {"packages", {PackageEntry(over)}}});
    auto client = Client(m, o);
    auto r = client.DownloadPlugin("", "12", "full", downloads_.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "插件包超过大小上限 100000 字节，拒绝保存");
    EXPECT_TRUE(Downloads().empty());
    // The refused package was not stored, so the source file is passed instead. The signature is
    // 64 filler bytes; the error names the size, which shows that the size is judged before the
    // signature.
    auto st = client.VerifySignature(over, foundation::EncodeBase64(std::string(64, 's')));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "插件包超过大小上限 100000 字节，拒绝验签");
  }
}

// Of the 5000 bytes the server answers with, 1024 may reach the error text, so a large error page
// cannot flood it. Request 0 is the detail and request 1 the refused download.
TEST_F(MarketDownloadTest, ARefusalShowsTheFirst1024BytesAndNoTokenMeansNoAuthorization) {
  FakeMarket m(tmp_.path(), {{"routes",
                              {DetailRoute("12"),
                               {{"path", "/api/plugins/12/download"}, {"status", 403}, {"body_size", 5000}}}}});
  auto r = Client(m).DownloadPlugin("", "12", "full", downloads_.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "下载失败 (HTTP 403): " + std::string(1024, 'x'));
  EXPECT_FALSE(m.Requests().at(1)["headers"].contains("authorization"));
  EXPECT_FALSE(std::filesystem::exists(downloads_));
}

// The client provides SDK 1.0.0. A requirement of 1.0.1 is higher and refused, 1.0 counts as no
// higher than 1.0.0, and the empty string makes DetailRoute omit the field, which means no
// requirement.
TEST_F(MarketDownloadTest, AHigherSDKRequirementIsRefusedBeforeAnyDownload) {
  std::string pkg = Package("pkg.zip", 100);
  for (std::string sdk : {"1.0.1", "1.0", ""}) {
    FakeMarket m(tmp_.path(), {{"routes", {DetailRoute("12", sdk)}}, {"packages", {PackageEntry(pkg)}}});
    auto r = Client(m).DownloadPlugin("", "12", "full", downloads_.string());
    if (sdk == "1.0.1") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(foundation::IsUserFacing(r.error()));
      EXPECT_EQ(r.error().Text(),
                "插件需要宿主插件 SDK 1.0.1 及以上版本，当前主程序仅提供 1.0.0，请先升级主程序后再安装/升级该插件");
      EXPECT_EQ(m.Requests().size(), 1u);  // the detail only
    } else {
      ASSERT_TRUE(r) << sdk << ": " << r.error().Text();
      std::filesystem::remove(r->ZipPath);
    }
  }
}

// The id goes into the request path and the stored file name, so it is checked before a request is
// sent. One client and one server serve the whole loop, so the empty request list at the end
// covers the seven ids together.
TEST_F(MarketDownloadTest, UnsafeIdsAskNothing) {
  FakeMarket m(tmp_.path(), {{"routes", {DetailRoute("12")}}});
  auto client = Client(m);
  for (std::string id : {"../x", "a:b", "a/b", "a\\b", "", "a\nb", ".."}) {
    auto r = client.DownloadPlugin("", id, "full", downloads_.string());
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().Text().starts_with("插件 ID 不合法: ")) << r.error().Text();
  }
  EXPECT_TRUE(m.Requests().empty());
}

TEST_F(MarketDownloadTest, BrokenBodiesAndBadVersionsLeaveNoFile) {
  // Both header sets carry a signature, so the client gets past the check for a missing one. The
  // version goes into the stored file name, where `../1.0` would point to the folder above.
  json sig_headers = {{"X-Plugin-Signature", "c2ln"}, {"X-Plugin-Version", "1.0.0"}};
  json bad_version = {{"X-Plugin-Signature", "c2ln"}, {"X-Plugin-Version", "../1.0"}};
  struct Case {
    const char* name;
    json route;
    std::string want_prefix;
  };
  // The first two bodies stop after 70000 of 200000 bytes, once with a Content-Length to compare
  // against and once without. Both must remove the partial file. The loop variable is not const
  // because the path is filled in below.
  for (auto& c : std::vector<Case>{
           {"cut short of its Content-Length",
            {{"headers", sig_headers}, {"body_size", 200000}, {"cut_after", 70000}}, "写入文件失败: "},
           {"chunked, connection dropped",
            {{"headers", sig_headers}, {"body_size", 200000}, {"cut_after", 70000}, {"content_length", false}},
            "写入文件失败: "},
           {"a version naming another folder", {{"headers", bad_version}, {"body_size", 10}}, "插件版本号不合法: "},
       }) {
    c.route["path"] = "/api/plugins/12/download";
    FakeMarket m(tmp_.path(), {{"routes", {DetailRoute("12"), c.route}}});
    auto r = Client(m).DownloadPlugin("", "12", "full", downloads_.string());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with(c.want_prefix)) << c.name << ": " << r.error().Text();
    EXPECT_TRUE(Downloads().empty()) << c.name;
  }
}

// ---- the signing key ----

TEST_F(MarketDownloadTest, TamperedPackagesAndShortSignaturesFail) {
  std::string pkg = Package("pkg.zip", 4096);
  FakeMarket m(tmp_.path(), {{"routes", {DetailRoute("12"), PublicKeyRoute(key_.public_pem)}},
                             {"packages", {PackageEntry(pkg)}}});
  auto client = Client(m);
  auto r = client.DownloadPlugin("", "12", "full", downloads_.string());
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(client.VerifySignature(r->ZipPath, r->Signature));
  // The download's own hash, in either case, passes with the signature; another is refused after it.
  std::string upper = r->FileHash;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(client.VerifySignature(r->ZipPath, r->Signature, r->FileHash));
  ASSERT_TRUE(client.VerifySignature(r->ZipPath, r->Signature, upper));
  auto other_hash = client.VerifySignature(r->ZipPath, r->Signature, std::string(64, 'a'));
  ASSERT_FALSE(other_hash);
  EXPECT_EQ(other_hash.error().Text(), "文件哈希校验失败: 期望 aaaaaaaaaaaaaaaa, 实际 " + r->FileHash.substr(0, 16));

  auto sig = foundation::DecodeBase64(r->Signature);
  ASSERT_TRUE(sig);
  // Cutting the decoded signature to 63 bytes and encoding it again gives valid base64 of the
  // wrong length, which must end in the ordinary mismatch error and not in a decoding error.
  auto short_sig = client.VerifySignature(r->ZipPath, foundation::EncodeBase64(sig->substr(0, 63)));
  ASSERT_FALSE(short_sig);
  EXPECT_EQ(short_sig.error().Text(), "签名验证失败: 插件包可能被篡改");

  std::string bytes = ReadFile(r->ZipPath);
  // One bit changes and the length stays 4096, so the content alone has to give the change away.
  bytes[1234] ^= 0x01;
  WriteFile(r->ZipPath, bytes);
  auto flipped = client.VerifySignature(r->ZipPath, r->Signature);
  ASSERT_FALSE(flipped);
  EXPECT_EQ(flipped.error().Text(), "签名验证失败: 插件包可能被篡改");
  // The signature is judged first: a tampered file with its stale hash names the signature.
  auto flipped_hash = client.VerifySignature(r->ZipPath, r->Signature, r->FileHash);
  ASSERT_FALSE(flipped_hash);
  EXPECT_EQ(flipped_hash.error().Text(), "签名验证失败: 插件包可能被篡改");

  auto bad_b64 = client.VerifySignature(r->ZipPath, "not base64!");
  ASSERT_FALSE(bad_b64);
  EXPECT_TRUE(bad_b64.error().Text().starts_with("解码签名失败: "));
  auto missing = client.VerifySignature((tmp_ / "missing.zip").string(), r->Signature);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("读取文件信息失败: "));
}

// A cached key is used only if it matches the pin. An empty file and a well-formed but different
// key must each lead to one fetch and be overwritten by the fetched key.
TEST_F(MarketDownloadTest, TheKeyCacheIsRefilledWhenEmptyOrForeign) {
  std::string pkg = Package("pkg.zip", 1000);
  SigningKey other = MakeSigningKey(tmp_.path(), "other.pem");
  std::string sig_text;
  {
    // The signature of the package, as the market announces it.
    FakeMarket m(tmp_.path(), {{"routes", {DetailRoute("12")}}, {"packages", {PackageEntry(pkg)}}});
    auto r = Client(m).DownloadPlugin("", "12", "full", downloads_.string());
    ASSERT_TRUE(r) << r.error().Text();
    sig_text = r->Signature;
  }
  for (const std::string& cached : {std::string(""), other.public_pem}) {
    WriteFile(cache_ / "marketplace_public_key.pem", cached);
    // This market serves the key route alone, so the one request counted below is the key fetch. A
    // new client per round has just the cache file to start from, and `pkg` can be verified
    // directly because its bytes are the ones that were signed.
    FakeMarket m(tmp_.path(), {{"routes", {PublicKeyRoute(key_.public_pem)}}});
    ASSERT_TRUE(Client(m).VerifySignature(pkg, sig_text));
    EXPECT_EQ(m.Requests().size(), 1u);
    EXPECT_EQ(ReadFile(cache_ / "marketplace_public_key.pem"), key_.public_pem);
  }
}

TEST_F(MarketDownloadTest, AKeyThatIsNotPinnedIsRefusedAndNotCached) {
  SigningKey other = MakeSigningKey(tmp_.path(), "other.pem");
  std::string pkg = Package("pkg.zip", 10);
  struct Case {
    const char* name;
    std::string served;
    // The empty case holds a space because Client replaces an empty string with the fixture's
    // fingerprint; the marketplace client must treat the blank as no pin.
    std::string pin;
    std::string want_prefix;
  };
  for (const auto& c : std::vector<Case>{
           {"another key", other.public_pem, key_.fingerprint, "获取公钥失败: 商城公钥被拒绝: 公钥指纹不符，拒绝使用该公钥: "},
           {"empty pin", key_.public_pem, " ", "获取公钥失败: 商城公钥被拒绝: 未配置公钥指纹，拒绝使用任何公钥"},
       }) {
    FakeMarket m(tmp_.path(), {{"routes", {PublicKeyRoute(c.served)}}});
    MarketplaceClientOptions o;
    o.key_fingerprint = c.pin;
    auto st = Client(m, o).VerifySignature(pkg, foundation::EncodeBase64(std::string(64, 's')));
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Text().starts_with(c.want_prefix)) << c.name << ": " << st.error().Text();
    EXPECT_FALSE(std::filesystem::exists(cache_ / "marketplace_public_key.pem")) << c.name;
  }
}

// ---- TLS and redirects ----

TEST_F(MarketDownloadTest, TLSIsVerifiedAndCredentialsStayWithTheirHost) {
  TLSFiles tls = MakeTLSCert(tmp_.path());
  std::string pkg = Package("pkg.zip", 2000);
  // This server plays the download host. It runs on the same machine as the market but differs in
  // host name and port, so the redirect leaves the market's origin.
  FakeMarket cdn(tmp_.path(), {{"routes", {DetailRoute("12")}}, {"packages", {PackageEntry(pkg)}}}, &tls);
  // The market sends the download on to the other server, named by another host name.
  std::string elsewhere = "https://localhost:" + std::to_string(cdn.port()) + "/api/plugins/12/download";
  FakeMarket market(tmp_.path(),
                    {{"routes",
                      {DetailRoute("12"),
                       {{"path", "/api/plugins/12/download"}, {"status", 302}, {"headers", {{"Location", elsewhere}}}},
                       {{"path", "/api/health"}, {"body_json", Envelope({{"apiVersion", "1"}})}}}}},
                    &tls);

  // Without `ca_file` the test's certificate is unknown to the client. The connection fails before
  // a request is sent, so the server's list stays empty.
  MarketplaceClientOptions untrusted;
  untrusted.key_fingerprint = key_.fingerprint;
  auto refused = MarketplaceClient(market.url(), logger_, cache_.string(), untrusted).CheckHealth();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("商城健康检查请求失败: GET https://127.0.0.1:")) << refused.error().Text();
  EXPECT_TRUE(market.Requests().empty());

  MarketplaceClientOptions trusted;
  trusted.ca_file = tls.cert;
  auto client = Client(market, trusted);
  ASSERT_TRUE(client.CheckHealth());
  auto r = client.DownloadPlugin("tok-9", "12", "full", downloads_.string());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(ReadFile(r->ZipPath), ReadFile(pkg));
  // The last request on each side is the download. The market gets the token; the redirect target
  // gets neither the token nor the device id, while the SDK version is still sent.
  auto at_market = market.Requests().back();
  EXPECT_EQ(at_market["headers"]["authorization"], "Bearer tok-9");
  auto at_cdn = cdn.Requests().back();
  EXPECT_EQ(at_cdn["target"], "/api/plugins/12/download");
  EXPECT_FALSE(at_cdn["headers"].contains("authorization"));
  EXPECT_FALSE(at_cdn["headers"].contains("x-device-id"));
  EXPECT_EQ(at_cdn["headers"]["x-client-sdk-version"], "1.0.0");
}

// The relative Location is resolved against the market's plain http address, so the target is
// refused even though the host is the same. The two requests are the detail and the download;
// `/elsewhere` is not asked.
TEST_F(MarketDownloadTest, RedirectsToPlainHttpAreRefused) {
  FakeMarket m(tmp_.path(), {{"routes",
                              {DetailRoute("12"),
                               {{"path", "/api/plugins/12/download"}, {"status", 302},
                                {"headers", {{"Location", "/elsewhere"}}}}}}});
  auto r = Client(m).DownloadPlugin("tok", "12", "full", downloads_.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("下载请求失败: refused redirect to http://127.0.0.1:")) << r.error().Text();
  EXPECT_EQ(m.Requests().size(), 2u);
}

}  // namespace
}  // namespace pelora::market
