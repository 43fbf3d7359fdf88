// The office previews walk their XML a segment at a time and the image and PDF previews encode the
// file a chunk at a time; both must give exactly what the whole-buffer forms give. Each case is run
// through both and the results compared: well-formed parts, every fault the segments could meet
// (cut anywhere, mismatched tags, DOCTYPE, other encodings, NUL bytes, nesting without end) and
// random documents, with segments from one byte up and the bytes arriving in odd pieces.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "documents/extract/xml_walk.h"
#include "documents/preview/preview_registry.h"
#include "documents/extract/xml_stream.h"
#include "documents/preview/preview_service.h"
#include "doc_fixtures/doc_fixtures.h"
#include "support/xml_tree_memory.h"
#include "support/temp_dir.h"

namespace pelora::documents {
namespace {

using pelora::testing::TempDir;
using pelora::testing::WriteFile;
using pelora::testing::XmlTreeMemory;

// Every token as text; stops the walk after `stop_after` tokens when that is above 0.
struct Recorder {
  std::vector<std::string> tokens;
  size_t stop_after = 0;
  bool more() const { return stop_after == 0 || tokens.size() < stop_after; }
  bool Start(std::string_view local, const pugi::xml_node& el) {
    std::string t = "<" + std::string(local);
    for (auto a = el.first_attribute(); a; a = a.next_attribute()) t += fmt::format(" {}={}", a.name(), a.value());
    tokens.push_back(t);
    return more();
  }
  bool End(std::string_view local) {
    tokens.push_back("/" + std::string(local));
    return more();
  }
  bool Text(std::string_view data) {
    tokens.push_back("#" + std::string(data));
    return more();
  }
};

// The bytes of `doc` in pieces of 1 to `max_piece` bytes.
struct PieceSource {
  std::string_view doc;
  std::mt19937 rng;
  size_t max_piece;
  size_t at = 0;
  size_t Read(char* p, size_t n) {
    const size_t want = std::min({n, doc.size() - at, std::uniform_int_distribution<size_t>(1, max_piece)(rng)});
    std::copy_n(doc.data() + at, want, p);
    at += want;
    return want;
  }
};

std::vector<std::string> Whole(const std::string& doc, size_t stop_after) {
  std::string buf = doc;
  Recorder r{.stop_after = stop_after};
  (void)WalkXml(buf, std::nullopt, r);
  return r.tokens;
}

std::vector<std::string> Streamed(const std::string& doc, size_t segment, size_t max_piece, size_t stop_after,
                                  unsigned seed) {
  PieceSource src{doc, std::mt19937(seed), max_piece};
  Recorder r{.stop_after = stop_after};
  const bool ran_out = WalkXmlStream(src, r, segment);
  EXPECT_EQ(ran_out, r.more());
  return r.tokens;
}

// Compares the two walks of `doc` over segment sizes and piece sizes, whole and stopped early.
void ExpectSameWalk(const std::string& doc, const std::string& what) {
  const auto whole = Whole(doc, 0);
  unsigned seed = 1;
  for (size_t segment : {size_t{1}, size_t{7}, size_t{40}, size_t{1} << 20}) {
    for (size_t piece : {size_t{1}, size_t{5}, size_t{1} << 16}) {
      ASSERT_EQ(Streamed(doc, segment, piece, 0, seed++), whole) << what << " segment " << segment << " piece " << piece;
    }
  }
  for (size_t stop : {size_t{1}, whole.size() / 2 + 1, whole.size()}) {
    if (stop == 0) continue;
    ASSERT_EQ(Streamed(doc, 7, 3, stop, seed++), Whole(doc, stop)) << what << " stopped after " << stop;
  }
}

const std::string kDocx =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w:document xmlns:w=\"urn:w\" a=\"x&gt;y\"><w:body>"
    "<w:p><w:r><w:t xml:space=\"preserve\">Hel</w:t></w:r><w:r><w:t>lo world</w:t></w:r></w:p>"
    "<w:p/><w:p><w:r><w:t>中文 &amp; &unknown; &#x4E2D;</w:t></w:r></w:p>"
    "<w:tbl><w:tr><w:tc><w:p><w:r><w:t> cell </w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
    "<!-- a <comment> --><w:p><w:r><w:t><![CDATA[<b>raw</b> ]]>x</w:t></w:r></w:p>"
    "<?pi with > inside?><w:p b='q\"<>' c=\"'\"><w:t>  </w:t><w:t><w:t>nested</w:t> same</w:t></w:p>"
    "\n  <w:sectPr/>\n</w:body></w:document>\n";

TEST(PreviewXmlStream, WellFormedPartsGiveTheWholeWalk) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"docx", kDocx},
      {"bom", "\xEF\xBB\xBF" + kDocx},
      {"no declaration", kDocx.substr(kDocx.find('\n') + 1)},
      {"empty", ""},
      {"blank", "  \n "},
      {"prolog only", "<?xml version=\"1.0\"?>"},
      {"one element", "<a/>"},
      {"two roots and text around", " x <a>1</a> y <b>2</b> z "},
      {"sheet", "<worksheet><sheetData><row><c r=\"A1\" t=\"s\"><v>0</v></c><c t=\"inlineStr\"><is><t>note</t></is>"
                "</c><c><v>3.5</v></c></row></sheetData></worksheet>"},
      {"spaces in tags", "<a  x = \"1\" ><b\n/><c></c ></a >"},
      {"many paragraphs", [] {
         std::string s = "<w:document><w:body>";
         for (int i = 0; i < 500; ++i) s += "<w:p><w:r><w:t>para " + std::to_string(i) + "</w:t></w:r></w:p>";
         return s + "</w:body></w:document>";
       }()},
  };
  for (const auto& [what, doc] : cases) ExpectSameWalk(doc, what);
}

TEST(PreviewXmlStream, FaultsGiveTheWholeWalk) {
  std::string deep;
  for (int i = 0; i < 400; ++i) deep += "<d" + std::to_string(i % 3) + " k=\"" + std::string(200, 'v') + "\">t";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mismatched end", "<a><b><c>x</c></d><e>y</e></b></a>"},
      {"end past the root", "<a><b>x</b></a></b><c/>"},
      {"stray <", "<a><b>1 < 2</b><c>z</c></a>"},
      {"doctype", "<!DOCTYPE a [<!ENTITY e \"v\">]><a><b>&e;</b><c>x</c></a>"},
      {"latin1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a><b>caf\xE9</b><c>x</c></a>"},
      {"utf-16", std::string("<\0a\0>\0x\0<\0/\0a\0>\0", 16)},
      {"nul", std::string("<a><b>x</b><b>y\0z</b><c>w</c></a>", 34)},
      {"empty name", "<a><b>x</b>< c>y</c></a>"},
      {"unquoted attribute", "<a><b x=1>y</b><c/></a>"},
      {"open quote", "<a><b x=\"1>y</b><c/></a>"},
      {"nesting without end", deep},
      {"unclosed comment", "<a><b>x</b><!-- <c>y</c></a>"},
      {"unclosed cdata", "<a><b>x</b><![CDATA[ <c>y</c></a>"},
  };
  for (const auto& [what, doc] : cases) ExpectSameWalk(doc, what);
  // Cut after every byte, as a damaged stream leaves it.
  for (size_t n = 0; n <= kDocx.size(); ++n) ExpectSameWalk(kDocx.substr(0, n), "cut at " + std::to_string(n));
}

// Random documents from a small grammar, then damaged in a few random bytes.
TEST(PreviewXmlStream, RandomDocumentsGiveTheWholeWalk) {
  std::mt19937 rng(20261218);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> names = {"a", "w:p", "w:t", "t", "x:y"};
  const std::vector<std::string> texts = {"hi", " ", "中", "&amp;", "&bad;", "a>b", "&#65;", "\n"};
  for (int round = 0; round < 400; ++round) {
    std::string doc = pick(2) ? "<?xml version=\"1.0\"?>" : "";
    std::vector<std::string> open;
    doc += "<root>";
    open.push_back("root");
    const int steps = 5 + pick(120);
    for (int s = 0; s < steps; ++s) {
      switch (pick(8)) {
        case 0: case 1: {
          const std::string& n = names[pick(static_cast<int>(names.size()))];
          doc += "<" + n + (pick(3) == 0 ? " k=\"v>\"" : "") + ">";
          open.push_back(n);
          break;
        }
        case 2:
          if (open.size() > 1) {
            doc += "</" + open.back() + ">";
            open.pop_back();
          }
          break;
        case 3: doc += "<" + names[pick(static_cast<int>(names.size()))] + "/>"; break;
        case 4: doc += "<!--c<>-->"; break;
        case 5: doc += "<![CDATA[<x>]]>"; break;
        default: doc += texts[pick(static_cast<int>(texts.size()))]; break;
      }
    }
    while (!open.empty()) {
      doc += "</" + open.back() + ">";
      open.pop_back();
    }
    if (round % 2 == 1) {
      for (int k = 0; k < 1 + pick(3); ++k) doc[static_cast<size_t>(pick(static_cast<int>(doc.size())))] = "<>/\"x\0"[pick(6)];
    }
    ExpectSameWalk(doc, "round " + std::to_string(round) + ": " + doc);
  }
}

TEST(PreviewBase64, ChunkedEncodingEqualsTheWholeFile) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64Encode("%PDF-1.7 body"), "JVBERi0xLjcgYm9keQ==");
  EXPECT_EQ(base64Encode(std::string_view("\xFF\xFE\x00", 3)), "//4A");

  TempDir dir;
  std::mt19937 rng(5);
  constexpr size_t kChunk = 3 * 64 * 1024;
  for (size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, kChunk - 1, kChunk, kChunk + 1,
                      kChunk + 2, 2 * kChunk + 5}) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    const auto path = (dir.path() / ("f" + std::to_string(size))).string();
    WriteFile(path, bytes);
    auto text = readFileBase64(path, 1 << 20);
    ASSERT_TRUE(text) << size;
    EXPECT_EQ(*text, base64Encode(bytes)) << size;
    auto whole = readFileLimited(path, 1 << 20);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*text, base64Encode(*whole)) << size;
  }
  // Over the limit, missing, not a regular file: the errors of readFileLimited.
  const auto big = (dir.path() / "big").string();
  WriteFile(big, std::string(kChunk + 10, 'x'));
  for (const auto& [path, limit] : std::vector<std::pair<std::string, int64_t>>{
           {big, kChunk}, {big, 10}, {(dir.path() / "none").string(), 10}, {dir.path().string(), 10}}) {
    auto a = readFileBase64(path, limit);
    auto b = readFileLimited(path, limit);
    ASSERT_FALSE(a) << path;
    ASSERT_FALSE(b) << path;
    EXPECT_EQ(a.error().Text(), b.error().Text());
  }
}

// A small .docx whose document.xml inflates to almost the preview's entry cap in a shape that cannot
// be read a segment at a time (elements nested without end, a DOCTYPE, an 8-bit encoding): its tree
// would cost many times the part, and one preview must stay within a bounded memory however the part
// is made. What the part shows before the fault is kept.
TEST(PreviewXmlStream, OnePreviewOfAPartThatCannotBeCutHoldsBoundedTrees) {
  TempDir dir;
  auto ps = PreviewService::NewPreviewService(nullptr);
  constexpr size_t kPart = 28u << 20;
  auto fill = [](std::string head, std::string_view unit) {
    head.reserve(kPart + unit.size());
    while (head.size() < kPart) head.append(unit);
    return head;
  };
  const std::string body = "<w:document xmlns:w=\"w\"><w:body>";
  struct Case {
    std::string why, xml, shows;
  };
  const std::vector<Case> cases = {
      {"nesting without end", fill(body, "<w:p>"), ""},
      {"a DOCTYPE", fill("<!DOCTYPE w:document>" + body, "<w:p><w:r><w:t>x</w:t></w:r></w:p>"), "x x x"},
      {"an 8-bit encoding", fill("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + body,
                                 "<w:p><w:r><w:t>caf\xE9</w:t></w:r></w:p>"),
       "caf\u00E9 caf\u00E9"},
      {"a part that can be cut", fill(body, "<w:p><w:r><w:t>x</w:t></w:r></w:p>") + "</w:body></w:document>",
       "x x x"},
  };
  for (const auto& c : cases) {
    const std::string path = (dir.path() / "big.docx").string();
    ASSERT_TRUE(doc_fixtures::WriteZip(path, {{"word/document.xml", c.xml}}));
    ASSERT_LT(std::filesystem::file_size(path), 1u << 20) << c.why;
    XmlTreeMemory trees;
    const foundation::PreviewData d = ps->GetPreviewData(path);
    EXPECT_TRUE(d.CanPreview) << c.why << ": " << d.Error;
    EXPECT_LT(trees.PeakBytes(), int64_t{96} << 20) << c.why;
    if (!c.shows.empty()) {
      EXPECT_TRUE(d.Content.starts_with(c.shows)) << c.why << ": " << d.Content.substr(0, 80);
    }
  }
}

}  // namespace
}  // namespace pelora::documents
