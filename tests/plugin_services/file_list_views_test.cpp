// The two file lists read as views of the reply's bytes give what the copied records give: the same
// strings (escapes unescaped over their own bytes, surrogate pairs, CJK), the same numbers, the same
// errors, for the form this host writes and for every form left to the value tree; and a reply that
// is not JSON is refused before either reading.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "plugin_services/rpc/json_rpc_codec.h"
#include "plugin_services/rpc/parent_rpc_records.h"

namespace pelora::plugin_services {
namespace {

std::string ReplyLine(std::string_view result) {
  return "{\"id\":7,\"result\":" + std::string(result) + ",\"error\":null}\n";
}

// A string holding `piece` at every offset of two 16-byte blocks, escaped as the writer escapes it.
std::vector<std::string> EscapedAtEveryOffset(std::string_view piece) {
  std::vector<std::string> out;
  for (int pad = 0; pad < 40; ++pad) out.push_back(std::string(pad, 'a') + std::string(piece) + "/tail");
  return out;
}

const std::vector<std::string>& VectorCases() {
  static const std::vector<std::string> cases = [] {
    GetVectorDataReply big;
    for (int i = 0; i < 300; ++i) big.Files.push_back({"/home/u/文档/报告" + std::to_string(i) + ".docx", "", 0});
    for (const auto* piece : {"\"", "\\", "\n", "\x01", "\x7f", "😀", "\xE2\x80\xA8"}) {
      for (auto& s : EscapedAtEveryOffset(piece)) big.Files.push_back({s, s, 5});
    }
    big.Keywords = {"季度", "a\"b", "\n", ""};
    std::vector<std::string> c = {
        EncodeRecord(big),
        EncodeRecord(GetVectorDataReply{}),
        R"({"Files":[],"Keywords":[]})",
        R"({"Files":[{"path":"/a"}],"Keywords":["k"]})",
        R"({"Files":[{"path":"/a","name":"n","priority":3}],"Keywords":[]})",
        R"( { "Files" : [ { "path" : "/a" } , { "path" : "/b" } ] , "Keywords" : null } )",
        R"({"Files":null,"Keywords":null})",
        R"({"Keywords":["x"],"Files":[]})",
        "null",
        "{}",
        R"({"Files":[{"path":"\"\\\/\b\f\n\r\t\u0000\u001f\u00e9\u4e2d\ud83d\ude00\uDBFF\uDFFF"}]})",
        R"({"Files":[{"path":"\u0041","name":"\\"}],"Keywords":["\"","\u00e9x","plain"]})",
        R"({"Files":[{"path":"x\ud834\udd1ey","name":""}]})",
        R"({"Files":[{"path":""}],"Keywords":[""]})",
        // Records next to the form this host writes, each read the long way.
        R"({"Files":[{"path":"/a"},{"path":"/b" },{ "path":"/c"},{"path" :"/d"},{"path":"/e","name":"n"}],"Keywords":[]})",
        R"({"Files":[{"path":"/a\"b"},{"path":"/c\\"},{"path":"/d"} ,{"path":"季度"}],"Keywords":[]})",
        R"({"Files":[{"path":"/a","path":"/b"}],"Keywords":[]})",
        R"({"Files":[{"path":"/a"},{"path":"/b","priority":2},{"name":"x"},{}],"Keywords":[]})",
        R"({"Files":[{"path":"/a"},{"Path":"/b"}],"Keywords":[]})",
        // Runs of the form this host writes, ended by the list, by a space, or by another form.
        R"({"Files":[{"path":"/a"},{"path":"/b"} ],"Keywords":[]})",
        R"({"Files":[{"path":"/a"}, {"path":"/b"},{"path":"/c\n"},{"path":"/d"},{"path":"/e"}],"Keywords":[]})",
        R"({"Files":[{"path":"/a"},{"path":"/b"},{"path":"/c","name":"c"},{"path":"/d"}],"Keywords":["k"]})",
        // Forms left to the tree, after strings with escapes were already read as views.
        R"({"Files":[{"path":"/a\n\u00e9"}],"keywords":["\t"]})",
        R"({"Files":[{"path":"/a\"b","name":"\\x"},{"Path":"/c"}]})",
        R"({"Files":[{"path":"\u4e2d"}],"Files":[{"path":"\n"}]})",
        R"({"Files":[{"path":"/a\n"},null]})",
        R"({"Files":[{"path":"/a\n","priority":1.5}]})",
        R"({"Files":[{"path":"/a\n","priority":"1"}]})",
        R"({"Files":[{"path":"/a\n"}],"Keywords":[null,"k\n"]})",
        R"({"Files":[{"path":"/a\n"}],"Keywords":[1]})",
        R"({"Files":[{"path":1}]})",
        R"({"Files":[{"path":"/a","extra":{"x":["\n"]}}]})",
        R"({"Files":[{"path":"/a"}],"Other":1})",
        R"({"Files":{"path":"/a"}})",
        R"({"Files":[{"pa\u0074h":"/a"}]})",
        R"("text")",
        "[]",
        "7",
        // Not JSON at all: refused with the reply.
        "{\"Files\":[{\"path\":\"\xC3\x28\"}]}",
        "{\"Files\":[{\"path\":\"\xED\xA0\x80\"}]}",
        R"({"Files":[{"path":"\ud83d"}]})",
        R"({"Files":[{"path":"\ude00x"}]})",
        R"({"Files":[{"path":"/a\q"}]})",
        R"({"Files":[{"path":"/a"},]})",
        R"({"Files":[{"path":"/a"},{"path":"/b"},null,{"path":"/c"}]})",
        R"({"Files":[{"path":"/a"},{"path":"/b"}{"path":"/c"}]})",
    };
    return c;
  }();
  return cases;
}

// The reply as the client reads it: checked whole, its result then read either way.
TEST(FileListViewsTest, VectorDataViewsGiveTheCopiedRecordsStrings) {
  for (const auto& c : VectorCases()) {
    const std::string line = ReplyLine(c);
    auto old_reply = DecodeReply(line);
    auto placed = DecodeReplyPlaced(line);
    ASSERT_EQ(old_reply.has_value(), placed.has_value()) << c;
    if (!old_reply) continue;
    ASSERT_TRUE(placed->result) << c;
    auto copied = DecodeAcceptedVectorDataReply(old_reply->result);
    std::string text = line;
    auto view = DecodeAcceptedVectorDataView(std::move(text), placed->result->first, placed->result->second);
    ASSERT_EQ(copied.has_value(), view.has_value()) << c;
    if (!copied) {
      EXPECT_EQ(copied.error().Text(), view.error().Text()) << c;
      continue;
    }
    const GetVectorDataReply back = view->Copy();
    EXPECT_EQ(back.Files, copied->Files) << c;
    EXPECT_EQ(back.Keywords, copied->Keywords) << c;
    // Views survive a move of their holder.
    VectorDataView moved = std::move(*view);
    EXPECT_EQ(moved.Copy().Files, copied->Files) << c;
  }
}

TEST(FileListViewsTest, VectorDataViewsOfThisHostsReplyAreItsStrings) {
  GetVectorDataReply r;
  r.Files = {{"/home/u/文档/\"引号\".md", "\"引号\".md", 0}, {"C:\\Users\\u\\a.txt", "a.txt", 2}, {"/t\tab\x01", "", 0}};
  r.Keywords = {"a\\b"};
  const std::string line = ReplyLine(EncodeRecord(r));
  auto placed = DecodeReplyPlaced(line).value();
  auto view = DecodeAcceptedVectorDataView(std::string(line), placed.result->first, placed.result->second).value();
  ASSERT_EQ(view.Files.size(), 3u);
  EXPECT_EQ(view.Files[0].Path, "/home/u/文档/\"引号\".md");
  EXPECT_EQ(view.Files[1].Path, "C:\\Users\\u\\a.txt");
  EXPECT_EQ(view.Files[1].Priority, 2);
  EXPECT_EQ(view.Files[2].Path, "/t\tab\x01");
  EXPECT_EQ(view.Keywords, (std::vector<std::string_view>{"a\\b"}));
}

TEST(FileListViewsTest, MediaFilesViewsGiveTheCopiedRecordsStrings) {
  GetMediaFilesReply big;
  for (int i = 0; i < 200; ++i) {
    big.Files.push_back({"/home/u/图片/" + std::to_string(i) + ".png", std::to_string(i) + ".png", i * 1000, -i, ".png",
                         "image"});
  }
  for (const auto* piece : {"\"", "\\", "\n", "\x1f", "😀"}) {
    for (auto& s : EscapedAtEveryOffset(piece)) big.Files.push_back({s, s, 1, 2, s, s});
  }
  const std::vector<std::string> cases = {
      EncodeRecord(big),
      // Records next to the form this host writes, each read the long way.
      R"({"Files":[{"path":"/a","name":"a","size":1,"mod_time":-2,"ext":".x","kind":"image"},)"
      R"({"path":"/a","name":"a","size":01,"mod_time":2,"ext":".x","kind":"image"}]})",
      R"({"Files":[{"path":"/a","name":"a","size":1.5,"mod_time":2,"ext":".x","kind":"image"}]})",
      R"({"Files":[{"path":"/a","name":"a","size":null,"mod_time":null,"ext":"","kind":""},)"
      R"({"path":"/a","name":"a\"b","size":1,"mod_time":2,"ext":".x","kind":"i"},)"
      R"({"path":"/a","name":"a","size":1,"mod_time":2,"ext":".x","kind":"i","more":1},)"
      R"({"path":"/a","name":"a","size": 1 ,"mod_time":2,"ext":".x","kind":"i" },)"
      R"({"name":"a","path":"/a","size":1,"mod_time":2,"ext":".x","kind":"i"},)"
      R"({"path":"/a","name":"a","size":1,"mod_time":2,"ext":".x"}]})",
      R"({"Files":[{"path":"/a","name":"a","size":1,"mod_time":2,"ext":".x","kind":"i","kind":"j"}]})",
      R"({"Files":[{"path":"/a","name":"a","size":99999999999999999999,"mod_time":2,"ext":".x","kind":"i"}]})",
      // Numbers at the lengths where the digits stop being summed as they are found.
      R"({"Files":[{"path":"/a","name":"a","size":999999999999999999,"mod_time":-999999999999999999,"ext":".x","kind":"i"},)"
      R"({"path":"/a","name":"a","size":9223372036854775807,"mod_time":-9223372036854775808,"ext":".x","kind":"i"},)"
      R"({"path":"/a","name":"a","size":0,"mod_time":-0,"ext":".x","kind":"i"}]})",
      R"({"Files":[{"path":"/a","name":"a","size":1e3,"mod_time":2,"ext":".x","kind":"i"}]})",
      R"({"Files":[{"path":"/a","name":"a","size":-,"mod_time":2,"ext":".x","kind":"i"}]})",
      R"({"Files":[{"path":"/a","name":"a","size":-01,"mod_time":2,"ext":".x","kind":"i"}]})",
      R"({"Files":[{"path":"/a","name":"a","size":9223372036854775808,"mod_time":2,"ext":".x","kind":"i"}]})",
      EncodeRecord(GetMediaFilesReply{}),
      R"({"Files":[]})",
      R"({"Files":[{"path":"/a.png","name":"a.png","size":1,"mod_time":2,"ext":".png","kind":"image"}]})",
      R"({"Files":[{"kind":"video","path":"/b.mp4"}]})",
      R"({"Files":[{"path":"\u00e9\ud83d\ude00\n","name":"\"","ext":"\\","kind":"\/"}]})",
      R"({"Files":null})",
      "null",
      "{}",
      R"({"FILES":[{"path":"\n"}]})",
      R"({"Files":[{"path":"\n"},{"Size":1}]})",
      R"({"Files":[{"path":"\n","size":1,"size":2}]})",
      R"({"Files":[{"path":"\n"},null]})",
      R"({"Files":[{"size":1.5}]})",
      R"({"Files":[{"size":"1"}]})",
      R"({"Files":[{"size":-0}]})",
      R"({"Files":[{"path":"\t","size":99999999999999999999}]})",
      R"({"Files":[{"mod_time":null,"ext":null}]})",
      R"({"Files":[{"path":"/a\n","x":true}]})",
      R"({"Files":[],"x":1})",
      "{\"Files\":[{\"name\":\"\xC3\x28\"}]}",
      R"({"Files":[{"path":"/a"}]]})",
  };
  for (const auto& c : cases) {
    const std::string line = ReplyLine(c);
    auto old_reply = DecodeReply(line);
    auto placed = DecodeReplyPlaced(line);
    ASSERT_EQ(old_reply.has_value(), placed.has_value()) << c;
    if (!old_reply) continue;
    auto copied = DecodeAcceptedMediaFilesReply(old_reply->result);
    auto view = DecodeAcceptedMediaFilesView(std::string(line), placed->result->first, placed->result->second);
    ASSERT_EQ(copied.has_value(), view.has_value()) << c;
    if (!copied) {
      EXPECT_EQ(copied.error().Text(), view.error().Text()) << c;
      continue;
    }
    EXPECT_EQ(view->Copy(), copied->Files) << c;
  }
}

// Sizes and times of every length from 1 to 21 digits, with and without a sign, with leading zeros,
// all nines, a one and zeros, and random digits, each ended by a comma, a space, a fraction or an
// exponent: the views read each as the value tree reads it (the same numbers, or the same error), whether
// read accepted or checked first as the plugin side reads a reply.
TEST(FileListViewsTest, MediaNumbersOfEveryLengthAreTheTreesNumbers) {
  std::mt19937 rng(7);
  std::vector<std::string> numbers;
  for (size_t len = 1; len <= 21; ++len) {
    std::string random;
    for (size_t k = 0; k < len; ++k) random.push_back(static_cast<char>('0' + rng() % 10));
    for (const std::string& digits : {std::string(len, '9'), "1" + std::string(len - 1, '0'), random,
                                      "0" + std::string(len - 1, '7')}) {
      numbers.push_back(digits);
      numbers.push_back("-" + digits);
    }
  }
  const std::vector<std::string> ends = {",", " ,", ".5,", "e2,", "E-1,", ".0 ,"};
  bool read_quick = false;
  for (const std::string& number : numbers) {
    for (const std::string& end : ends) {
      const std::string c = R"({"Files":[{"path":"/p/a.png","name":"a.png","size":)" + number + end +
                            R"("mod_time":)" + number + R"(,"ext":".png","kind":"image"},)"
                            R"({"path":"/p/b.png","name":"b.png","size":1,"mod_time":)" + number +
                            R"(,"ext":".png","kind":"image"}]})";
      const std::string line = ReplyLine(c);
      auto placed = DecodeReplyPlaced(line);
      if (!placed) continue;  // a leading zero: not JSON, refused before either reading
      ASSERT_TRUE(placed->result) << c;
      const auto [begin, size] = *placed->result;
      auto tree = DecodeMediaFilesReplyByTree(std::string_view(line).substr(begin, size));
      auto view = DecodeAcceptedMediaFilesView(std::string(line), begin, size);
      ASSERT_EQ(tree.has_value(), view.has_value()) << c;
      if (!tree) {
        EXPECT_EQ(tree.error().Text(), view.error().Text()) << c;
      } else {
        EXPECT_EQ(view->Copy(), tree->Files) << c;
      }
      std::string text = line;
      if (auto checked = CheckedMediaFilesView(text, begin, size)) {
        ASSERT_TRUE(tree) << c;
        EXPECT_EQ(checked->Copy(), tree->Files) << c;
        read_quick = true;
      } else {
        EXPECT_EQ(text, line) << c;
      }
    }
  }
  EXPECT_TRUE(read_quick);
}

std::pair<std::vector<VectorFileEntry>, std::vector<std::string>> Flat(const GetVectorDataReply& r) {
  return {r.Files, r.Keywords};
}
const std::vector<MediaFileEntry>& Flat(const std::vector<MediaFileEntry>& r) { return r; }

// What the one-pass check and read of an unchecked reply gives, when it gives anything, is what the
// whole check and the views of the checked reply give; when it gives nothing the text is as it was.
// `result` is the record; the reply around it is as the server writes it, or another form.
template <class View, class Checked, class Accepted>
void ExpectCheckedViewsAreTheCheckedRepliesViews(const std::string& line, uint64_t id, Checked checked,
                                                 Accepted accepted, bool* given) {
  std::string text = line;
  std::optional<View> view;
  if (const auto at = PlainReplyResult(text, id)) view = checked(text, at->first, at->second);
  *given = view.has_value();
  auto placed = DecodeReplyPlaced(line);
  if (!view) {
    EXPECT_EQ(text, line);
    return;
  }
  ASSERT_TRUE(placed) << line;
  EXPECT_EQ(placed->id, id) << line;
  EXPECT_FALSE(placed->error) << line;
  ASSERT_TRUE(placed->result) << line;
  auto want = accepted(std::string(line), placed->result->first, placed->result->second);
  ASSERT_TRUE(want) << line;
  EXPECT_EQ(Flat(view->Copy()), Flat(want->Copy())) << line;
}

std::string Envelope(uint64_t id, std::string_view result) {
  return "{\"id\":" + std::to_string(id) + ",\"result\":" + std::string(result) + ",\"error\":null}";
}

TEST(FileListViewsTest, CheckedViewsAreTheViewsOfTheWholeCheck) {
  auto vector_checked = [](std::string& t, size_t b, size_t n) { return CheckedVectorDataView(t, b, n); };
  auto vector_accepted = [](std::string&& t, size_t b, size_t n) { return DecodeAcceptedVectorDataView(std::move(t), b, n); };
  auto media_checked = [](std::string& t, size_t b, size_t n) { return CheckedMediaFilesView(t, b, n); };
  auto media_accepted = [](std::string&& t, size_t b, size_t n) { return DecodeAcceptedMediaFilesView(std::move(t), b, n); };
  bool given = false;
  for (const auto& c : VectorCases()) {
    for (const std::string& line : {Envelope(7, c), ReplyLine(c), "{\"id\":7 ,\"result\":" + c + ",\"error\":null}",
                                    "{\"id\":07,\"result\":" + c + ",\"error\":null}", Envelope(8, c)}) {
      ExpectCheckedViewsAreTheCheckedRepliesViews<VectorDataView>(line, 7, vector_checked, vector_accepted, &given);
    }
  }
  // The forms this host writes, and every byte of them replaced by one that may break them.
  GetVectorDataReply files;
  for (int i = 0; i < 12; ++i) files.Files.push_back({"/home/u/文档/报告-" + std::to_string(i) + ".md", "报告.md", i});
  files.Keywords = {"季度", "k"};
  GetMediaFilesReply media;
  for (int i = 0; i < 6; ++i) {
    media.Files.push_back({"/home/u/图片/猫" + std::to_string(i) + ".png", "猫.png", 4096 + i, -i, ".png", "image"});
  }
  const std::string vector_line = Envelope(12345, EncodeRecord(files));
  const std::string media_line = Envelope(12345, EncodeRecord(media));
  ExpectCheckedViewsAreTheCheckedRepliesViews<VectorDataView>(vector_line, 12345, vector_checked, vector_accepted, &given);
  EXPECT_TRUE(given);
  ExpectCheckedViewsAreTheCheckedRepliesViews<MediaFilesView>(media_line, 12345, media_checked, media_accepted, &given);
  EXPECT_TRUE(given);
  static const char kBytes[] = "\x00\x01\x1f\"\\\x7f\x80\xBF\xC0\xC3\xE0\xE6\xED\xF0\xF4\xF5\xFF{}[],: an0-.e";
  const std::string bytes(kBytes, sizeof kBytes - 1);
  std::mt19937 rng(3);
  size_t taken = 0;
  for (int round = 0; round < 6000; ++round) {
    const bool vec = round % 2 == 0;
    std::string line = vec ? vector_line : media_line;
    for (int k = 0, edits = 1 + static_cast<int>(rng() % 3); k < edits; ++k) {
      line[rng() % line.size()] = bytes[rng() % bytes.size()];
    }
    if (vec) {
      ExpectCheckedViewsAreTheCheckedRepliesViews<VectorDataView>(line, 12345, vector_checked, vector_accepted, &given);
    } else {
      ExpectCheckedViewsAreTheCheckedRepliesViews<MediaFilesView>(line, 12345, media_checked, media_accepted, &given);
    }
    taken += given ? 1 : 0;
  }
  EXPECT_GT(taken, 0u);
}

// The replies this host writes with a faulty character, a quote, a backslash or a control byte put
// in at every place, over or between their bytes (so at every edge of the 32-byte blocks the UTF-8
// check and the string scans share): the checked views are the views of the whole check.
TEST(FileListViewsTest, CheckedViewsAreTheWholeChecksWithAFaultAtEveryPlace) {
  auto vector_checked = [](std::string& t, size_t b, size_t n) { return CheckedVectorDataView(t, b, n); };
  auto vector_accepted = [](std::string&& t, size_t b, size_t n) { return DecodeAcceptedVectorDataView(std::move(t), b, n); };
  auto media_checked = [](std::string& t, size_t b, size_t n) { return CheckedMediaFilesView(t, b, n); };
  auto media_accepted = [](std::string&& t, size_t b, size_t n) { return DecodeAcceptedMediaFilesView(std::move(t), b, n); };
  GetVectorDataReply files;
  for (int i = 0; i < 5; ++i) files.Files.push_back({"/home/u/文档/报告-" + std::to_string(i) + ".md", "", 0});
  GetMediaFilesReply media;
  for (int i = 0; i < 2; ++i) {
    media.Files.push_back({"/home/u/图片/猫" + std::to_string(i) + ".png", "猫.png", 4096 + i, -i, ".png", "image"});
  }
  const std::string vector_line = Envelope(9, EncodeRecord(files));
  const std::string media_line = Envelope(9, EncodeRecord(media));
  const std::vector<std::string> faults = {"\xC3\x28", "\xED\xA0\x80", "\x80", "\xE6\x8A", "\xF4\x90\x80\x80",
                                           "\x01", "\x1F", "\"", "\\", "\xC3\xA9"};
  bool given = false;
  size_t refused = 0, taken = 0;
  for (const bool vec : {true, false}) {
    const std::string& base = vec ? vector_line : media_line;
    for (size_t at = 0; at <= base.size(); ++at) {
      for (const auto& fault : faults) {
        for (const bool over : {false, true}) {
          if (over && at + fault.size() > base.size()) continue;
          std::string line = base;
          if (over) {
            line.replace(at, fault.size(), fault);
          } else {
            line.insert(at, fault);
          }
          if (vec) {
            ExpectCheckedViewsAreTheCheckedRepliesViews<VectorDataView>(line, 9, vector_checked, vector_accepted, &given);
          } else {
            ExpectCheckedViewsAreTheCheckedRepliesViews<MediaFilesView>(line, 9, media_checked, media_accepted, &given);
          }
          refused += given ? 0 : 1;
          taken += given ? 1 : 0;
        }
      }
    }
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(taken, 0u);
}

// The place of the result is what DecodeReply copies, whatever surrounds it; no "result" member
// reads as DecodeReply's "null".
TEST(FileListViewsTest, PlacedResultIsTheCopiedResult) {
  const std::vector<std::string> lines = {
      R"({"id":1,"result":{"Files":[]},"error":null})",
      R"({ "error" : null , "result" :  [1, {"a":"}"}] , "id" : 2 })",
      R"({"id":3,"RESULT":"x","error":null})",
      R"({"id":4,"Result":1,"result":2})",
      R"({"id":5,"error":"boom"})",
      R"({"id":6})",
      "\xEF\xBB\xBF{\"id\":7,\"result\":1}",
  };
  for (const auto& l : lines) {
    auto old_reply = DecodeReply(l).value();
    auto placed = DecodeReplyPlaced(l).value();
    EXPECT_EQ(old_reply.id, placed.id) << l;
    EXPECT_EQ(old_reply.error, placed.error) << l;
    const std::string result = placed.result ? l.substr(placed.result->first, placed.result->second) : "null";
    EXPECT_EQ(old_reply.result, result) << l;
  }
}

}  // namespace
}  // namespace pelora::plugin_services
