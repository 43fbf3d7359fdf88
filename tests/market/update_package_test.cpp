/*
 * Exercises the two halves of installing an update: verifyUpdatePackage judges the archive's
 * bytes, and extractUpdate unpacks a zip into a staging folder. Tests build real zips in a
 * temporary folder, sometimes patch their headers, and compare exact error texts, so a reworded
 * message fails here. The name helpers that decide which entries are unpacked, and under which
 * path, are also tested directly. Extraction never asks for a signature or hash here; the two
 * halves are independent calls.
 */
#include "market/update/update_package.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/secrets/secrets.h"
#include "market_fixture.h"
#include "zip_fixture.h"

namespace pelora::market::update {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteZip;
using testing::ZipEntry;

// Signs `data` with the private key of `key` (PEM file) the way the maker's service does.
std::string Sign(const testing::SigningKey& key, const std::string& data) {
  BIO* bio = BIO_new_file(key.private_pem_path.c_str(), "r");
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // A null digest selects one-shot signing, as Ed25519 requires, and the 64-byte buffer below
  // matches the size of an Ed25519 signature. The raw signature is returned as Base64, the form
  // handed to verifyUpdatePackage.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
  std::string sig(64, '\0');
  size_t len = sig.size();
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return foundation::EncodeBase64(sig);
}

// All extractions of one test go to the same staging folder, so a later one meets whatever an
// earlier one left there.
class UpdatePackageTest : public ::testing::Test {
 protected:
  // Only the parent is created, so the first extraction of a test starts without a staging folder.
  void SetUp() override { fs::create_directories(staging_.parent_path()); }  // the service's "updates"
  std::string Zip(const std::vector<ZipEntry>& entries) {
    // The counter gives u1.zip, u2.zip and so on, so one test can hold several archives without
    // overwriting any.
    std::string p = (tmp_ / ("u" + std::to_string(++n_) + ".zip")).string();
    WriteZip(p, entries);
    return p;
  }
  Status Extract(const std::string& zip) { return extractUpdate(zip, staging_.string(), clock_, nullptr); }
  std::vector<std::string> Staged() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(staging_)) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), staging_).string());
    }
    // Directory iteration has no defined order, so sorting makes the list comparable. The order is
    // bytewise: "Themes/..." comes before "lib/...".
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay declared before staging_, whose initializer reads it.
  TempDir tmp_;
  int n_ = 0;
  fs::path staging_ = tmp_ / "updates" / "staging";
  ManualClock clock_;
};

TEST_F(UpdatePackageTest, OnlyAPackageSignedByThePinnedKeyWithItsHashPasses) {
  testing::SigningKey key = testing::MakeSigningKey(tmp_.path());
  testing::SigningKey other = testing::MakeSigningKey(tmp_.path(), "other.pem");
  const std::string zip = Zip({{"tolvane-pelora", "new program"}});
  const std::string bytes = ReadFile(zip);
  const std::string sig = Sign(key, bytes);
  const std::string hash = foundation::Sha256Hex(bytes);
  // The expected hash may come in upper-case hex, so the comparison has to ignore case.
  std::string upper = hash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(verifyUpdatePackage(zip, sig, hash, key.public_pem));
  EXPECT_TRUE(verifyUpdatePackage(zip, sig, upper, key.public_pem));
  struct Case {
    std::string signature, hash, key, error;
  };
  // Each case spoils one input and keeps the others valid, so the error can only come from that
  // input. The hash message shows just the first 16 digits of both values.
  const std::vector<Case> cases = {
      {"", hash, key.public_pem, "更新包缺少签名或哈希，拒绝安装"},
      {sig, "", key.public_pem, "更新包缺少签名或哈希，拒绝安装"},
      {sig, hash, "", "未配置更新公钥，拒绝安装"},
      {Sign(other, bytes), hash, key.public_pem, "更新包签名验证失败: 更新包可能被篡改"},
      {sig, hash, other.public_pem, "更新包签名验证失败: 更新包可能被篡改"},
      {sig, std::string(64, 'a'), key.public_pem, "更新包哈希校验失败: 期望 aaaaaaaaaaaaaaaa, 实际 " + hash.substr(0, 16)},
  };
  for (const auto& c : cases) {
    auto st = verifyUpdatePackage(zip, c.signature, c.hash, c.key);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().Text(), c.error);
  }
  // The text is not empty, so it gets past the "no key configured" refusal and fails while being
  // parsed as a key.
  EXPECT_TRUE(verifyUpdatePackage(zip, sig, hash, "not a key").error().Text().starts_with("更新公钥无效: "));
  // A body cut short no longer carries the signature.
  WriteFile(zip, bytes.substr(0, bytes.size() - 10));
  // The shortened file no longer matches the hash either, yet the signature error is expected: the
  // signature is checked before the hash.
  EXPECT_EQ(verifyUpdatePackage(zip, sig, hash, key.public_pem).error().Text(), "更新包签名验证失败: 更新包可能被篡改");
}

TEST_F(UpdatePackageTest, NamesPrefixesAndTheWhitelist) {
  // Repeated leading "./" parts are dropped and backslashes become slashes.
  EXPECT_EQ(normalizeZipEntryName("./././a\\b.so"), "a/b.so");
  EXPECT_EQ(detectRootPrefix({"pkg/tolvane-pelora", "pkg/themes/a.css"}), "pkg/");
  // A main program at the top level means there is no common folder to strip, even if other
  // entries share one.
  EXPECT_EQ(detectRootPrefix({"tolvane-pelora", "pkg/x.so"}), "");
  EXPECT_EQ(detectRootPrefix({"a/x", "b/y"}), "");
  EXPECT_EQ(detectRootPrefix({}), "");
  // The themes folder matches in either case, while the main program's name must match exactly and
  // sit at the top. Library version suffixes must be numeric: ".so.1.2.3" passes, ".so.x" and
  // ".sox" do not.
  for (std::string ok : {"themes/a.css", "Themes/Dark/theme.json", "tolvane-pelora", "lib/libfoo.so.1", "a.so",
                         "libbar.so.1.2.3"}) {
    EXPECT_TRUE(updateWhitelisted(ok)) << ok;
  }
  for (std::string no : {"README.txt", "Tolvane-Pelora", "lib/libfoo.so.x", "bin/tolvane-pelora", "x.dll", "a.sox"}) {
    EXPECT_FALSE(updateWhitelisted(no)) << no;
  }
  // Empty, absolute, drive-letter, parent-folder and control-character names. Two of them end in
  // ".so", so the extension alone does not make a name acceptable.
  for (std::string bad : {"", "/x", "C:/x", "themes/../x.so", "a\x01.so"}) {
    auto st = checkZipEntryName(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().Text().starts_with("更新包含异常路径 \"")) << st.error().Text();
  }
  EXPECT_TRUE(checkZipEntryName("themes/a.css"));
}

TEST_F(UpdatePackageTest, ExtractsWhitelistedFilesUnderTheRootPrefix) {
  auto st = Extract(Zip({{"pkg/tolvane-pelora", "main", 0100755},
                         {"pkg/themes/a.css", "css"},
                         {"pkg/Themes/Dark/theme.json", "{}"},
                         {"pkg/lib/libfoo.so.1", "so"},
                         {"pkg/README.txt", "readme"}}));
  ASSERT_TRUE(st) << st.error().Text();
  // "pkg/" is stripped from the paths, and README.txt is skipped without failing the extraction.
  EXPECT_EQ(Staged(), (std::vector<std::string>{"Themes/Dark/theme.json", "lib/libfoo.so.1", "themes/a.css",
                                                "tolvane-pelora"}));
  struct stat s{};
  ::stat((staging_ / "tolvane-pelora").c_str(), &s);
  EXPECT_EQ(s.st_mode & 0777, 0755u);
  ::stat((staging_ / "themes/a.css").c_str(), &s);
  EXPECT_EQ(s.st_mode & 0777, 0644u);

  // The main program at the top: no prefix, the nested library keeps its folder.
  ASSERT_TRUE(Extract(Zip({{"tolvane-pelora", "main"}, {"pkg/x.so", "x"}})));
  // Nothing from the first extraction remains, so staging is emptied before new files are written.
  EXPECT_EQ(Staged(), (std::vector<std::string>{"pkg/x.so", "tolvane-pelora"}));
}

TEST_F(UpdatePackageTest, RefusalsInTheirOrder) {
  // The name differs only in case, so it does not count as the main program.
  EXPECT_EQ(Extract(Zip({{"Tolvane-Pelora", "main"}})).error().Text(), "更新包缺少主程序文件，请检查更新包");
  WriteFile(tmp_ / "junk.zip", "junk");
  EXPECT_TRUE(Extract((tmp_ / "junk.zip").string()).error().Text().starts_with("更新包损坏或格式不正确: "));

  // The limit is inclusive: 10000 entries pass and 10001 are refused. Apart from the first, the
  // entries have names off the whitelist, which count towards the limit all the same.
  testing::WriteManyEntryZip((tmp_ / "10000.zip").string(), 10000, "tolvane-pelora");
  EXPECT_TRUE(Extract((tmp_ / "10000.zip").string()));
  testing::WriteManyEntryZip((tmp_ / "10001.zip").string(), 10001, "tolvane-pelora");
  EXPECT_EQ(Extract((tmp_ / "10001.zip").string()).error().Text(), "更新包含 10001 个条目，超出安全限制");

  // Declared sizes: exactly 4 GiB passes the check (the reader then objects to the patched size),
  // one byte more is refused before staging is touched.
  // (0xFFFFFFFF itself would mark a Zip64 size.)
  for (uint32_t second : {2u, 3u}) {
    // 0xFFFFFFFE is 4294967294, so adding 2 gives exactly 4294967296 bytes (4 GiB) and adding 3
    // exceeds it by one. The zip is rebuilt each round because patching changes it on disk.
    std::string zip = Zip({{"tolvane-pelora", "m"}, {"themes/x", "x"}});
    testing::PatchDeclaredSize(zip, "tolvane-pelora", 0xFFFFFFFEu);
    testing::PatchDeclaredSize(zip, "themes/x", second);
    auto st = Extract(zip);
    ASSERT_FALSE(st);
    if (second == 2) EXPECT_NE(st.error().Text(), "更新包解压体积超出安全限制");
    else EXPECT_EQ(st.error().Text(), "更新包解压体积超出安全限制");
  }

  // An abnormal name ends the extraction, after files already extracted.
  for (std::string bad : {"themes/../x.so", "C:/x", "/x"}) {
    // The bad entry comes last on purpose: ok.css is still in staging afterwards, so a failed
    // extraction can leave a partial folder behind.
    auto st = Extract(Zip({{"tolvane-pelora", "m"}, {"themes/ok.css", "ok"}, {bad, "bad"}}));
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().Text().starts_with("更新包含异常路径 ")) << st.error().Text();
    EXPECT_EQ(ReadFile(staging_ / "themes/ok.css"), "ok");
  }

  // A CRC mismatch: the file is removed.
  std::string crc = Zip({{"tolvane-pelora", "m"}, {"themes/t.css", "content"}});
  // Only the recorded checksum changes; the content stays intact, so the mismatch shows up once
  // the data has been read.
  testing::PatchCrc(crc, "themes/t.css", 0x12345678);
  EXPECT_EQ(Extract(crc).error().Text(), "更新包完整性校验失败（themes/t.css）");
  EXPECT_FALSE(fs::exists(staging_ / "themes/t.css"));
}

TEST_F(UpdatePackageTest, ProgressIsReportedAtMostEveryInterval) {
  // Ten entries in all, so each is worth 10 percent.
  std::vector<ZipEntry> entries = {{"tolvane-pelora", "m"}};
  for (int i = 0; i < 9; ++i) entries.push_back({"themes/" + std::to_string(i), "x"});
  std::string zip = Zip(entries);
  std::vector<int> seen;
  auto st = extractUpdate(zip, staging_.string(), clock_, [&](int p) { seen.push_back(p); });
  ASSERT_TRUE(st);
  EXPECT_TRUE(seen.empty());  // the clock did not move
  // A zero interval lets every report through even though the clock stands still.
  UpdateLimits every{.progress_interval = Duration::zero()};
  st = extractUpdate(zip, staging_.string(), clock_, [&](int p) { seen.push_back(p); }, every);
  ASSERT_TRUE(st);
  // The value is the share finished before each entry: 0 for the first, 90 for the tenth. 100 is
  // never reported.
  EXPECT_EQ(seen, (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90}));
}

}  // namespace
}  // namespace pelora::market::update
