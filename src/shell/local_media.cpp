#include "shell/local_media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "runtime/text.h"
#include "foundation/secrets/secrets.h"
#include "foundation/utils/media_kinds.h"

namespace pelora::shell {
namespace {

constexpr std::string_view kPrefix = "/localmedia/";

// Base64url (RFC 4648 section 5) without padding. Anything outside that alphabet, "=" included, and
// a length that no unpadded encoding has, is refused.
std::optional<std::string> DecodeBase64URLRaw(std::string_view s) {
  if (s.size() % 4 == 1) return std::nullopt;
  std::string std_form;
  std_form.reserve(s.size() + 3);
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      std_form += c;
    } else if (c == '-') {
      std_form += '+';
    } else if (c == '_') {
      std_form += '/';
    } else {
      return std::nullopt;
    }
  }
  while (std_form.size() % 4 != 0) std_form += '=';
  auto decoded = foundation::DecodeBase64(std_form);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Everything from the last "." after the last "\" or "/", dot included; "" when none.
std::string_view Extension(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return path.substr(dot);
}

std::string ContentTypeFor(std::string_view ext) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".jfif", "image/jpeg"}, {".png", "image/png"},
      {".gif", "image/gif"}, {".bmp", "image/bmp"}, {".webp", "image/webp"}, {".tiff", "image/tiff"},
      {".tif", "image/tiff"}, {".ico", "image/x-icon"}, {".svg", "image/svg+xml"}, {".avif", "image/avif"},
      {".heic", "image/heic"}, {".heif", "image/heif"}, {".dng", "image/x-adobe-dng"}, {".cr2", "image/x-canon-cr2"},
      {".nef", "image/x-nikon-nef"}, {".arw", "image/x-sony-arw"},
      {".mp4", "video/mp4"}, {".avi", "video/x-msvideo"}, {".mkv", "video/x-matroska"}, {".mov", "video/quicktime"},
      {".wmv", "video/x-ms-wmv"}, {".flv", "video/x-flv"}, {".webm", "video/webm"}, {".m4v", "video/x-m4v"},
      {".mpg", "video/mpeg"}, {".mpeg", "video/mpeg"}, {".3gp", "video/3gpp"}, {".ts", "video/mp2t"},
      {".rmvb", "application/vnd.rn-realmedia-vbr"}, {".rm", "application/vnd.rn-realmedia"}, {".vob", "video/mpeg"},
      {".m2ts", "video/mp2t"}, {".mts", "video/mp2t"},
      {".mp3", "audio/mpeg"}, {".wav", "audio/wav"}, {".flac", "audio/flac"}, {".aac", "audio/aac"},
      {".ogg", "audio/ogg"}, {".wma", "audio/x-ms-wma"}, {".m4a", "audio/mp4"}, {".opus", "audio/ogg"},
      {".aiff", "audio/aiff"}, {".ape", "audio/x-ape"}, {".amr", "audio/amr"}, {".mid", "audio/midi"},
      {".midi", "audio/midi"},
  };
  const std::string lower = text::ToLower(ext);
  for (const Entry& e : kTypes) {
    if (e.ext == lower) return std::string(e.type);
  }
  return "application/octet-stream";
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Mon, 02 Jan 2006 15:04:05 GMT", independent of the process's locale.
std::string HTTPDate(std::time_t t) {
  std::tm g{};
  ::gmtime_r(&t, &g);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[g.tm_wday], g.tm_mday, kMonths[g.tm_mon],
                     g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
}

// A small cursor over a date text.
struct Scan {
  std::string_view s;
  bool Lit(std::string_view l) {
    if (!s.starts_with(l)) return false;
    s.remove_prefix(l.size());
    return true;
  }
  bool Num(int digits_min, int digits_max, int& out) {
    size_t n = 0;
    while (n < s.size() && n < static_cast<size_t>(digits_max) && s[n] >= '0' && s[n] <= '9') ++n;
    if (n < static_cast<size_t>(digits_min)) return false;
    std::from_chars(s.data(), s.data() + n, out);
    s.remove_prefix(n);
    return true;
  }
  bool Month(int& out) {
    for (int i = 0; i < 12; ++i) {
      if (Lit(kMonths[i])) {
        out = i;
        return true;
      }
    }
    return false;
  }
  bool Clock(std::tm& tm) {
    return Num(2, 2, tm.tm_hour) && Lit(":") && Num(2, 2, tm.tm_min) && Lit(":") && Num(2, 2, tm.tm_sec);
  }
};

std::optional<std::time_t> ToTime(std::tm& tm) {
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) return std::nullopt;
  std::time_t t = ::timegm(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

// The three date forms HTTP allows: RFC 1123, RFC 850 and asctime.
std::optional<std::time_t> ParseHTTPDate(std::string_view v) {
  for (int d = 0; d < 7; ++d) {
    std::tm tm{};
    int year = 0;
    Scan a{v};
    if (a.Lit(kDays[d]) && a.Lit(", ") && a.Num(2, 2, tm.tm_mday) && a.Lit(" ") && a.Month(tm.tm_mon) && a.Lit(" ") &&
        a.Num(4, 4, year) && a.Lit(" ") && a.Clock(tm) && a.Lit(" GMT") && a.s.empty()) {
      tm.tm_year = year - 1900;
      return ToTime(tm);
    }
    Scan b{v};
    tm = {};
    if (b.Lit(kLongDays[d]) && b.Lit(", ") && b.Num(2, 2, tm.tm_mday) && b.Lit("-") && b.Month(tm.tm_mon) &&
        b.Lit("-") && b.Num(2, 2, year) && b.Lit(" ") && b.Clock(tm) && b.Lit(" GMT") && b.s.empty()) {
      tm.tm_year = year < 70 ? year + 100 : year;
      return ToTime(tm);
    }
    Scan c{v};
    tm = {};
    if (c.Lit(kDays[d]) && c.Lit(" ") && c.Month(tm.tm_mon) && c.Lit(" ") && (c.Lit(" ") || true) &&
        c.Num(1, 2, tm.tm_mday) && c.Lit(" ") && c.Clock(tm) && c.Lit(" ") && c.Num(4, 4, year) && c.s.empty()) {
      tm.tm_year = year - 1900;
      return ToTime(tm);
    }
  }
  return std::nullopt;
}

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

enum class RangeVerdict { kNone, kOne, kMany, kUnsatisfiable };

bool ParseU64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The Range header against a file of `size` bytes. Several ranges are answered with the whole file
// (a server may always do that); a malformed header or one that overlaps nothing is unsatisfiable.
RangeVerdict ParseRange(std::string_view header, uint64_t size, ByteRange& out) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return RangeVerdict::kUnsatisfiable;
  std::string_view spec = text::TrimSpace(header.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) {
    // Each part must still be well formed for the whole file to be the answer.
    for (std::string_view part : text::Split(spec, ",")) {
      part = text::TrimSpace(part);
      size_t dash = part.find('-');
      if (dash == std::string_view::npos) return RangeVerdict::kUnsatisfiable;
    }
    return RangeVerdict::kMany;
  }
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeVerdict::kUnsatisfiable;
  std::string_view first = text::TrimSpace(spec.substr(0, dash));
  std::string_view last = text::TrimSpace(spec.substr(dash + 1));
  if (first.empty()) {
    uint64_t n = 0;
    if (!ParseU64(last, n) || n == 0 || size == 0) return RangeVerdict::kUnsatisfiable;
    if (n > size) n = size;
    out = {size - n, n};
    return RangeVerdict::kOne;
  }
  uint64_t a = 0;
  if (!ParseU64(first, a) || a >= size) return RangeVerdict::kUnsatisfiable;
  uint64_t b = size - 1;
  if (!last.empty()) {
    if (!ParseU64(last, b) || b < a) return RangeVerdict::kUnsatisfiable;
    if (b >= size) b = size - 1;
  }
  out = {a, b - a + 1};
  return RangeVerdict::kOne;
}

// The first bytes of the formats the front end shows. A file named as media whose content is none of
// them (a text file, a key, a database) is not media, whatever its name or links say.
bool LooksLikeMedia(std::string_view b) {
  auto at = [&](size_t off, std::string_view sig) { return b.size() >= off + sig.size() && b.substr(off, sig.size()) == sig; };
  static constexpr std::string_view kSignatures[] = {
      std::string_view("\x89PNG", 4), std::string_view("\xFF\xD8\xFF", 3), "GIF87a", "GIF89a", "BM",
      std::string_view("II*\0", 4), std::string_view("MM\0*", 4), std::string_view("\0\0\1\0", 4),
      std::string_view("\x1A\x45\xDF\xA3", 4), "ID3", "fLaC", "OggS",
      std::string_view("\x30\x26\xB2\x75\x8E\x66\xCF\x11", 8), "FLV", std::string_view("\0\0\1\xBA", 4),
      std::string_view("\0\0\1\xB3", 4), "FORM", "MAC ", "#!AMR", "MThd", ".RMF", "ADIF",
  };
  for (std::string_view sig : kSignatures) {
    if (at(0, sig)) return true;
  }
  if (at(0, "RIFF") && (at(8, "WEBP") || at(8, "AVI ") || at(8, "WAVE"))) return true;
  // ISO media (mp4, mov, m4a, 3gp, heic, avif): a box type at offset 4.
  for (std::string_view box : {"ftyp", "moov", "mdat", "free", "wide", "skip", "pnot"}) {
    if (at(4, box)) return true;
  }
  // MPEG audio frames and ADTS: a frame sync of eleven set bits.
  if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && (static_cast<unsigned char>(b[1]) & 0xE0) == 0xE0) return true;
  // MPEG transport streams: a sync byte every 188 bytes (192 with the timecode of .m2ts).
  if (b.size() > 188 && b[0] == 0x47 && b[188] == 0x47) return true;
  if (b.size() > 196 && b[4] == 0x47 && b[196] == 0x47) return true;
  // SVG: XML text with an svg element near its start.
  const size_t svg = b.find("<svg");
  if (svg != std::string_view::npos && b.find_first_not_of(" \t\r\n\xEF\xBB\xBF") != std::string_view::npos &&
      b[b.find_first_not_of(" \t\r\n\xEF\xBB\xBF")] == '<') {
    return true;
  }
  return false;
}

}  // namespace

WebResponse LocalMediaHandler(const WebRequest& request, const MediaKnown& known) {
  const bool head = request.Method == "HEAD";
  if (!head && request.Method != "GET") return WebResponse::NotFound();
  std::string_view rest = request.Path;
  if (!rest.starts_with(kPrefix)) return WebResponse::NotFound();
  rest.remove_prefix(kPrefix.size());
  if (rest.empty() || rest.find_first_of("/\\") != std::string_view::npos) return WebResponse::NotFound();

  auto decoded = DecodeBase64URLRaw(rest);
  if (!decoded) return WebResponse::NotFound();
  const std::string& path = *decoded;
  // A NUL would cut the path short at the system call, past the extension check.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return WebResponse::NotFound();
  if (foundation::MediaKindOf(Extension(path)).empty()) return WebResponse::NotFound();

  // The name asked for is only a name: a link called "x.png" may lead to any file of the user's.
  // The file is opened once, and what was opened is judged and sent: its real name must be media and
  // known too, so swapping a link or the file afterwards changes nothing.
  if (!known || !known(path)) return WebResponse::NotFound();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return WebResponse::NotFound();
  auto handle = std::make_shared<FileHandle>(fd);
  struct stat st{};
  // Only regular files: a folder is refused, and a pipe or device would never end the stream.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return WebResponse::NotFound();
  char link_target[4096];
  const ssize_t link_len =
      ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), link_target, sizeof link_target - 1);
  if (link_len <= 0) return WebResponse::NotFound();
  const std::string resolved(link_target, static_cast<size_t>(link_len));
  if (foundation::MediaKindOf(Extension(resolved)).empty()) return WebResponse::NotFound();
  if (resolved != path && !known(resolved)) return WebResponse::NotFound();
  // A second name of another user's file (a hard link to a system file) is not the user's media.
  if (st.st_nlink > 1 && st.st_uid != ::geteuid()) return WebResponse::NotFound();
  if (st.st_size > 0) {
    char head[512];
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    if (n <= 0 || !LooksLikeMedia(std::string_view(head, static_cast<size_t>(n)))) return WebResponse::NotFound();
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const std::time_t mtime = st.st_mtim.tv_sec;

  WebResponse r;
  r.Headers.emplace_back("Last-Modified", HTTPDate(mtime));
  r.Headers.emplace_back("Accept-Ranges", "bytes");
  // Shown as an image or played, never run: no type guessing, and opened as a page it is a sandbox
  // of its own origin with nothing allowed.
  r.Headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.Headers.emplace_back("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  if (text::ToLower(Extension(resolved)) == ".svg") r.Headers.emplace_back("Content-Disposition", "attachment");

  if (auto ius = request.Header("If-Unmodified-Since")) {
    if (auto t = ParseHTTPDate(text::TrimSpace(*ius)); t && mtime > *t) {
      r.Status = 412;
      return r;
    }
  }
  if (auto ims = request.Header("If-Modified-Since")) {
    if (auto t = ParseHTTPDate(text::TrimSpace(*ims)); t && mtime <= *t) {
      r.Status = 304;
      return r;
    }
  }

  const std::string type = ContentTypeFor(Extension(resolved));
  ByteRange range;
  RangeVerdict verdict = RangeVerdict::kNone;
  if (auto rh = request.Header("Range")) {
    bool use_range = true;
    // If-Range: the range holds only while the file still has the date the client saw.
    if (auto ir = request.Header("If-Range")) {
      auto t = ParseHTTPDate(text::TrimSpace(*ir));
      use_range = t && *t == mtime;
    }
    if (use_range) verdict = ParseRange(text::TrimSpace(*rh), size, range);
  }

  switch (verdict) {
    case RangeVerdict::kUnsatisfiable:
      r.Status = 416;
      r.Headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      r.Headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      r.Body = head ? "" : "invalid range\n";
      return r;
    case RangeVerdict::kOne:
      r.Status = 206;
      r.Headers.emplace_back("Content-Range",
                             fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, size));
      break;
    case RangeVerdict::kNone:
    case RangeVerdict::kMany:
      r.Status = 200;
      range = {0, size};
      break;
  }
  r.Headers.emplace_back("Content-Type", type);
  r.Headers.emplace_back("Content-Length", std::to_string(range.length));
  if (!head) r.File = FileBody{resolved, range.start, range.length, std::move(handle)};
  return r;
}

}  // namespace pelora::shell
