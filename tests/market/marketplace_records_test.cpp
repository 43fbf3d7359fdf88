/*
 * Checks that market records become exactly the expected JSON text and survive being read back.
 * The tests hand default and filled records, each with its text, to one shared helper, which
 * writes the record, reads the expected text into a fresh one and writes that again. Two tests
 * also call the reader directly with input the writer would not produce: a value of the wrong type
 * and a null list. No state is shared between tests.
 */
#include "market/marketplace_types.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/json.h"

namespace pelora::market {
namespace {

// Each record's text is pinned byte for byte (the market and the page compare it), and reading it
// back gives the record again.
template <class R>
void ExpectRoundTrip(const R& r, const std::string& text) {
  EXPECT_EQ(json::Dump(ToJson(r)), text);
  R back;
  ASSERT_TRUE(FromJson(nlohmann::json::parse(text), &back));
  // Comparing texts needs no equality operator on the records. A field lost in reading shows up
  // only if its value differs from the default, which is why filled records are tested besides
  // empty ones.
  EXPECT_EQ(json::Dump(ToJson(back)), text);
}

TEST(MarketplaceRecordsTest, LoginResultsKeepTheirText) {
  ExpectRoundTrip(LoginResult{}, R"({"id":0,"username":"","nickname":"","role":"","token":"","refresh_token":""})");
  ExpectRoundTrip(LoginResult{.ID = 42, .Username = "u<&>", .Nickname = "名字", .Role = "admin", .Token = "t", .RefreshToken = "r"},
                  R"({"id":42,"username":"u\u003c\u0026\u003e","nickname":"名字","role":"admin","token":"t","refresh_token":"r"})");
  LoginResult bad;
  // A string where a number belongs makes the read fail instead of leaving ID at 0.
  EXPECT_FALSE(FromJson(nlohmann::json::parse(R"({"id":"x"})"), &bad));
}

TEST(MarketplaceRecordsTest, PluginInfoOmitsItsEmptyTail) {
  // Only the SDK version, variant, variant name and file size vanish when empty; is_builtin and
  // install_count are written even at 0.
  ExpectRoundTrip(MarketplacePluginInfo{},
                  R"({"id":0,"name":"","version":"","description":"","author":"","category":"","icon":"",)"
                  R"("price_type":"","is_builtin":0,"install_count":0})");
  ExpectRoundTrip(MarketplacePluginInfo{.ID = 7, .Name = "n", .Version = "1.2.3", .Description = "d", .Author = "a",
                                        .Category = "c", .Icon = "i", .PriceType = "free", .IsBuiltin = 1,
                                        .InstallCount = 9, .MinSDKVersion = "2", .Variant = "cpu",
                                        .VariantName = "CPU", .FileSize = 1234},
                  R"({"id":7,"name":"n","version":"1.2.3","description":"d","author":"a","category":"c","icon":"i",)"
                  R"("price_type":"free","is_builtin":1,"install_count":9,"min_sdk_version":"2","variant":"cpu",)"
                  R"("variant_name":"CPU","file_size":1234})");
}

TEST(MarketplaceRecordsTest, UpdateChecksKeepTheirText) {
  CheckUpdatesResponse none;
  ExpectRoundTrip(none, R"({"updates":[],"updateCount":0,"checkedAt":""})");
  // The count is a field of its own and not derived from the list: two entries go with an
  // UpdateCount of 1. The second, default entry shows that nothing is omitted inside the list.
  CheckUpdatesResponse some{.Updates = {CheckUpdateResult{.PluginID = "p", .InstalledVersion = "1", .LatestVersion = "2",
                                                          .FileSize = 5, .FileHash = "h", .ReleaseNotes = "x\ny",
                                                          .HasUpdate = true},
                                        CheckUpdateResult{}},
                            .UpdateCount = 1,
                            .CheckedAt = "2026-12-24T00:00:00Z"};
  ExpectRoundTrip(some,
                  R"({"updates":[{"pluginId":"p","installedVersion":"1","latestVersion":"2","fileSize":5,"fileHash":"h",)"
                  R"("releaseNotes":"x\ny","hasUpdate":true},{"pluginId":"","installedVersion":"","latestVersion":"",)"
                  R"("fileSize":0,"fileHash":"","releaseNotes":"","hasUpdate":false}],"updateCount":1,)"
                  R"("checkedAt":"2026-12-24T00:00:00Z"})");
}

TEST(MarketplaceRecordsTest, LogUploadAcksKeepTheirText) {
  ExpectRoundTrip(LogUploadAck{}, R"({"upload_uid":"","accepted_files":0,"rejected_files":[]})");
  ExpectRoundTrip(LogUploadAck{.UploadUID = "u1", .AcceptedFiles = 2,
                               .RejectedFiles = {LogRejectedFile{.Name = "a.log", .Reason = "too big"}}},
                  R"({"upload_uid":"u1","accepted_files":2,"rejected_files":[{"name":"a.log","reason":"too big"}]})");
  LogUploadAck from_null;
  // A null list is accepted and read as empty, and the absent accepted_files does not make the
  // read fail either.
  ASSERT_TRUE(FromJson(nlohmann::json::parse(R"({"upload_uid":"u","rejected_files":null})"), &from_null));
  EXPECT_TRUE(from_null.RejectedFiles.empty());
}

}  // namespace
}  // namespace pelora::market
