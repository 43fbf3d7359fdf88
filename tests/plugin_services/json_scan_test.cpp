// The quick JSON readers of the RPC give the JSON library's answers: the same verdict on every text
// (a table of edge cases and thousands of random mutations of a chunk batch), the same string values,
// and for a chunk batch the same bytes written and the same record or error read; and they are
// actually quick for the forms a sender writes.
#include "plugin_services/rpc/json_scan.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "support/live_heap.h"

#include "plugin_services/rpc/parent_rpc_records.h"

namespace pelora::plugin_services {
namespace {

PushFileChunksArgs SampleArgs() {
  PushFileChunksArgs a{"tok-1", "vector", " /docs/季度报告.pdf ", "/docs/季度报告.pdf", {}};
  const std::vector<std::string> texts = {
      "季度报告 revenue 增长 summary",
      "line one\nline two\t\"quoted\" back\\slash <b>&amp;</b>",
      "emoji 😀 and U+2028 \xE2\x80\xA8 here",
      std::string("bad \xC3\x28 byte and ctrl \x01 end"),
      "",
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    foundation::ChunkRecord c;
    c.FileID = i % 2 ? "" : "x";
    c.ChunkIndex = static_cast<int64_t>(i) * 7 - 3;
    c.Text = texts[i];
    c.PageNum = static_cast<int64_t>(i);
    c.TSStartMs = -1;
    c.TSEndMs = INT64_MAX;
    c.Source = "vector";
    c.UpdatedAt = i == 2 ? 1700000000000 : 0;
    a.Chunks.push_back(c);
  }
  return a;
}

void ExpectSameArgs(const PushFileChunksArgs& a, const PushFileChunksArgs& b, const std::string& where) {
  EXPECT_EQ(a.Token, b.Token) << where;
  EXPECT_EQ(a.Plugin, b.Plugin) << where;
  EXPECT_EQ(a.FileID, b.FileID) << where;
  EXPECT_EQ(a.Path, b.Path) << where;
  EXPECT_EQ(a.Chunks, b.Chunks) << where;
}

// DecodeRecord answers what the value tree answers: an equal record, or an error with equal text.
void ExpectDecodeLikeTree(const std::string& text) {
  auto quick = DecodeRecord<PushFileChunksArgs>(text);
  auto tree = DecodePushFileChunksArgsByTree(text);
  ASSERT_EQ(quick.has_value(), tree.has_value()) << text;
  if (quick) {
    ExpectSameArgs(*quick, *tree, text);
  } else {
    EXPECT_EQ(quick.error().Text(), tree.error().Text()) << text;
  }
}

TEST(RpcJsonScanTest, VerdictEqualsTheLibraryOnEdgeCases) {
  const std::vector<std::string> cases = {
      "{}", "[]", " {\"a\":1} ", "{\"a\":}", "{\"a\" 1}", "{\"a\":1,}", "[1,]", "[,1]", "{,}", "", " ", "nul", "null",
      "true", "false", "truex", "[true false]", "0", "-0", "01", "-", "1.", ".5", "1.5", "-1.25e3", "1e400", "1E2",
      "123456789012345678901234567890", std::string(400, '9'), "\"abc\"", "\"a\\qb\"", "\"a\\u00e9\"", "\"\\u12\"",
      "\"\\ud83d\\ude00\"", "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83dx\"", "\"\\ud83d\\u0041\"", "\"\\u0000\"",
      std::string("\"a\x01\""), std::string("\"tab\there\""), "\"\x7f\"", "\"unterminated", "\"季度\"",
      "\"\xC3\x28\"", "\"\xC0\x80\"", "\"\xE0\x80\x80\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"",
      "\"\xF0\x9F\x98\x80\"", "\"\xE2\x80\xA8\"", "\"\xEF\xBF\xBF\"", "\"\xE9\xA1\"", "\xEF\xBB\xBF{}", "{} {}",
      "{\"a\":[1,{\"b\":[null,\"x\"]}]}", "{\"a\":{}}", "[[[[[]]]]]", "[[[[[]]]]", "{\"a\":1}}", "\"\\/\\b\\f\\n\\r\\t\"",
      std::string("{\"a\":1}\0", 8), "[1 2]", "{\"a\":1 \"b\":2}", "{1:2}",
      // Forms the quick walk leaves open, each next to strings and structure.
      std::string("{}\0garbage", 10), std::string("[1\0]", 4), std::string("\0", 1), std::string(" 1e5 \0 x", 9),
      "\xEF\xBB{}", "\xEF{}", "\xEF\xBB\xBF \"x\" ", "\xEF\xBB\xBF[1e5]", " \xEF\xBB\xBF{}", "[1e5,\"x\"]",
      "[1e400,\"x\"]", "[-1e]", "[1e+]", "[1.5e-3]", "[1e5-3]", "[1e5.2]", "[-01e5]", "{\"a\":1E+2}", "[1e5,\"\xC3\x28\"]",
      "[" + std::string(400, '9') + ",\"x\"]", "[" + std::string(310, '9') + "]", "[1e5,\"unterminated]",
  };
  for (const auto& c : cases) {
    const bool want = nlohmann::json::accept(c);
    EXPECT_EQ(AcceptJson(c), want) << c;
    if (QuickValidJson(c)) {
      EXPECT_TRUE(want) << c;
    }
  }
  // The forms senders write are decided without the library.
  EXPECT_TRUE(QuickValidJson(EncodeRecord(SampleArgs())));
  EXPECT_TRUE(QuickValidJson(R"({"method":"m","params":[{"a":[1,-2.5,true,false,null,"\ud83d\ude00"]}],"id":7})"));
}

// The arguments of the methods plugins call most read as the value tree reads them: an equal record
// or an error with equal text, for the forms a client writes and for every form left to the tree
// (keys in another case, repeated or unknown keys, null, escapes, bad UTF-8, values of another type,
// text after the record).
template <class T>
void ExpectArgsLikeTree(const std::string& text, const std::function<std::vector<std::string>(const T&)>& fields) {
  auto quick = DecodeRecord<T>(text);
  auto tree = DecodeArgsByTree<T>(text);
  ASSERT_EQ(quick.has_value(), tree.has_value()) << text;
  if (quick) {
    EXPECT_EQ(fields(*quick), fields(*tree)) << text;
  } else {
    EXPECT_EQ(quick.error().Text(), tree.error().Text()) << text;
  }
}

TEST(RpcJsonScanTest, CallArgumentsReadAsTheTreeReadsThem) {
  const std::vector<std::string> values = {
      R"("0123456789abcdef0123456789abcdef")", R"("")", "null", "12", "true", R"({"a":1})", R"(["x"])",
      R"("a\"b\\c\u00e9\ud83d\ude00")", R"("\ud83d")", "\"季度\"", "\"\xC3\x28\"", "\"\xED\xA0\x80\"",
      "\"tab\there\"", "\"unterminated"};
  const std::vector<std::string> scopes = {R"([])", "null", R"(["/home/u","/mnt/文档"])", R"(["/a",null])",
                                           R"(["/a",1])", R"("/a")", R"(["\u002fa\"b"])", R"([["/a"]])"};
  std::mt19937 rng(76);
  const auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  const auto token_of = [](const TokenArgs& a) { return std::vector<std::string>{a.Token}; };
  for (const std::string text : {"{}", "null", " { } ", "[]", "\"x\"", "{} x", ""}) {
    ExpectArgsLikeTree<TokenArgs>(text, token_of);
  }
  for (int round = 0; round < 3000; ++round) {
    // Mostly the keys a client writes, sometimes folded, unknown or escaped ones.
    const auto key = [&](const std::string& exact) {
      const unsigned k = rng() % 12;
      if (k == 0) return std::string("tOKEN");
      if (k == 1) return exact + "x";
      if (k == 2) return static_cast<char>(exact[0] - 'A' + 'a') + exact.substr(1);
      if (k == 3) return std::string("T\\u006fken");
      return exact;
    };
    const auto record = [&](const std::vector<std::pair<std::string, std::string>>& members) {
      std::string out = rng() % 10 == 0 ? " {\n" : "{";
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += rng() % 8 == 0 ? " , " : ",";
        out += "\"" + key(members[i].first) + "\":" + members[i].second;
      }
      if (rng() % 15 == 0) out += ",\"Token\":" + pick(values);  // a repeated key
      out += "}";
      if (rng() % 20 == 0) out += rng() % 2 ? " " : " x";
      return out;
    };
    ExpectArgsLikeTree<TokenArgs>(record({{"Token", pick(values)}}), token_of);
    ExpectArgsLikeTree<GetVectorDataArgs>(record({{"Token", pick(values)}, {"Scope", pick(scopes)}}),
                                          [](const GetVectorDataArgs& a) {
                                            std::vector<std::string> out{a.Token};
                                            out.insert(out.end(), a.Scope.begin(), a.Scope.end());
                                            return out;
                                          });
    ExpectArgsLikeTree<TriggerHookArgs>(
        record({{"Token", pick(values)}, {"Event", pick(values)}, {"Params", pick(values)}}),
        [](const TriggerHookArgs& a) { return std::vector<std::string>{a.Token, a.Event, a.Params}; });
    ExpectArgsLikeTree<RequestMainUIArgs>(
        record({{"Params", pick(values)}, {"Token", pick(values)}, {"Action", pick(values)}}),
        [](const RequestMainUIArgs& a) { return std::vector<std::string>{a.Token, a.Action, a.Params}; });
  }
  // What a client writes reads to the record it wrote.
  const TriggerHookArgs sent{"tok", "vector.health", "{\"q\":\"季度\"}"};
  auto read = DecodeRecord<TriggerHookArgs>(EncodeRecord(sent));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Params, sent.Params);
  EXPECT_EQ(read->Event, sent.Event);
}

// The plugin side writes the same four records without a value tree: the tree's bytes, for texts
// that need every kind of escape, bad UTF-8, CJK and empty ones, and scopes of none, one and many.
TEST(RpcJsonScanTest, CallArgumentsAreWrittenAsTheTreeWritesThem) {
  const std::vector<std::string> texts = {"", "0123456789abcdef0123456789abcdef", "vector.health", "季度报告",
                                          "a\"b\\c", "<b>&amp;</b>", "line\nfeed\ttab\x01", "\xE2\x80\xA8\xE2\x80\xA9",
                                          "bad \xC3\x28 \xFF byte", "😀", R"({"q":"季度","n":[1,2]})"};
  for (const auto& a : texts) {
    for (const auto& b : texts) {
      EXPECT_EQ(EncodeRecord(TokenArgs{a}), EncodeArgsByTree(TokenArgs{a})) << a;
      EXPECT_EQ(EncodeRecord(TriggerHookArgs{a, b, a + b}), EncodeArgsByTree(TriggerHookArgs{a, b, a + b})) << a << b;
      EXPECT_EQ(EncodeRecord(RequestMainUIArgs{b, a, b}), EncodeArgsByTree(RequestMainUIArgs{b, a, b})) << a << b;
      for (const std::vector<std::string>& scope :
           {std::vector<std::string>{}, std::vector<std::string>{a}, std::vector<std::string>{a, b, "/home/u"}}) {
        EXPECT_EQ(EncodeRecord(GetVectorDataArgs{b, scope}), EncodeArgsByTree(GetVectorDataArgs{b, scope})) << a << b;
      }
    }
  }
}

// The list of indexed files reads as the value tree reads it: an equal record or an error with equal
// text, for the form this host writes and for every form the quick walk leaves to the tree.
TEST(RpcJsonScanTest, VectorDataReplyReadsAsTheTreeReadsIt) {
  GetVectorDataReply big;
  for (int i = 0; i < 300; ++i) big.Files.push_back({"/home/u/文档/报告" + std::to_string(i) + ".docx", "", 0});
  big.Keywords = {"季度", "a\"b", "\n"};
  const std::vector<std::string> cases = {
      EncodeRecord(big),
      R"({"Files":[{"path":"/a"}],"Keywords":["k"]})",
      R"({"Files":[{"path":"/a","name":"n","priority":3}],"Keywords":[]})",
      R"( { "Files" : [ { "path" : "/a" } , { "path" : "/b" } ] , "Keywords" : null } )",
      R"({"Files":null,"Keywords":null})",
      R"({"Keywords":["x"],"Files":[]})",
      "null",
      "{}",
      R"({"files":[{"path":"/a"}]})",
      R"({"Files":[{"Path":"/a"}]})",
      R"({"Files":[{"path":"/a","path":"/b"}]})",
      R"({"Files":[{"path":"/a"}],"Files":[]})",
      R"({"Files":[null,{"path":"/a"}]})",
      R"({"Files":[{"path":null,"name":null,"priority":null}]})",
      R"({"Files":[{"path":"/a","priority":1.5}]})",
      R"({"Files":[{"path":"/a","priority":"1"}]})",
      R"({"Files":[{"path":1}]})",
      R"({"Files":[{"path":"/a","extra":{"x":[1]}}]})",
      R"({"Files":[{"path":"/a"}],"Other":1})",
      R"({"Files":{"path":"/a"}})",
      R"({"Files":[{"path":"/a"}],"Keywords":[null,"k"]})",
      R"({"Files":[{"path":"/a"}],"Keywords":[1]})",
      R"({"Files":[{"path":"/a\u00e9\ud83d\ude00"}]})",
      "{\"Files\":[{\"path\":\"\xC3\x28\"}]}",
      "{\"Files\":[{\"path\":\"\xED\xA0\x80\"}]}",
      R"({"Files":[{"path":"\ud83d"}]})",
      R"({"Files":[{"path":"/a"},]})",
      R"({"Files":[{"path":"/a"}]} x)",
      R"({"Files":[{"path":"/a"})",
      R"({"Files":[{"path":"/a\q"}]})",
      "",
  };
  for (const auto& c : cases) {
    auto quick = DecodeRecord<GetVectorDataReply>(c);
    auto tree = DecodeVectorDataReplyByTree(c);
    ASSERT_EQ(quick.has_value(), tree.has_value()) << c;
    if (quick) {
      EXPECT_EQ(quick->Files, tree->Files) << c;
      EXPECT_EQ(quick->Keywords, tree->Keywords) << c;
    } else {
      EXPECT_EQ(quick.error().Text(), tree.error().Text()) << c;
    }
    // The reading of a text already accepted whole (a reply's result) answers the same.
    if (!AcceptJson(c)) continue;
    auto accepted = DecodeAcceptedVectorDataReply(c);
    ASSERT_EQ(accepted.has_value(), tree.has_value()) << c;
    if (accepted) {
      EXPECT_EQ(accepted->Files, tree->Files) << c;
      EXPECT_EQ(accepted->Keywords, tree->Keywords) << c;
    } else {
      EXPECT_EQ(accepted.error().Text(), tree.error().Text()) << c;
    }
  }
  auto r = DecodeRecord<GetVectorDataReply>(EncodeRecord(big));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Files, big.Files);
  EXPECT_EQ(r->Keywords, big.Keywords);
}

TEST(RpcJsonScanTest, MediaFilesReplyReadsAsTheTreeReadsIt) {
  GetMediaFilesReply big;
  for (int i = 0; i < 200; ++i) {
    big.Files.push_back({"/home/u/图片/" + std::to_string(i) + ".png", std::to_string(i) + ".png", i * 1000, -i, ".png",
                         "image"});
  }
  const std::vector<std::string> cases = {
      EncodeRecord(big),
      R"({"Files":[{"path":"/a.png","name":"a.png","size":1,"mod_time":2,"ext":".png","kind":"image"}]})",
      R"({"Files":[{"kind":"video","path":"/b.mp4"}]})",
      R"({"Files":null})",
      "null",
      "{}",
      R"({"FILES":[]})",
      R"({"Files":[{"Size":1}]})",
      R"({"Files":[{"size":1,"size":2}]})",
      R"({"Files":[null]})",
      R"({"Files":[{"size":1.5}]})",
      R"({"Files":[{"size":"1"}]})",
      R"({"Files":[{"size":-0}]})",
      R"({"Files":[{"size":99999999999999999999}]})",
      R"({"Files":[{"mod_time":null,"ext":null}]})",
      R"({"Files":[{"path":"/a","x":true}]})",
      R"({"Files":[],"x":1})",
      "{\"Files\":[{\"name\":\"\xC3\x28\"}]}",
      R"({"Files":[{"path":"/a"}]]})",
      R"({"Files":[{"path":"/a"}])",
  };
  for (const auto& c : cases) {
    auto quick = DecodeRecord<GetMediaFilesReply>(c);
    auto tree = DecodeMediaFilesReplyByTree(c);
    ASSERT_EQ(quick.has_value(), tree.has_value()) << c;
    if (quick) {
      EXPECT_EQ(quick->Files, tree->Files) << c;
    } else {
      EXPECT_EQ(quick.error().Text(), tree.error().Text()) << c;
    }
    if (!AcceptJson(c)) continue;
    auto accepted = DecodeAcceptedMediaFilesReply(c);
    ASSERT_EQ(accepted.has_value(), tree.has_value()) << c;
    if (accepted) {
      EXPECT_EQ(accepted->Files, tree->Files) << c;
    } else {
      EXPECT_EQ(accepted.error().Text(), tree.error().Text()) << c;
    }
  }
  auto r = DecodeRecord<GetMediaFilesReply>(EncodeRecord(big));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Files, big.Files);
}

using pelora::testing::LiveHeapPeak;

// The check of a text the quick walk cannot decide alone (here for its exponent) holds no copy of
// the text's long string; the library's own check grows a buffer as large as it.
TEST(RpcJsonScanTest, CheckingALongStringHoldsNoCopyOfIt) {
  constexpr size_t kLong = 32u << 20;
  std::string text = "[1e5,\"";
  text.append(kLong, 'x');
  text += "\"]";
  ASSERT_FALSE(QuickValidJson(text));
  LiveHeapPeak heap(std::chrono::microseconds(100));
  bool accepted = false;
  for (int i = 0; i < 3; ++i) accepted = AcceptJson(text);
  const size_t grown = heap.Stop();
  EXPECT_TRUE(accepted);
  EXPECT_LT(grown, kLong / 8) << "peak " << grown;
}

TEST(RpcJsonScanTest, StringsReadAsTheLibraryReadsThem) {
  const std::vector<std::string> cases = {
      "\"plain ascii text longer than eight\"", "\"季度报告 revenue\"", "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"",
      "\"\\u0041\\u00e9\\u4e2d\\ud83d\\ude00\"", "\"\\u0000x\"", "\"\xF0\x9F\x98\x80 \xE2\x80\xA8\"", "\"\"",
      "\"\\u003cb\\u003e\\u0026\"",
  };
  for (const auto& c : cases) {
    std::string out;
    auto end = ScanJsonString(c, 0, &out);
    ASSERT_TRUE(end) << c;  // all of these are quick
    EXPECT_EQ(*end, c.size()) << c;
    EXPECT_EQ(out, nlohmann::json::parse(c).get<std::string>()) << c;
  }
  for (const std::string bad : {"\"\\ud83d\"", "\"a", "\"\xC3\x28\"", "\"\x01\""}) {
    std::string out;
    EXPECT_FALSE(ScanJsonString(bad, 0, &out)) << bad;
  }
}

// Each byte that needs a look — the closing quote, an escape, a control character, DEL, each form of
// a non-ASCII character, well-formed or not — at every place of two 16-byte blocks and their tail:
// the scan's verdict, end and text are the library's.
TEST(RpcJsonScanTest, EachByteToLookAtReadsAsTheLibraryAtEveryOffset) {
  const std::vector<std::string> pieces = {
      "\"",  "\\\"", "\\n", "\\u00e9", "\\ud83d\\ude00", "\\ud83d", "\\q", "\x01", "\x1f", "\x7f", " ",
      "\xC3\xA9", "\xE6\x8A\xA5", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xED\xA0\x80", "\xF0\x9F\x98\x80", "\xF4\x90\x80\x80",
      "\xC3\x28", "\x80", "\xC0\xAF", "\xE6\x8A", "\xFF",
      // After a run of CJK characters.
      "季度报告", "季度报告\xE6\x8A", "季度\xED\xA0\x80", "季度\xE0\x80\x80", "季度\x01", "季度\\n报告", "季度\"",
  };
  for (const auto& piece : pieces) {
    for (size_t at = 0; at <= 40; ++at) {
      const std::string text = "\"" + std::string(at, 'a') + piece + std::string(40 - at, 'b') + "\"";
      std::string out;
      const auto end = ScanJsonString(text, 0, &out);
      const bool library = nlohmann::json::accept(text);
      if (!end) {
        // Giving up is allowed only where the library refuses, or reads a lone surrogate its own way.
        EXPECT_TRUE(!library || piece == "\\ud83d") << text;
        continue;
      }
      const std::string whole = text.substr(0, *end);
      const bool closes = piece == "\"" || piece == "季度\"";  // a quote of its own ends the string there
      EXPECT_EQ(*end == text.size(), !closes) << text;
      ASSERT_TRUE(nlohmann::json::accept(whole)) << text;
      EXPECT_EQ(out, nlohmann::json::parse(whole).get<std::string>()) << text;
      EXPECT_EQ(AcceptJson(text), library) << text;
    }
  }
}

// In a text the library accepts, the scan that looks only for quotes and escapes ends where the full
// scan ends and reads the same text: every escape, CJK and four-byte characters, and the closing
// quote or an escape at each place of an eight-byte block.
TEST(RpcJsonScanTest, AcceptedStringsReadAsTheFullScanReadsThem) {
  std::vector<std::string> bodies = {
      "plain ascii text longer than eight", "季度报告 revenue", R"(a\"b\\c\/d\b\f\n\r\t)",
      R"(\u0041\u00e9\u4e2d\ud83d\ude00)", R"(\u0000x)", "\xF0\x9F\x98\x80 \xE2\x80\xA8", "",
      R"(\u003cb\u003e\u0026)", "/home/u/文档/项目3/报告-3.docx", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"};
  for (size_t k = 0; k < 20; ++k) {
    bodies.push_back(std::string(k, 'x'));
    bodies.push_back(std::string(k, 'y') + R"(\")" + std::string(19 - k, 'z'));
    bodies.push_back(std::string(k, 'a') + "报" + std::string(19 - k, 'b'));
  }
  for (const std::string& body : bodies) {
    for (const std::string& lead : {std::string(), std::string("[1,"), std::string("{\"k\":")}) {
      const std::string text = lead + "\"" + body + "\"" + (lead.empty() ? "" : lead[0] == '[' ? "]" : "}");
      ASSERT_TRUE(AcceptJson(text)) << text;
      std::string full, quick;
      const auto full_end = ScanJsonString(text, lead.size(), &full);
      const auto quick_end = ScanAcceptedJsonString(text, lead.size(), &quick);
      ASSERT_TRUE(full_end) << text;
      ASSERT_EQ(quick_end, full_end) << text;
      EXPECT_EQ(quick, full) << text;
      EXPECT_EQ(ScanAcceptedJsonString(text, lead.size(), nullptr), full_end) << text;
    }
  }
}

TEST(RpcJsonScanTest, ChunkBatchBytesEqualTheTreeForm) {
  std::vector<PushFileChunksArgs> cases = {PushFileChunksArgs{}, SampleArgs()};
  cases.push_back(SampleArgs());
  cases.back().Chunks.clear();
  for (const auto& c : cases) {
    const std::string direct = EncodeRecord(c);
    EXPECT_EQ(direct, EncodeRecordByTree(c));
    EXPECT_EQ(EncodePushFileChunksArgs(c.Token, c.Plugin, c.FileID, c.Path, c.Chunks), direct);
    ExpectDecodeLikeTree(direct);
  }
}

TEST(RpcJsonScanTest, ChunkBatchReadsAsTheTreeReadsIt) {
  const std::vector<std::string> cases = {
      "null", "{}", "[]", "\"x\"", "{\"Chunks\":null,\"Token\":null}",
      R"({"Token":"a","Plugin":"vector","FileID":"f","Path":"p","Chunks":[{"chunk_index":1,"text":"t"}]})",
      R"({"token":"folded","Token":"exact"})", R"({"TOKEN":"only folded"})", R"({"Token":"a","Token":"b"})",
      R"({"Unknown":1,"Token":"a"})", R"({"Token":5})", R"({"Chunks":{}})", R"({"Chunks":[null,{}]})",
      R"({"Chunks":[1]})", R"({"Chunks":[{"chunk_index":"1"}]})", R"({"Chunks":[{"chunk_index":1.0}]})",
      R"({"Chunks":[{"chunk_index":1e2}]})", R"({"Chunks":[{"chunk_index":-0}]})",
      R"({"Chunks":[{"chunk_index":9223372036854775807,"page_num":-9223372036854775808}]})",
      R"({"Chunks":[{"chunk_index":9223372036854775808}]})", R"({"Chunks":[{"chunk_index":1,"chunk_index":2}]})",
      R"({"Chunks":[{"CHUNK_INDEX":3,"extra":[1,{"a":2}]}]})", R"({"Chunks":[{"text":"a\u0000b\ud83d\ude00"}]})",
      R"({"Chunks":[{"text":"\ud83d"}]})", "{\"Chunks\":[{\"text\":\"bad \xC3\x28 byte\"}]}",
      R"( { "Token" : "a" , "Chunks" : [ { "text" : "x" } , { } ] } )", R"({"Token":"a"} x)", R"({"Token":"a")",
      R"({"Token":"a",})", R"({"Chunks":[{"updated_at":null,"source":null}]})", R"({"Token":"\u0054ok"})",
      R"({"T\u006fken":"escaped key"})",
  };
  for (const auto& c : cases) ExpectDecodeLikeTree(c);
}

// The one pass over a whole text for its UTF-8: each well-formed and faulty form of a character,
// alone, after CJK and before a 4-byte character, at every place of three 32-byte blocks and at the
// very end, answers as the library reads the same bytes as a string; and a text holding it answers
// AcceptJson as the library does (the walk then looks at a string's bytes only for quotes and escapes).
TEST(RpcJsonScanTest, WellFormedUtf8IsTheLibrarysVerdictAtEveryPlaceOfABlock) {
  const std::vector<std::string> pieces = {
      "", "\xC3\xA9", "\xC2\x80", "\xDF\xBF", "\xE6\x8A\xA5", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80",
      "\xEF\xBF\xBF", "\xE2\x80\xA8", "\xF0\x90\x80\x80", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
      // Faults: overlong, surrogate, too large, stray or missing continuations, bytes never used.
      "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xED\xBF\xBF", "\xF0\x8F\xBF\xBF",
      "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF8\x88\x80\x80\x80", "\xFF", "\xFE", "\x80", "\xBF",
      "\xC3", "\xE6\x8A", "\xF0\x9F\x98", "\xC3\x28", "\xE6\x28\xA5", "\xF0\x9F\x28\x80", "\xC3\xA9\xA9",
      "\xE6\x8A\xA5\x80", "季度报告", "季度\xE6\x8A", "季度\xED\xA0\x80", "\xF0\x9F\x98\x80\xF0\x9F"};
  size_t checked = 0;
  for (const auto& piece : pieces) {
    for (const std::string& before : {std::string(), std::string("报告"), std::string("\xF0\x9F\x98\x80")}) {
      for (size_t at = 0; at <= 100; ++at) {
        for (size_t tail : {size_t{0}, size_t{1}, size_t{3}, size_t{37}}) {
          const std::string body = std::string(at, 'a') + before + piece + std::string(tail, 'b');
          const bool library = nlohmann::json::accept("\"" + body + "\"");
          const bool known = KnownWellFormedUtf8(body);
          // Where the processor can tell, it tells exactly; "not known" is never "well-formed".
          if (known || __builtin_cpu_supports("avx2")) {
            ASSERT_EQ(known, library) << at << " " << piece;
          }
          const std::string text = "{\"k\":\"" + body + "\",\"v\":[\"" + body + "\",1]}";
          ASSERT_EQ(AcceptJson(text), nlohmann::json::accept(text)) << at << " " << piece;
          // The same bytes outside a string are never JSON.
          const std::string outside = "[1," + body + "]";
          ASSERT_EQ(AcceptJson(outside), nlohmann::json::accept(outside)) << at << " " << piece;
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 10000u);
}

// The marking pass gives the plain pass's UTF-8 verdict, and on a well-formed text its marks stop
// every scan where the byte-by-byte scan stops: each character form and each quote, backslash and
// control byte, at every place of three 32-byte blocks and at the very end, scanned from every byte
// of the text and of views that start and end inside it.
TEST(RpcJsonScanTest, MarkingPassIsThePlainPassAndTheScanAtEveryPlaceOfABlock) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2: neither pass knows anything";
  const std::vector<std::string> pieces = {
      "", "\"", "\\", std::string(1, '\0'), "\x01", "\x1F", " ", "\x7F", "\"\\\"", "\xC3\xA9", "\xE6\x8A\xA5",
      "\xF0\x9F\x98\x80", "\xED\x9F\xBF", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "\x80",
      "\xC3", "\xE6\x8A", "\xF0\x9F\x98", "\xC3\x28", "\xE6\x8A\xA5\x80", "季度\"报告", "季度\xE6\x8A"};
  size_t checked = 0;
  for (const auto& piece : pieces) {
    for (const std::string& before : {std::string(), std::string("报告"), std::string("\xF0\x9F\x98\x80\"")}) {
      for (size_t at = 0; at <= 100; ++at) {
        for (size_t tail : {size_t{0}, size_t{1}, size_t{37}}) {
          const std::string text = std::string(at, 'a') + before + piece + std::string(tail, 'b') + "\"";
          std::vector<uint64_t> marks((text.size() + 63) / 64, ~uint64_t{0});  // every bit must be written
          const bool known = KnownWellFormedUtf8Marking(text, marks.data());
          ASSERT_EQ(known, KnownWellFormedUtf8(text)) << at << " " << piece;
          if (!known) continue;
          for (const size_t base : {size_t{0}, size_t{1}, at / 2, at}) {
            for (const size_t cut : {size_t{0}, size_t{1}, tail}) {
              if (base + cut > text.size()) continue;
              const std::string_view view = std::string_view(text).substr(base, text.size() - base - cut);
              for (size_t j = 0; j <= view.size(); ++j) {
                ASSERT_EQ(NextMarked(marks.data(), base, view.size(), j), NextQuoteBackslashOrControl(view, j))
                    << at << " " << piece << " base " << base << " cut " << cut << " from " << j;
              }
            }
          }
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 3000u);
}

// Random damage to a chunk batch: every verdict, record and error equals the library's.
TEST(RpcJsonScanTest, MutatedBatchesAnswerAsTheLibrary) {
  const std::string base = EncodeRecord(SampleArgs());
  const std::string alphabet = "{}[]\",:\\ u0123456789abcdefnulltrue-.eE\x01\x80\xC3\xE4\xED\xF0";
  std::mt19937 rng(34);
  for (int round = 0; round < 4000; ++round) {
    std::string t = base;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % t.size();
      const char ch = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: t[at] = ch; break;
        case 1: t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), ch); break;
        default: t.erase(at, 1 + rng() % 4); break;
      }
      if (t.empty()) t = "{";
    }
    const bool want = nlohmann::json::accept(t);
    ASSERT_EQ(AcceptJson(t), want) << t;
    ExpectDecodeLikeTree(t);
  }
}

}  // namespace
}  // namespace pelora::plugin_services
