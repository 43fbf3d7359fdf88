/*
 * Calls LocalMediaHandler directly with hand-built requests and checks the status, the headers and
 * the file slice the response names. A request path is a fixed prefix plus the unpadded URL-safe
 * base64 of a file path, so a test can ask for any byte sequence as a name. The fixture gives each
 * test a fresh folder with one 1000-byte video of fixed modification time, and a predicate that
 * accepts resolved paths under that folder. Refusals are compared with the stock not-found answer,
 * so their reason must not show.
 */
#include "shell/local_media.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelora::shell {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Turns each three bytes into four characters; a remainder of one byte gives two characters and of
// two bytes gives three. The defaults produce the spelling the handler accepts, while `pad` and
// `standard` produce the spellings RefusalsAnswerNotFound expects to be refused.
std::string Base64URL(std::string_view in, bool pad = false, bool standard = false) {
  const char* alphabet = standard ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                                  : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte such as 0xFF would otherwise widen to
    // -1 and set every bit of the group.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 3; k >= 0; --k) out += alphabet[(v >> (6 * k)) & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    // One byte is 8 bits: 6 go in the first character and 2 in the second, followed by four zero
    // bits. For "f" (0x66) the indexes are 25 and 32, giving "Zg", or "Zg==" with padding.
    uint32_t v = uint8_t(in[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += "=";
  }
  return out;
}

// The bytes are encoded as given, with no normalising, so relative paths, NULs and names that are
// not UTF-8 reach the handler unchanged.
std::string MediaPath(std::string_view file) { return "/localmedia/" + Base64URL(file); }

WebRequest Req(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return WebRequest{std::move(method), std::move(path), std::move(headers)};
}

std::string HeaderOf(const WebResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.Headers) {
    if (k == name) return v;
  }
  return "<none>";
}

// Compares the full header list, not just the status, so a refusal that adds a header of its own,
// such as a type or length, fails here.
void ExpectNotFound(const WebResponse& r) {
  const WebResponse nf = WebResponse::NotFound();
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(r.Body, nf.Body);
  EXPECT_EQ(r.Headers, nf.Headers);
  EXPECT_FALSE(r.File.has_value());
}

// The first bytes of an MP4 file, padded to `size` bytes.
std::string Mp4(size_t size = 1000) {
  // The explicit length 12 is needed because the literal starts with NULs, which would end a plain
  // C string at once. It is split after \x18 because a hex escape takes in every hex digit that
  // follows, including the "f" of "ftyp".
  std::string b("\0\0\0\x18" "ftypmp42", 12);
  // The signature is never cut: Mp4(10) yields 12 bytes, not 10.
  b.resize(std::max(size, b.size()), 'v');
  return b;
}

// Every file of the test's folder is one the front end may show.
MediaKnown KnownUnder(const std::filesystem::path& dir) {
  // The root is resolved so that it can match resolved paths even when the temporary folder is
  // itself reached through a link. The trailing slash keeps a sibling such as "/tmp/ab" from
  // passing for "/tmp/a".
  return [root = std::filesystem::weakly_canonical(dir).string() + "/"](const std::string& p) {
    return p.starts_with(root);
  };
}

class LocalMediaTest : public ::testing::Test {
 protected:
  WebResponse Serve(const WebRequest& req) { return LocalMediaHandler(req, KnownUnder(dir_.path())); }

  void SetUp() override {
    // 1000 bytes, and a modification time of 2024-01-02 03:04:05 UTC.
    video_ = (dir_ / "clip 视频.mp4").string();
    WriteFile(video_, Mp4());
    // Set after the write, which would otherwise replace the time with the present one. The second
    // entry is the modification time; its nanoseconds are zero because HTTP dates carry whole
    // seconds.
    struct timespec times[2] = {{1704164645, 0}, {1704164645, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, video_.c_str(), times, 0), 0);
  }
  TempDir dir_;
  std::string video_;
};

TEST_F(LocalMediaTest, GetServesTheWholeFileWithItsHeaders) {
  WebResponse r = Serve(Req("GET", MediaPath(video_)));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(HeaderOf(r, "Content-Type"), "video/mp4");
  EXPECT_EQ(HeaderOf(r, "Content-Length"), "1000");
  EXPECT_EQ(HeaderOf(r, "Accept-Ranges"), "bytes");
  EXPECT_EQ(HeaderOf(r, "Last-Modified"), "Tue, 02 Jan 2024 03:04:05 GMT");
  ASSERT_TRUE(r.File.has_value());
  // The body is described as a path, offset and length. The path is expected in canonical form,
  // since the temporary folder may lie behind a link.
  EXPECT_EQ(r.File->Path, std::filesystem::canonical(video_).string());
  EXPECT_EQ(r.File->Offset, 0u);
  EXPECT_EQ(r.File->Length, 1000u);
}

TEST_F(LocalMediaTest, HeadAnswersTheHeadersWithoutBody) {
  WebResponse r = Serve(Req("HEAD", MediaPath(video_)));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(HeaderOf(r, "Content-Length"), "1000");
  EXPECT_EQ(HeaderOf(r, "Content-Type"), "video/mp4");
  EXPECT_FALSE(r.File.has_value());
  EXPECT_TRUE(r.Body.empty());
}

// Both ends of a range are inclusive, so 100-199 is 199 - 100 + 1 = 100 bytes. An end past the
// file is clamped: 990-5000 becomes 990-999, 10 bytes, and a suffix of 5000 covers the whole file
// yet stays a 206. A start of 1000 is one past the last byte, 999, and gets 416. Several ranges at
// once are answered with the whole file.
TEST_F(LocalMediaTest, ByteRanges) {
  struct Case {
    std::string range;
    int status;
    uint64_t offset, length;
    std::string content_range;
  } cases[] = {
      {"bytes=100-199", 206, 100, 100, "bytes 100-199/1000"},
      {"bytes=900-", 206, 900, 100, "bytes 900-999/1000"},
      {"bytes=-10", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=-5000", 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=990-5000", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},
      {"bytes=5-1", 416, 0, 0, "bytes */1000"},
      {"bytes=-0", 416, 0, 0, "bytes */1000"},
      {"bytes=abc", 416, 0, 0, "bytes */1000"},
      {"items=0-1", 416, 0, 0, "bytes */1000"},
      {"bytes=0-1,5-9", 200, 0, 1000, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    // The header name is lower-case here and "Range" in the If-Range test, so the handler has to
    // find request headers in either case.
    WebResponse r = Serve(Req("GET", MediaPath(video_), {{"range", c.range}}));
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(HeaderOf(r, "Content-Range"), c.content_range);
    // A 416 carries no file, so the zero offset and length in those rows are placeholders and the
    // checks below would not apply.
    if (c.status == 416) {
      EXPECT_FALSE(r.File.has_value());
      continue;
    }
    ASSERT_TRUE(r.File.has_value());
    EXPECT_EQ(r.File->Offset, c.offset);
    EXPECT_EQ(r.File->Length, c.length);
    EXPECT_EQ(HeaderOf(r, "Content-Length"), std::to_string(c.length));
  }
}

// The range holds only while the If-Range date equals the file's modification time. With another
// date the client's partial copy may come from different content, and joining a slice to it would
// mix two versions, so the whole file is sent.
TEST_F(LocalMediaTest, IfRangeWithAnotherDateServesTheWholeFile) {
  WebResponse same = Serve(Req(
      "GET", MediaPath(video_), {{"Range", "bytes=0-9"}, {"If-Range", "Tue, 02 Jan 2024 03:04:05 GMT"}}));
  EXPECT_EQ(same.Status, 206);
  WebResponse other = Serve(Req(
      "GET", MediaPath(video_), {{"Range", "bytes=0-9"}, {"If-Range", "Mon, 01 Jan 2024 00:00:00 GMT"}}));
  EXPECT_EQ(other.Status, 200);
  EXPECT_EQ(other.File->Length, 1000u);
}

// The boundary is the exact second: a date equal to or later than the modification time gives 304,
// and one second earlier gives 200. The same instant is tried in the three date forms HTTP allows,
// and a value that does not parse is ignored. For If-Unmodified-Since an equal date passes and an
// earlier one gives 412.
TEST_F(LocalMediaTest, ConditionalRequests) {
  struct Case {
    std::string header, value;
    int status;
  } cases[] = {
      {"If-Modified-Since", "Tue, 02 Jan 2024 03:04:05 GMT", 304},
      {"If-Modified-Since", "Wed, 03 Jan 2024 00:00:00 GMT", 304},
      {"If-Modified-Since", "Tuesday, 02-Jan-24 03:04:05 GMT", 304},
      {"If-Modified-Since", "Tue Jan  2 03:04:05 2024", 304},
      {"If-Modified-Since", "Tue, 02 Jan 2024 03:04:04 GMT", 200},
      {"If-Modified-Since", "not a date", 200},
      {"If-Unmodified-Since", "Mon, 01 Jan 2024 00:00:00 GMT", 412},
      {"If-Unmodified-Since", "Tue, 02 Jan 2024 03:04:05 GMT", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header + ": " + c.value);
    WebResponse r = Serve(Req("GET", MediaPath(video_), {{c.header, c.value}}));
    EXPECT_EQ(r.Status, c.status);
    if (c.status == 304) {
      EXPECT_FALSE(r.File.has_value());
      EXPECT_EQ(HeaderOf(r, "Content-Length"), "<none>");
      EXPECT_EQ(HeaderOf(r, "Last-Modified"), "Tue, 02 Jan 2024 03:04:05 GMT");
    }
  }
}

TEST_F(LocalMediaTest, ContentTypeFollowsTheExtensionInAnyCase) {
  struct Case {
    std::string name, type;
  } cases[] = {{"a.JPG", "image/jpeg"}, {"b.png", "image/png"}, {"c.Mp3", "audio/mpeg"},
               {"d.webm", "video/webm"}, {"e.flac", "audio/flac"}, {"f.ts", "video/mp2t"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = (dir_ / c.name).string();
    // Every file gets the same MP4 bytes, so the differing types can only come from the names.
    WriteFile(p, Mp4(10));
    WebResponse r = Serve(Req("GET", MediaPath(p)));
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(HeaderOf(r, "Content-Type"), c.type);
  }
}

TEST_F(LocalMediaTest, RefusalsAnswerNotFound) {
  // A path whose encoding needs "=" padding and holds "+" and "/" in the standard alphabet: "/" + 0xFB 0xFF.
  std::string odd = (dir_ / "\xfb\xff.mp4").string();
  // The folder's path length is not fixed, so the name may land on a multiple of three, which
  // needs no padding. One more character then leaves a remainder of 1. The literal is split so
  // that the "0" is not read as part of the hex escape.
  if (odd.size() % 3 == 0) odd = (dir_ / "\xfb\xff" "0.mp4").string();
  WriteFile(odd, Mp4(10));
  // The same file is served under its normal encoding, which shows that the padded and
  // standard-alphabet rows below are refused for their spelling alone.
  ASSERT_EQ(Serve(Req("GET", MediaPath(odd))).Status, 200);
  const std::string std_alphabet = Base64URL(odd, false, true);
  ASSERT_NE(std_alphabet.find_first_of("+/"), std::string::npos);
  const std::string padded = Base64URL(odd, true);
  ASSERT_NE(padded.find('='), std::string::npos);

  // The folder has a media extension, so its name alone would not get it refused.
  std::filesystem::create_directories(dir_ / "album.mp4");
  const std::string text_doc = (dir_ / "notes.txt").string();
  WriteFile(text_doc, "hello");
  const std::string no_ext = (dir_ / "mp4").string();
  WriteFile(no_ext, "x");

  // In the NUL row the full string ends in ".mp4", but a C call given it would stop at the NUL and
  // open notes.txt, an existing file in the known folder.
  struct Case {
    std::string name;
    WebRequest req;
  } cases[] = {
      {"trailing padding", Req("GET", "/localmedia/" + padded)},
      {"standard alphabet", Req("GET", "/localmedia/" + std_alphabet)},
      {"POST", Req("POST", MediaPath(video_))},
      {"PUT", Req("PUT", MediaPath(video_))},
      {"lower-case get", Req("get", MediaPath(video_))},
      {"other prefix", Req("GET", "/media/" + Base64URL(video_))},
      {"empty rest", Req("GET", "/localmedia/")},
      {"slash in rest", Req("GET", MediaPath(video_) + "/x")},
      {"backslash in rest", Req("GET", "/localmedia/" + Base64URL(video_) + "\\")},
      {"bad encoding", Req("GET", "/localmedia/!!!!")},
      {"impossible length", Req("GET", "/localmedia/" + Base64URL(video_) + "A")},
      {"relative path", Req("GET", MediaPath("clip.mp4"))},
      {"dotted relative path", Req("GET", MediaPath("./clip.mp4"))},
      {"non-media extension", Req("GET", MediaPath(text_doc))},
      {"no extension", Req("GET", MediaPath(no_ext))},
      {"folder", Req("GET", MediaPath((dir_ / "album.mp4").string()))},
      {"missing file", Req("GET", MediaPath((dir_ / "gone.mp4").string()))},
      {"NUL before a media extension", Req("GET", MediaPath(text_doc + std::string(1, '\0') + ".mp4"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectNotFound(Serve(c.req));
  }
}

// The link targets lie under the known folder, so the predicate is not what refuses them; the
// refusals rest on what each link leads to.
TEST_F(LocalMediaTest, LinksAreJudgedByTheFileTheyLeadTo) {
  namespace fs = std::filesystem;
  const fs::path secret = dir_ / "shadow";
  WriteFile(secret.string(), "root:secret");
  const fs::path notes = dir_ / "notes.txt";
  WriteFile(notes.string(), "private");
  const fs::path photo = dir_ / "photo.jpg";
  WriteFile(photo.string(), "\xFF\xD8\xFF\xE0" + std::string(10, 'p'));
  fs::create_directories(dir_ / "real");
  WriteFile((dir_ / "real" / "inner.png").string(), "\x89PNG\r\n\x1a\n");
  fs::create_directories(dir_ / "album");

  fs::create_symlink(secret, dir_ / "x.png");
  fs::create_symlink(notes, dir_ / "notes.png");
  fs::create_symlink(dir_ / "notes.png", dir_ / "chain.mp4");  // media name → media name → text
  fs::create_symlink(dir_ / "album", dir_ / "album.png");
  fs::create_symlink(dir_ / "gone.jpg", dir_ / "dangling.jpg");
  // A link to itself can never be resolved, so the handler must turn that error into a refusal.
  fs::create_symlink(dir_ / "loop.gif", dir_ / "loop.gif");
  fs::create_symlink(dir_ / "notes.txt", dir_ / "real" / "sneaky.png");
  for (const char* name : {"x.png", "notes.png", "chain.mp4", "album.png", "dangling.jpg", "loop.gif",
                           "real/sneaky.png"}) {
    SCOPED_TRACE(name);
    ExpectNotFound(Serve(Req("GET", MediaPath((dir_ / name).string()))));
    // HEAD is checked as well, because headers alone would reveal a target's existence and size.
    ExpectNotFound(Serve(Req("HEAD", MediaPath((dir_ / name).string()))));
  }

  // A link to a media file, and a media file reached through a linked folder, are served from the
  // resolved path, typed by the file itself.
  fs::create_symlink(photo, dir_ / "cover.png");
  fs::create_symlink(dir_ / "real", dir_ / "linked");
  // cover.png leads to photo.jpg and must be typed image/jpeg, so the type follows the target's
  // extension, not the one asked for.
  struct {
    fs::path asked, served;
    std::string type;
  } served[] = {{dir_ / "cover.png", photo, "image/jpeg"},
                {dir_ / "linked" / "inner.png", dir_ / "real" / "inner.png", "image/png"}};
  for (const auto& c : served) {
    SCOPED_TRACE(c.asked.string());
    WebResponse r = Serve(Req("GET", MediaPath(c.asked.string())));
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(HeaderOf(r, "Content-Type"), c.type);
    ASSERT_TRUE(r.File.has_value());
    EXPECT_EQ(r.File->Path, fs::canonical(c.served).string());
  }
}

// A media file the index and the current preview do not know is not served, wherever it is.
// A name whose bytes are not UTF-8 is served by its real bytes; the same name with those bytes shown
// as U+FFFD names no file.
TEST_F(LocalMediaTest, NamesThatAreNotUtf8AreServedByTheirBytes) {
  // Needs a file system that accepts arbitrary bytes in names; elsewhere this call throws and the
  // test fails.
  std::filesystem::create_directory(dir_ / "sub\xFE");
  const std::string file = (dir_ / "sub\xFE" / "r\xE9sum\xE9 \xF0\x9F\x98\x80.mp4").string();
  WriteFile(file, Mp4(300));
  WebResponse r = Serve(Req("GET", MediaPath(file)));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(HeaderOf(r, "Content-Type"), "video/mp4");
  ASSERT_TRUE(r.File.has_value());
  EXPECT_EQ(r.File->Path, std::filesystem::canonical(file).string());
  EXPECT_EQ(r.File->Length, 300u);
  // Each of the three invalid bytes (FE, E9, E9) is replaced by EF BF BD, while the valid
  // four-byte emoji stays. No such file was created.
  const std::string shown = (dir_ / "sub\xEF\xBF\xBD" / "r\xEF\xBF\xBDsum\xEF\xBF\xBD \xF0\x9F\x98\x80.mp4").string();
  ExpectNotFound(Serve(Req("GET", MediaPath(shown))));
}

TEST_F(LocalMediaTest, OnlyKnownFilesAreServed) {
  testing::TempDir elsewhere;
  const std::string outside = (elsewhere / "photo.mp4").string();
  WriteFile(outside, Mp4());
  ExpectNotFound(Serve(Req("GET", MediaPath(outside))));
  // The same file is served once the predicate covers its folder, so the refusal above came from
  // the predicate alone.
  EXPECT_EQ(LocalMediaHandler(Req("GET", MediaPath(outside)), KnownUnder(elsewhere.path())).Status, 200);
  // A default-constructed MediaKnown has to count as knowing no file, even for a video that is
  // otherwise served.
  ExpectNotFound(LocalMediaHandler(Req("GET", MediaPath(video_)), MediaKnown()));
  // A link inside a known folder to a media file outside it.
  std::filesystem::create_symlink(outside, dir_ / "outside.mp4");
  // The link's own path would pass the prefix check, so this refusal requires the predicate to be
  // asked about the resolved path.
  ExpectNotFound(Serve(Req("GET", MediaPath((dir_ / "outside.mp4").string()))));
}

// What is served is judged by the file opened: a media name on a file that is not media (a hard link
// to a system file) is refused, and so is a second name of another user's file.
TEST_F(LocalMediaTest, HardLinksAreJudgedByTheFileItself) {
  const std::string secret = (dir_ / "shadow").string();
  WriteFile(secret, "root:$6$abcdefgh$0123456789:19000:0:99999:7:::\n");
  // Unlike a symbolic link, a hard link has nothing to resolve: the canonical path still ends in
  // ".png", and only the content shows it is not an image.
  ASSERT_EQ(::link(secret.c_str(), (dir_ / "hard.png").c_str()), 0);
  ExpectNotFound(Serve(Req("GET", MediaPath((dir_ / "hard.png").string()))));
  ExpectNotFound(Serve(Req("HEAD", MediaPath((dir_ / "hard.png").string()))));

  const std::string theirs = (dir_ / "theirs.mp4").string();
  WriteFile(theirs, Mp4());
  ASSERT_EQ(::link(theirs.c_str(), (dir_ / "mine.mp4").c_str()), 0);
  EXPECT_EQ(Serve(Req("GET", MediaPath((dir_ / "mine.mp4").string()))).Status, 200) << "the user's own hard link";
  // The skip returns from the test here, so the checks above have already run for every user.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  // Ownership belongs to the file, not the name, so changing it through theirs.mp4 also changes
  // mine.mp4. Root can normally still read the file, so the refusal has to come from an ownership
  // check rather than a failed open.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ExpectNotFound(Serve(Req("GET", MediaPath((dir_ / "mine.mp4").string()))));
}

// The answer sends the file that was checked, even when the name is pointed elsewhere before the
// body goes out; and it can never run as a page.
TEST_F(LocalMediaTest, ServesTheOpenedFileAndNeverAsAPage) {
  const std::string svg = (dir_ / "logo.svg").string();
  const std::string content = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(document.cookie)</script></svg>";
  WriteFile(svg, content);
  WebResponse r = Serve(Req("GET", MediaPath(svg)));
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(HeaderOf(r, "Content-Type"), "image/svg+xml");
  EXPECT_EQ(HeaderOf(r, "X-Content-Type-Options"), "nosniff");
  const std::string csp = HeaderOf(r, "Content-Security-Policy");
  EXPECT_NE(csp.find("sandbox"), std::string::npos) << csp;
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
  // The word must not appear at all: a script directive would override default-src 'none' for
  // scripts.
  EXPECT_EQ(csp.find("script"), std::string::npos) << csp;
  EXPECT_EQ(HeaderOf(r, "Content-Disposition"), "attachment");
  EXPECT_EQ(HeaderOf(Serve(Req("GET", MediaPath(video_))), "X-Content-Type-Options"), "nosniff");

  ASSERT_TRUE(r.File.has_value());
  ASSERT_TRUE(r.File->Handle);
  // The name now leads to another file; the answer still holds the one it checked.
  std::filesystem::rename(svg, (dir_ / "old.svg").string());
  // The rename above leaves the name free, so this creates a new file. Writing over the old one in
  // place would have changed the very bytes the open handle reads.
  WriteFile(svg, "<svg>other</svg>");
  std::string sent(content.size(), '\0');
  // Reads through the descriptor held by the response, at an explicit offset, so the result does
  // not depend on the descriptor's current position.
  ASSERT_EQ(::pread(r.File->Handle->Fd(), sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  EXPECT_EQ(sent, content);
}

TEST_F(LocalMediaTest, DevicesAndPipesAreNotServed) {
  const std::string fifo = (dir_ / "pipe.mp3").string();
  // The pipe has a media name and no writer. A plain blocking open for reading would wait for one
  // forever, so a handler that did that would hang here instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ExpectNotFound(Serve(Req("GET", MediaPath(fifo))));
}

}  // namespace
}  // namespace pelora::shell
