// The stored bytes of file records: the byte-level encoder and decoder must agree exactly with the
// general JSON path, since both are used on the same stores.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/model/file_index_record.h"
#include "runtime/json.h"

namespace pelora::foundation {
namespace {

// The general path: a JSON value first, then the record.
Result<FileIndexRecord> GeneralDecode(std::string_view data) {
  // A parse failure and a field failure leave through the same Result, so their texts can be
  // compared with the byte decoder's error whichever step refused the input.
  auto j = json::Parse(data);
  if (!j) return Fail(j.error());
  FileIndexRecord r;
  if (auto st = FromJson(*j, &r); !st) return Fail(st.error());
  return r;
}

// Both decoders must either succeed with equal records or fail with equal error text. The first
// check has to stay an ASSERT, because the branches below read both values or both errors on the
// strength of it. It returns from this helper only, so a calling loop still goes on to its next
// input.
void ExpectSameAnswer(std::string_view data) {
  auto fast = UnmarshalFileIndexRecord(data);
  auto general = GeneralDecode(data);
  ASSERT_EQ(fast.has_value(), general.has_value())
      << data << "\nfast: " << (fast ? "ok" : fast.error().Text())
      << "\ngeneral: " << (general ? "ok" : general.error().Text());
  if (fast) {
    EXPECT_EQ(*fast, *general) << data;
  } else {
    EXPECT_EQ(fast.error().Text(), general.error().Text()) << data;
  }
}

// Order matters: the encoder test treats the first three as text that survives a round trip and
// takes index 3 as the malformed one. Add new records at the end.
std::vector<FileIndexRecord> Records() {
  return {
      FileIndexRecord{},
      FileIndexRecord{.Path = "C:\\Users\\张三\\Documents\\工作\\2024年\\第一季度\\财务报表 (最终版).xlsx",
                      .Name = "财务报表 (最终版).xlsx",
                      .LowerPath = "c:\\users\\张三\\documents\\工作\\2024年\\第一季度\\财务报表 (最终版).xlsx",
                      .LowerName = "财务报表 (最终版).xlsx",
                      .Size = 48213,
                      .ModifiedTime = 1714000000123,
                      .CreatedTime = 1713000000000,
                      .FileType = "file",
                      .Extension = ".xlsx",
                      .Attributes = 0x20,
                      .Drive = "C:",
                      .VolumeSerial = "9C3F12AB",
                      .IndexedAt = 1715000000000,
                      .FTSIndexed = true},
      FileIndexRecord{.Path = "/tmp/a<b>&c \"q\" \\ \t\n\x01 \xe2\x80\xa8 😀 \xef\xbf\xbd",
                      .Name = "x",
                      .Size = std::numeric_limits<int64_t>::max(),
                      .ModifiedTime = std::numeric_limits<int64_t>::min(),
                      .CreatedTime = -1,
                      .FileType = "directory",
                      .Attributes = std::numeric_limits<uint32_t>::max(),
                      .Deleted = true,
                      .DeletedAt = 5,
                      .LanceDBIndexed = true,
                      .IndexVersion = -2,
                      .ExtractStatus = "failed: <timeout>"},
      // Bytes that are not UTF-8 are written as \ufffd and read back as U+FFFD.
      FileIndexRecord{.Path = "/bad/\xff\xfe name \xe4\xb8", .Name = "\xc0\xaf"},
  };
}

// The two decoded records are compared with each other and not with the source, because malformed
// text does not come back as it went in.
TEST(FileRecordBytesTest, EncoderWritesTheGeneralFormExactly) {
  for (const auto& r : Records()) {
    const std::string bytes = MarshalFileIndexRecord(r);
    EXPECT_EQ(bytes, json::Dump(ToJson(r)));
    FileIndexRecord fast;
    // Calling the byte decoder directly proves that it accepts the encoder's own output itself;
    // the result of UnmarshalFileIndexRecord would not show that.
    EXPECT_TRUE(detail::FastDecodeFileIndexRecord(bytes, &fast)) << bytes;
    auto general = GeneralDecode(bytes);
    ASSERT_TRUE(general) << general.error().Text();
    EXPECT_EQ(fast, *general);
  }
  // Valid text comes back unchanged.
  const auto records = Records();
  // Record 2 holds a genuine U+FFFD, a 0x01 control character and both int64 limits, so these must
  // survive exactly, not merely read alike on both paths.
  for (size_t i = 0; i < 3; ++i) {
    const FileIndexRecord& r = records[i];
    auto back = UnmarshalFileIndexRecord(MarshalFileIndexRecord(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
  }
  auto bad = UnmarshalFileIndexRecord(MarshalFileIndexRecord(records[3]));
  ASSERT_TRUE(bad);
  // Replacement goes byte by byte: \xff and \xfe give one U+FFFD each, and the cut-off sequence
  // \xe4\xb8 gives two, not one for the whole sequence.
  EXPECT_EQ(bad->Path, "/bad/\xef\xbf\xbd\xef\xbf\xbd name \xef\xbf\xbd\xef\xbf\xbd");
}

TEST(FileRecordBytesTest, DecoderReadsCommonVariationsItself) {
  const char* inputs[] = {
      R"( { "size" : 3 , "path" : "/a" , "deleted" : false } )",
      "{\n\t\"path\":\"/a\",\r\n\"name\":null,\"size\":null,\"deleted\":null,\"attributes\":null}",
      R"({"path":"\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t\u0000\u003c","name":"a"})",
      R"({"path":"first","path":"second"})",
      R"({"size":-0,"attributes":-0,"created_time":-9223372036854775808,"indexed_at":9223372036854775807})",
      R"({})",
      R"({"fts_indexed":true,"lancedb_indexed":false,"index_version":7,"extract_status":"ok","deleted_at":1})",
  };
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    FileIndexRecord fast;
    EXPECT_TRUE(detail::FastDecodeFileIndexRecord(in, &fast));
    ExpectSameAnswer(in);
  }
  FileIndexRecord r;
  ASSERT_TRUE(detail::FastDecodeFileIndexRecord(R"({"path":"first","path":"second"})", &r));
  EXPECT_EQ(r.Path, "second");  // the last of repeated keys wins, as in the general path
}

TEST(FileRecordBytesTest, UnusualInputGetsTheGeneralAnswer) {
  // Nothing is asserted here about which decoder answers, only that the answers match. The number
  // rows sit at the edges: 9223372036854775808 is one past the int64 maximum, 4294967296 is one
  // past the uint32 maximum, and 4294967295 is that maximum itself.
  const std::string inputs[] = {
      R"({"path":"/a","unknown":{"x":[1,{"y":null}]},"size":2})",  // unknown keys are ignored
      R"({"size":1.0})",
      R"({"size":1e3})",
      R"({"size":"12"})",
      R"({"size":9223372036854775808})",
      R"({"size":01})",
      R"({"attributes":-1})",
      R"({"attributes":4294967296})",
      R"({"attributes":4294967295})",
      R"({"deleted":1})",
      R"({"path":7})",
      R"({"path":"\ud800"})",
      R"({"path":"\x"})",
      "{\"path\":\"a\xff\"}",     // bad UTF-8 reads as U+FFFD
      "{\"path\":\"a\x01\"}",     // raw control character
      R"({"path":"/a"} x)",
      R"({"path":"/a",})",
      R"({"path":"/a")",
      R"({"pa\u0074h":"/a"})",
      "null",
      "[]",
      "\"text\"",
      "",
      "   ",
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in);
    ExpectSameAnswer(in);
  }
  // Agreement would also hold if both paths were wrong in the same way, so two answers are pinned
  // to literal values. The row with the unknown key must stay first for this lookup.
  auto unknown = UnmarshalFileIndexRecord(inputs[0]);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->Path, "/a");
  EXPECT_EQ(unknown->Size, 2);
  auto wrong = UnmarshalFileIndexRecord(R"({"size":"12"})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "json: FileIndexRecord.size must be a whole number within int64, not a string");
}

}  // namespace
}  // namespace pelora::foundation
