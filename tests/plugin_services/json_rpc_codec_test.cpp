// The wire codec: cutting a stream into objects whatever the read sizes, keeping the id of an
// oversize request without its bytes, refusing a stream that is not objects, and reading records
// with keys in any letter case.
#include "plugin_services/rpc/json_rpc_codec.h"
#include "plugin_services/rpc/parent_rpc_records.h"
#include "runtime/json.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pelora::plugin_services {
namespace {

using Kind = JsonStreamSplitter::Kind;

// The items of `stream` fed in pieces of `step` bytes.
std::vector<JsonStreamSplitter::Item> Split(const std::string& stream, size_t step, size_t max = 1 << 20) {
  JsonStreamSplitter s(max);
  std::vector<JsonStreamSplitter::Item> out;
  for (size_t i = 0; i < stream.size(); i += step) {
    s.Feed(std::string_view(stream).substr(i, step), [&](JsonStreamSplitter::Item&& it) { out.push_back(std::move(it)); });
  }
  return out;
}

TEST(JsonStreamSplitterTest, CutsObjectsWhateverTheReadSize) {
  const std::string stream = R"( {"a":"}{\"x"} {"b":[1,{"c":"]"}]}
{"id":3})";
  for (size_t step : {1, 2, 5, 7, 1000}) {
    auto items = Split(stream, step);
    ASSERT_EQ(items.size(), 3u) << step;
    EXPECT_EQ(items[0].text, R"({"a":"}{\"x"})");
    EXPECT_EQ(items[1].text, R"({"b":[1,{"c":"]"}]})");
    EXPECT_EQ(items[2].text, R"({"id":3})");
  }
}

TEST(JsonStreamSplitterTest, OversizeKeepsOnlyTheId) {
  const std::string pad(5000, 'x');
  struct Case {
    std::string stream;
    std::string id;
  };
  const Case cases[] = {
      {R"({"id":7,"p":")" + pad + R"("})", "7"},
      {R"({"p":")" + pad + R"(","id":"late"})", R"("late")"},
      {R"({"p":{"id":1,"q":")" + pad + R"("},"ID" : [1, {"k":"}"}] })", R"([1, {"k":"}"}])"},  // nested ids ignored
      {R"({"p":")" + pad + R"("})", "null"},
  };
  for (const auto& c : cases) {
    for (size_t step : {3, 4096}) {
      auto items = Split(c.stream + "{\"next\":1}", step, 1024);
      ASSERT_EQ(items.size(), 2u);
      EXPECT_EQ(items[0].kind, Kind::kOversize);
      EXPECT_EQ(items[0].id, c.id) << c.stream.substr(0, 40);
      EXPECT_EQ(items[1].text, R"({"next":1})");
    }
  }
}

// The objects of a stream of valid JSON objects, cut byte by byte: each object's text, and the raw
// value of its last top-level "id" member (any letter case), white space around it left out.
struct PlainObject {
  std::string text;
  std::string id;
  bool has_id = false;
};
std::vector<PlainObject> PlainCut(const std::string& stream) {
  std::vector<PlainObject> out;
  size_t i = 0;
  auto skip_string = [&](size_t j) {  // j at the opening quote; answers one past the closing one
    for (++j; stream[j] != '"'; ++j) {
      if (stream[j] == '\\') ++j;
    }
    return j + 1;
  };
  auto skip_value = [&](size_t j) {
    if (stream[j] == '"') return skip_string(j);
    if (stream[j] == '{' || stream[j] == '[') {
      int depth = 0;
      do {
        if (stream[j] == '"') {
          j = skip_string(j);
          continue;
        }
        if (stream[j] == '{' || stream[j] == '[') ++depth;
        if (stream[j] == '}' || stream[j] == ']') --depth;
        ++j;
      } while (depth > 0);
      return j;
    }
    while (stream[j] != ',' && stream[j] != '}' && stream[j] != ' ' && stream[j] != '\n') ++j;
    return j;
  };
  auto space = [&](size_t j) {
    while (j < stream.size() && (stream[j] == ' ' || stream[j] == '\n' || stream[j] == '\t' || stream[j] == '\r')) ++j;
    return j;
  };
  for (i = space(0); i < stream.size(); i = space(i)) {
    PlainObject o;
    const size_t begin = i;
    i = space(i + 1);
    while (stream[i] != '}') {
      const size_t key_end = skip_string(i);
      std::string key = stream.substr(i + 1, key_end - i - 2);
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      i = space(space(key_end) + 1);
      const size_t value_end = skip_value(i);
      if (key == "id") {
        o.id = stream.substr(i, value_end - i);
        o.has_id = true;
      }
      i = space(value_end);
      if (stream[i] == ',') i = space(i + 1);
    }
    o.text = stream.substr(begin, i + 1 - begin);
    ++i;
    out.push_back(std::move(o));
  }
  return out;
}

// Streams of objects nested up to six deep — escapes, brackets inside strings, ids that are nested
// values, keys in other letter cases, white space — read in pieces of every size, whole and over the
// size limit, give each object (or, over the limit, its id) as the same stream cut byte by byte.
TEST(JsonStreamSplitterTest, ObjectsAndIdsAreThoseOfTheStreamCutByteByByte) {
  std::mt19937 rng(76);
  const std::vector<std::string> strings = {R"("")", R"("a\"b")", R"("\\")", R"("x\\\"}")", R"("]}[{")", R"("季度\u00e9")",
                                            R"("\\\\")", R"("{\"id\":1}")"};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const unsigned pick = rng() % (depth >= 6 ? 3 : 6);
    if (pick == 0) return strings[rng() % strings.size()];
    if (pick == 1) return std::to_string(static_cast<int>(rng() % 2000) - 1000);
    if (pick == 2) return rng() % 2 ? "null" : "true";
    std::string out = pick == 3 ? "[" : "{";
    const unsigned n = rng() % 4;
    for (unsigned k = 0; k < n; ++k) {
      if (k > 0) out += rng() % 3 == 0 ? " , " : ",";
      if (pick != 3) out += (rng() % 4 == 0 ? std::string(R"("id")") : strings[rng() % strings.size()]) + ":";
      out += value(depth + 1);
    }
    return out + (pick == 3 ? "]" : "}");
  };
  for (int round = 0; round < 300; ++round) {
    std::string stream;
    const int objects = 1 + static_cast<int>(rng() % 5);
    for (int o = 0; o < objects; ++o) {
      stream += rng() % 2 ? "\n" : " ";
      stream += "{";
      const unsigned members = rng() % 5;
      for (unsigned m = 0; m < members; ++m) {
        if (m > 0) stream += ",";
        const unsigned k = rng() % 5;
        stream += (k == 0 ? std::string(R"("id")") : k == 1 ? std::string(R"( "ID" )") : strings[rng() % strings.size()]);
        stream += rng() % 3 == 0 ? " : " : ":";
        stream += value(2);
      }
      stream += "}";
    }
    const std::vector<PlainObject> want = PlainCut(stream);
    for (size_t max : {size_t{1} << 20, size_t{40}}) {
      for (size_t step : {1, 2, 3, 5, 8, 17, 64, 100000}) {
        const auto items = Split(stream, step, max);
        ASSERT_EQ(items.size(), want.size()) << stream << " step " << step;
        for (size_t k = 0; k < items.size(); ++k) {
          if (want[k].text.size() > max) {
            ASSERT_EQ(items[k].kind, Kind::kOversize) << stream;
            std::string id = want[k].has_id ? want[k].id : "";
            while (!id.empty() && id.back() == ' ') id.pop_back();
            EXPECT_EQ(items[k].id, id.empty() ? "null" : id) << stream << " step " << step;
          } else {
            ASSERT_EQ(items[k].kind, Kind::kValue) << stream;
            EXPECT_EQ(items[k].text, want[k].text) << stream << " step " << step;
          }
        }
      }
    }
  }
}

// The id the splitter gives with an object is the id that checking the whole reply reads, for every
// reply the check accepts: replies with ids in other letter cases, escaped or repeated keys, nested
// ids, strings with escapes, bytes that are not UTF-8 and control characters, fed in pieces of every
// size up to the stream's length. A reply written as the server writes it always has its id known.
TEST(JsonStreamSplitterTest, SoleIdIsTheIdTheWholeCheckReads) {
  std::mt19937 rng(1207);
  const std::vector<std::string> keys = {R"("id")", R"("ID")", R"("Id")", R"("\u0069d")", R"("i\u0064")", R"("idx")",
                                         R"("result")", R"("error")", R"("\"id")", R"("id ")", R"("")"};
  const std::vector<std::string> values = {"7", "0", "007", "-0", "-3", "18446744073709551615",
                                           "18446744073709551616", "1.0", "1e2", R"("7")", "null", "true", R"({"id":9})", "[7]", R"("a\"}")",
                                           "{\"Files\":[{\"path\":\"/\xE6\x96\x87\xE6\xA1\xA3\"}]}", "\"\xC3\x28\"",
                                           "\"\x01\"", R"("\ud83d")", "\"\xED\xA0\x80\"", " 12 "};
  size_t known = 0, accepted = 0;
  for (int round = 0; round < 400; ++round) {
    std::string stream;
    const int objects = 1 + static_cast<int>(rng() % 3);
    for (int o = 0; o < objects; ++o) {
      if (rng() % 3 == 0) {
        stream += "{\"id\":" + std::to_string(rng() % 100000) + ",\"result\":" + values[rng() % values.size()] +
                  ",\"error\":null}\n";
        continue;
      }
      stream += "{";
      const unsigned members = rng() % 5;
      for (unsigned m = 0; m < members; ++m) {
        if (m > 0) stream += ",";
        stream += keys[rng() % keys.size()] + (rng() % 4 == 0 ? " : " : ":") + values[rng() % values.size()];
      }
      stream += "}\n";
    }
    const auto whole = Split(stream, stream.size());
    for (size_t step = 1; step <= stream.size(); ++step) {
      const auto items = Split(stream, step);
      ASSERT_EQ(items.size(), whole.size()) << stream;
      for (size_t k = 0; k < items.size(); ++k) {
        ASSERT_EQ(items[k].text, whole[k].text) << stream;
        ASSERT_EQ(items[k].sole_id, whole[k].sole_id) << stream << " step " << step;
      }
    }
    for (const auto& item : whole) {
      ASSERT_EQ(item.kind, Kind::kValue) << stream;
      if (item.text.starts_with("{\"id\":") && item.text.ends_with(",\"error\":null}")) {
        EXPECT_EQ(item.sole_id, item.text.substr(6, item.text.find(',') - 6)) << item.text;
      }
      auto placed = DecodeReplyPlaced(item.text);
      if (!placed) continue;
      ++accepted;
      if (item.sole_id.empty()) continue;
      ++known;
      EXPECT_EQ(ReplyIDOf(item.sole_id), placed->id) << item.text;
    }
  }
  EXPECT_GT(known, accepted / 3);
}

// Long nested values, cut from reads of every length, give the items of the same stream read one byte
// at a time: strings holding brackets, escaped quotes and backslashes near the edges of 64-byte
// blocks, CJK, deep and shallow nesting, and streams that are not valid JSON (a backslash or quote
// outside strings, brackets that do not match), over and under the size limit.
TEST(JsonStreamSplitterTest, LongNestedValuesCutAsByteByByte) {
  std::mt19937 rng(4242);
  const std::vector<std::string> pieces = {"\"/home/u/文档/项目/报告-1.md\"", "\"a]}b\"", "\"[{\"", "\"x\\\"]\"",
                                           "\"\\\\\"", "\"\\\\\\\"}\"", "12", "null", "\"\"", "\\", "\"", "]", "}",
                                           "\"季度\\u00e9\"", std::string(70, 'a'), "\"" + std::string(61, 'b') + "\""};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const unsigned pick = rng() % (depth >= 7 ? 2 : 5);
    if (pick < 2) return pieces[rng() % pieces.size()];
    std::string out = pick == 2 ? "[" : "{";
    const unsigned n = rng() % 9;
    for (unsigned k = 0; k < n; ++k) {
      if (k > 0) out += ",";
      if (pick != 2) out += "\"k\":";
      out += value(depth + 1);
    }
    return out + (pick == 2 ? "]" : "}");
  };
  for (int round = 0; round < 300; ++round) {
    std::string stream;
    for (int o = 0, objects = 1 + static_cast<int>(rng() % 3); o < objects; ++o) {
      stream += "{\"id\":" + std::to_string(o) + ",\"result\":" + value(2) + ",\"error\":null}\n";
    }
    for (size_t max : {size_t{1} << 20, size_t{300}}) {
      const auto want = Split(stream, 1, max);
      for (size_t step : {2, 7, 63, 64, 65, 100, 129, 1000, 1 << 20}) {
        const auto items = Split(stream, step, max);
        ASSERT_EQ(items.size(), want.size()) << stream << " step " << step;
        for (size_t k = 0; k < items.size(); ++k) {
          EXPECT_EQ(items[k].kind, want[k].kind) << stream << " step " << step;
          EXPECT_EQ(items[k].text, want[k].text) << stream << " step " << step;
          EXPECT_EQ(items[k].id, want[k].id) << stream << " step " << step;
          EXPECT_EQ(items[k].sole_id, want[k].sole_id) << stream << " step " << step;
        }
      }
    }
  }
}

// The items of `stream` read through FeedFrom: each read hands over the room asked for, but at most
// the next of `steps` (taken in turn) bytes. `reads`, when given, gets where each read wrote.
std::vector<JsonStreamSplitter::Item> SplitRead(const std::string& stream, const std::vector<size_t>& steps,
                                                size_t max = 1 << 20, std::vector<const char*>* reads = nullptr) {
  JsonStreamSplitter s(max);
  std::vector<JsonStreamSplitter::Item> out;
  size_t at = 0, turn = 0;
  const std::function<ptrdiff_t(char*, size_t)> read = [&](char* to, size_t room) -> ptrdiff_t {
    const size_t n = std::min({room, steps[turn++ % steps.size()], stream.size() - at});
    std::memcpy(to, stream.data() + at, n);
    at += n;
    if (reads != nullptr) reads->push_back(to);
    return static_cast<ptrdiff_t>(n);
  };
  while (s.FeedFrom(read, [&](JsonStreamSplitter::Item&& it) { out.push_back(std::move(it)); }) > 0) {
  }
  EXPECT_EQ(at, stream.size());
  return out;
}

// Streams of long replies (file lists of every length), short ones, oversize ones, escapes, nesting,
// any white space or none between them, and a stream that turns invalid: the items read in place
// are those of the stream fed byte by byte, whatever the reads hand over.
TEST(JsonStreamSplitterTest, ItemsReadInPlaceAreThoseFedByteByByte) {
  std::mt19937 rng(1313);
  const auto list = [&](size_t files) {
    std::string out = "{\"Files\":[";
    for (size_t f = 0; f < files; ++f) {
      if (f > 0) out += ",";
      out += "{\"path\":\"/home/u/文档/项目" + std::to_string(f / 50) + "/报告-" + std::to_string(f) +
             (rng() % 7 == 0 ? "\\\"}]" : "") + ".md\"}";
    }
    return out + "],\"Keywords\":[]}";
  };
  const std::vector<std::string> gaps = {"\n", "", " ", "\r\n\t ", "\n\n"};
  for (int round = 0; round < 50; ++round) {
    std::string stream;
    const int replies = 1 + static_cast<int>(rng() % 6);
    for (int o = 0; o < replies; ++o) {
      const unsigned pick = rng() % 4;
      const std::string result = pick == 0   ? "{\"Result\":\"ok\"}"
                                 : pick == 1 ? list(rng() % 40)
                                             : list(200 + rng() % 900);
      stream += "{\"id\":" + std::to_string(rng() % 3 == 0 ? 7 : 1000 + o) + ",\"result\":" + result +
                ",\"error\":null}" + gaps[rng() % gaps.size()];
    }
    if (rng() % 10 == 0) stream += "[1] {\"id\":1}";
    for (size_t max : {size_t{1} << 20, size_t{30000}, size_t{300}}) {
      const auto want = Split(stream, 1, max);
      const std::vector<std::vector<size_t>> plans = {
          {size_t{1} << 30}, {1}, {7}, {4096}, {65536}, {1 + rng() % 50000, 1 + rng() % 3000, 1 + rng() % 70000}};
      for (const auto& plan : plans) {
        const auto items = SplitRead(stream, plan, max);
        ASSERT_EQ(items.size(), want.size()) << "round " << round << " step " << plan[0];
        for (size_t k = 0; k < items.size(); ++k) {
          EXPECT_EQ(items[k].kind, want[k].kind) << "round " << round << " item " << k;
          EXPECT_EQ(items[k].text, want[k].text) << "round " << round << " item " << k;
          EXPECT_EQ(items[k].id, want[k].id) << "round " << round << " item " << k;
          EXPECT_EQ(items[k].sole_id, want[k].sole_id) << "round " << round << " item " << k;
        }
      }
    }
  }
}

// Once long replies have been read, the next ones as long are read each into the text handed on:
// each item's bytes are where a read wrote them, not a copy.
TEST(JsonStreamSplitterTest, LongRepliesReachTheCallerWhereTheyWereRead) {
  std::string reply = "{\"id\":1,\"result\":{\"Files\":[";
  for (int f = 0; f < 800; ++f) reply += (f > 0 ? "," : "") + std::string("{\"path\":\"/home/u/文档/报告-1.md\"}");
  reply += "]},\"error\":null}\n";
  std::string stream;
  for (int k = 0; k < 6; ++k) stream += reply;
  for (const std::vector<size_t>& plan : {std::vector<size_t>{size_t{1} << 30}, std::vector<size_t>{20000}}) {
    std::vector<const char*> reads;
    const auto items = SplitRead(stream, plan, 1 << 20, &reads);
    ASSERT_EQ(items.size(), 6u);
    for (size_t k = 0; k < items.size(); ++k) EXPECT_EQ(items[k].text, reply.substr(0, reply.size() - 1));
    // The first reads, before a reply's length is known, cut the first replies where they fall.
    for (size_t k = 3; k < items.size(); ++k) {
      EXPECT_NE(std::find(reads.begin(), reads.end(), items[k].text.data()), reads.end()) << "item " << k;
    }
  }
}

TEST(JsonStreamSplitterTest, NonObjectStreamIsInvalidAndStops) {
  for (const std::string stream : {"hello", "[1]", "5 {\"a\":1}", "{\"a\":1} x {\"b\":2}"}) {
    auto items = Split(stream, 1);
    ASSERT_FALSE(items.empty()) << stream;
    EXPECT_EQ(items.back().kind, Kind::kInvalid) << stream;
  }
}

TEST(JsonRpcCodecTest, DecodeRequestTakesMethodFirstParamAndRawId) {
  auto r = DecodeRequest(R"({"METHOD":"ParentRPC.GetHotFiles","params":[{"Token":"t"},{"x":1}],"id":{"k": 1}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "ParentRPC.GetHotFiles");
  EXPECT_EQ(r->params, R"({"Token":"t"})");
  EXPECT_EQ(r->id, R"({"k": 1})");
  EXPECT_EQ(DecodeRequest(R"({"method":"m","params":[]})")->params, "null");
  EXPECT_FALSE(DecodeRequest(R"({"method":"m","params":{}})"));
  EXPECT_FALSE(DecodeRequest(R"({"params":[]})"));
  auto bad = DecodeRequest(R"({"method": x})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kErrNotJSON));
}

TEST(JsonRpcCodecTest, KeysFoldedToFieldSpellingExactWins) {
  auto j = nlohmann::json::parse(R"({"token":"low","Token":"exact","scope":null,"other":1})");
  auto f = ReadKeysFolded(j, {"Token", "Scope"});
  EXPECT_EQ(f["Token"], "exact");
  EXPECT_TRUE(f["Scope"].is_null());
  EXPECT_EQ(f["other"], 1);
  EXPECT_EQ(ReadKeysFolded(nlohmann::json::parse(R"({"tOkEn":"x"})"), {"Token"})["Token"], "x");
}

// A request read from its own buffer gives what reading a view of it gives; a refused one leaves
// the buffer as it was, for the id of the refusal.
TEST(JsonRpcCodecTest, OwnedRequestsGiveTheSameRequest) {
  const std::string pad(100 << 10, 'p');
  const std::vector<std::string> texts = {
      R"({"method":"m","params":[{"Token":"t","Pad":")" + pad + R"("}],"id":7})",
      R"( {"id":"x", "params" : [ {"a":")" + pad + R"("} , 2 ], "method":"m"} )",
      R"({"method":"m","params":[{"a":1}],"id":1})",
      R"({"method":"m","params":[],"id":2})",
  };
  for (const auto& t : texts) {
    auto want = DecodeRequest(t);
    ASSERT_TRUE(want);
    std::string owned = t;
    auto got = DecodeOwnedRequest(std::move(owned));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->method, want->method);
    EXPECT_EQ(got->id, want->id);
    EXPECT_EQ(got->params, want->params);
  }
  for (const std::string& bad : {R"({"method":"m","params":{"a":")" + pad + R"("},"id":3})", std::string(R"({"params":[1],"id":4})")}) {
    std::string owned = bad;
    EXPECT_FALSE(DecodeOwnedRequest(std::move(owned)));
    EXPECT_EQ(owned, bad);
    EXPECT_EQ(RequestIDOf(owned), RequestIDOf(bad));
  }
  // Folding from a value that is given up gives the same object.
  auto j = nlohmann::json::parse(R"({"token":"low","Token":"exact","scope":[1],"other":1})");
  const std::vector<std::string_view> fields = {"Token", "Scope"};
  const auto copied = ReadKeysFolded(j, fields);
  EXPECT_EQ(ReadKeysFolded(std::move(j), fields), copied);
  // A record read field by field keeps only what its fields name, folded the same way.
  auto k = nlohmann::json::parse(R"({"token":"low","Token":"exact","SCOPE":[1],"other":1})");
  EXPECT_EQ(FoldedFields(k, {"Token", "Scope"}), nlohmann::json::parse(R"({"Token":"exact","Scope":[1]})"));
  EXPECT_EQ(FoldedFields(nlohmann::json(), {"Token"}), nlohmann::json::object());
  EXPECT_EQ(FoldedFields(nlohmann::json(5), {"Token"}), nlohmann::json(5));
}

// List elements are read in place when their keys are spelled as written and through the folded copy
// otherwise: every spelling, extra member, wrong type and null element reads as the folded copy does.
TEST(JsonRpcCodecTest, ListElementsReadTheSameWhateverTheirKeys) {
  EXPECT_TRUE(KeysExact(nlohmann::json::parse(R"({"path":"/a","name":"n"})"), {"path", "name", "priority"}));
  EXPECT_TRUE(KeysExact(nlohmann::json::object(), {"path"}));
  EXPECT_FALSE(KeysExact(nlohmann::json::parse(R"({"Path":"/a"})"), {"path"}));
  EXPECT_FALSE(KeysExact(nlohmann::json::parse(R"({"path":"/a","x":1})"), {"path"}));
  EXPECT_FALSE(KeysExact(nlohmann::json(), {"path"}));
  EXPECT_FALSE(KeysExact(nlohmann::json::array(), {"path"}));

  struct Case {
    const char* raw;
    std::vector<VectorFileEntry> want;  // empty with ok == false: refused
    bool ok = true;
  };
  const Case cases[] = {
      {R"({"Files":[{"path":"/a","name":"n","priority":2}]})", {{"/a", "n", 2}}},
      {R"({"Files":[{"PATH":"/a","Name":"n","priority":2}]})", {{"/a", "n", 2}}},
      {R"({"Files":[{"path":"/a","Path":"/b"}]})", {{"/a", "", 0}}},
      {R"({"Files":[{"Path":"/b","path":"/a"}]})", {{"/a", "", 0}}},
      {R"({"Files":[{"path":"/a","extra":[1,2]}]})", {{"/a", "", 0}}},
      {R"({"Files":[{"path":"/a"},{"PATH":"/c","priority":1}]})", {{"/a", "", 0}, {"/c", "", 1}}},
      {R"({"Files":[{"path":"/a","priority":"x"}]})", {}, false},
      {R"({"Files":[{"PRIORITY":"x","path":"/a"}]})", {}, false},
      {R"({"Files":[{}]})", {{"", "", 0}}},
  };
  for (const auto& c : cases) {
    auto r = DecodeRecord<GetVectorDataReply>(c.raw);
    ASSERT_EQ(r.has_value(), c.ok) << c.raw;
    if (r) {
      EXPECT_EQ(r->Files, c.want) << c.raw;
    }
  }
  auto media = DecodeRecord<GetMediaFilesReply>(
      R"({"Files":[{"path":"/p.png","name":"p.png","size":3,"mod_time":4,"ext":".png","kind":"image"},)"
      R"({"Path":"/q.mp4","NAME":"q.mp4","Size":5,"mod_time":6,"ext":".mp4","Kind":"video","z":0}]})");
  ASSERT_TRUE(media);
  EXPECT_EQ(media->Files, (std::vector<MediaFileEntry>{{"/p.png", "p.png", 3, 4, ".png", "image"},
                                                       {"/q.mp4", "q.mp4", 5, 6, ".mp4", "video"}}));
}

// The media files reply is written without a value tree: the same bytes as the tree gives, for texts
// needing escapes, sizes and times of every sign and size, and an empty list.
TEST(JsonRpcCodecTest, MediaFilesReplyBytesEqualTheTreeForm) {
  const std::vector<GetMediaFilesReply> cases = {
      {},
      {{{"", "", 0, 0, "", ""}}},
      {{{"/home/u/图片/a.png", "a.png", 1, 1700000000, ".png", "image"},
        {"/a/\"q\"\\b<tag>&\n\u2028", "x\x01y", INT64_MAX, INT64_MIN, ".MP4", "video"},
        {"/z", "z", -1, -5, ".mp3", "audio"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeRecord(c), EncodeRecordByTree(c));
    auto back = DecodeRecord<GetMediaFilesReply>(EncodeRecord(c));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Files, c.Files);
  }
}

TEST(JsonRpcCodecTest, ReplyBytes) {
  EXPECT_EQ(EncodeReply("1", std::string(R"({"OK":true})"), std::nullopt), "{\"id\":1,\"result\":{\"OK\":true},\"error\":null}\n");
  EXPECT_EQ(EncodeReply("\"a\"", std::nullopt, std::string("bad <x>")),
            "{\"id\":\"a\",\"result\":null,\"error\":\"bad \\u003cx\\u003e\"}\n");
  auto r = DecodeReply(R"({"id":9,"result":{"x":[1]},"error":null})");
  ASSERT_TRUE(r && r->id);
  EXPECT_EQ(*r->id, 9u);
  EXPECT_EQ(r->result, R"({"x":[1]})");
  EXPECT_FALSE(r->error);
}

// A reply's members are found in one walk: the same member for each key as RawMember finds (exact
// spelling first, else another letter case; the last of repeated ones), whatever their order.
TEST(JsonRpcCodecTest, ReplyMembersAreTheOnesRawMemberFinds) {
  const std::vector<std::string> cases = {
      R"({"id":1,"result":{"a":1},"error":null})",
      R"({"error":"boom","result":null,"id":2})",
      R"({"ID":3,"Result":[1,2],"ERROR":null})",
      R"({"Id":4,"id":5,"RESULT":"x","result":"y"})",
      R"({"result":"y","RESULT":"x","id":6,"Id":7})",
      R"({"id":8,"id":9,"result":1,"result":2,"error":"a","Error":"b"})",
      R"({"iD":10,"Error":{"code":1},"other":[{"id":99}]})",
      R"({"x":{"id":1,"result":2},"y":[]})",
      R"({})",
      " \t{ \"id\" : 11 ,\n \"result\" : { \"a\" : [ 1 , { } , [ ] ] } , \"error\" : null }\r\n",
      R"({"\u0069d":12,"r\u0065sult":{ },"error":[ ]})",
      R"({"id":13,"result":[1e5,-2.5E-3,"\u00e9\ud83d\ude00",true,false,null],"error":"ab"})",
      R"({"id":14,"result":"\"}]{[","error":null})",
      R"({"id":15,"result":{"id":16,"result":{"error":"inner"}},"extra":{"id":17}})",
      "{\"id\":18,\"result\":\"\xE6\x96\x87\xE6\xA1\xA3\",\"error\":null}",
      "\xEF\xBB\xBF{\"id\":19,\"result\":1}",
      R"([{"id":20}])",
      R"("id")",
  };
  for (const auto& text : cases) {
    auto r = DecodeReply(text);
    ASSERT_TRUE(r) << text;
    const auto id = RawMember(text, "id");
    if (id) {
      ASSERT_TRUE(r->id) << text;
      EXPECT_EQ(std::to_string(*r->id), *id) << text;
    } else {
      EXPECT_FALSE(r->id) << text;
    }
    const auto result = RawMember(text, "result");
    EXPECT_EQ(r->result, result ? std::string(*result) : std::string("null")) << text;
    const auto error = RawMember(text, "error");
    if (error && *error != "null") {
      ASSERT_TRUE(r->error) << text;
      EXPECT_EQ(*r->error, error->front() == '"' ? std::string(error->substr(1, error->size() - 2)) : std::string(*error))
          << text;
    } else {
      EXPECT_FALSE(r->error) << text;
    }
  }
}

}  // namespace
}  // namespace pelora::plugin_services

namespace pelora::plugin_services {
namespace {

// Paths and texts written by the path writer are json::AppendString's bytes, for names and folders
// of every length around the short-text check's limit, made of plain ASCII, each byte that needs an
// escape, separators, characters of two, three and four bytes with every lead byte, U+2028, stray
// continuations, cut characters and bytes that are never UTF-8; paths of one folder in a row too.
TEST(JsonRpcCodecTest, PathWriterBytesAreTheLibrarysForEveryByteClass) {
  const std::vector<std::string> pieces = {
      "a", "Z", "0", ".", "-", " ", "\x7f", "\"", "\\", "<", ">", "&", "\n", "\x01", "\x1f", "/", "é", "\xDF\xBF",
      "\xC2\x80", "\xC1\xBF", "\xC0\x80", "文", "档", "\xE0\xA0\x80", "\xE1\x80\x80", "\xE2\x80\xA8", "\xE2\x82\xAC",
      "\xED\x9F\xBF", "\xED\xA0\x80", "\xEE\x80\x80", "\xEF\xBF\xBF", "😀", "\xF4\x8F\xBF\xBF", "\xF5\x80\x80\x80",
      "\x80", "\xBF", "\xE6\x96", "\xE6", "\xC3", "\xFF"};
  std::mt19937 rng(62);
  auto text = [&](size_t bytes) {
    std::string out;
    while (out.size() < bytes) {
      // Mostly plain bytes and CJK, as names are, with one odd piece now and then.
      const unsigned pick = rng() % 10;
      out += pick < 4 ? "a" : pick < 7 ? "文" : pieces[rng() % pieces.size()];
    }
    return out;
  };
  for (int round = 0; round < 20000; ++round) {
    const std::string folder = "/home/u/" + (round % 3 == 0 ? text(rng() % 80) + "/" : std::string("文档/"));
    JsonPathWriter writer;
    std::string got, want;
    for (int k = 0, files = 1 + static_cast<int>(rng() % 3); k < files; ++k) {
      const std::string path = folder + text(rng() % 70);
      // The bytes put before a path: none, short, and the separators and keys of the file lists.
      static const std::string_view leads[] = {"", ",", "{\"path\":", "},{\"path\":", ",{\"path\":", "0123456789abcdefg"};
      const std::string_view lead = leads[rng() % std::size(leads)];
      writer.Append(got, path, lead);
      want.append(lead);
      json::AppendString(want, path);
      const std::string other = text(rng() % 70);
      JsonPathWriter::AppendText(got, other);
      json::AppendString(want, other);
    }
    ASSERT_EQ(got, want) << folder;
  }
}

// Media records written through the path writer are the bytes written without it, when the name and
// the extension are the path's own last bytes (cut anywhere, inside a character too) and when they
// are not, for paths that need escapes and paths that do not.
TEST(JsonRpcCodecTest, MediaRecordsThroughThePathWriterAreThePlainBytes) {
  const std::vector<std::string> pieces = {"a", "B", ".", "-", "/", "\\", "\"", "<", "\n", "é", "文", "\xE2\x80\xA8",
                                           "\xED\xA0\x80", "😀", "\x80", "\xE6\x96", "\xFF", ".JPG", ".jpg"};
  std::mt19937 rng(76);
  auto text = [&](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      const unsigned pick = rng() % 8;
      out += pick < 3 ? "a" : pick < 6 ? "文" : pieces[rng() % pieces.size()];
    }
    return out;
  };
  for (int round = 0; round < 20000; ++round) {
    const std::string folder = round % 4 == 0 ? "/home/u/" + text(rng() % 12) + "/" : std::string("/home/u/图片/");
    JsonPathWriter writer;
    std::string got, want;
    for (int k = 0, files = 1 + static_cast<int>(rng() % 3); k < files; ++k) {
      const std::string path = folder + text(rng() % 12) + (rng() % 2 ? ".jpg" : "");
      const auto tail_or_other = [&] {
        const unsigned pick = rng() % 4;
        if (pick == 0) return text(rng() % 6);
        if (pick == 1) return std::string();
        return path.substr(path.size() - std::min<size_t>(path.size(), rng() % 24));
      };
      const std::string name = tail_or_other();
      const std::string ext = tail_or_other();
      // Sizes and times of every length and sign, their ends too.
      static const int64_t numbers[] = {0, 1, 9, 10, 99, 100, 4096, 1700000000, 999999999999999999,
                                        std::numeric_limits<int64_t>::max(), -1, -10, -4096,
                                        std::numeric_limits<int64_t>::min()};
      const auto number = [&]() -> int64_t {
        if (rng() % 2) return numbers[rng() % std::size(numbers)];
        return static_cast<int64_t>((uint64_t{rng()} << 32) | rng()) >> (rng() % 64);
      };
      const int64_t size = number();
      const int64_t mod_time = number();
      const std::string kind = rng() % 8 ? "image" : text(rng() % 6);
      AppendMediaFile(got, k == 0, path, name, size, mod_time, ext, kind, &writer);
      AppendMediaFile(want, k == 0, path, name, size, mod_time, ext, kind);
    }
    ASSERT_EQ(got, want) << folder;
  }
}

// The hot-files reply is written without a value tree: the same bytes as the tree gives, for scores
// of every number form, texts needing escapes, and empty lists.
TEST(JsonRpcCodecTest, HotFilesReplyBytesEqualTheTreeForm) {
  const std::vector<GetHotFilesReply> cases = {
      {},
      {{{"g0", {}, 0.0}}},
      {{{"g1", {"/home/u/文档/报告.docx", "/a/\"q\"\\b<tag>&\n"}, 10.0},
        {"", {"/x"}, 0.1 + 0.2},
        {"g3", {"/y", "/z"}, 1e-7},
        {"g4", {"/w"}, 1e22},
        {"g5", {"/v"}, -2.5}}},
  };
  for (const auto& c : cases) {
    const std::string direct = EncodeRecord(c);
    EXPECT_EQ(direct, EncodeRecordByTree(c));
    auto back = DecodeRecord<GetHotFilesReply>(direct);
    ASSERT_TRUE(back) << direct;
    EXPECT_EQ(back->Items, c.Items) << direct;
  }
}

}  // namespace
}  // namespace pelora::plugin_services
