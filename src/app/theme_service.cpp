/*
 * Passes theme calls through to the theme manager and keeps one start page picture as a file in
 * the data directory. Nothing about the picture is cached: backgroundNames lists the folder anew
 * at each call, and setting, clearing and reading all work from that list. SetNovaBackground
 * checks the source, reads it into memory, swaps the stored file and then answers through
 * GetNovaBackground, so the page gets what is on disk. Failures while saving are errors, while a
 * picture that cannot be read back is answered as "".
 */
#include "app/theme_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "runtime/paths.h"
#include "runtime/text.h"
#include "foundation/secrets/secrets.h"

namespace pelora::app {
namespace {

namespace fs = std::filesystem;
using kernel::theme::ThemeConfig;

// The dot belongs to the prefix: "nova-bg.png" and a leftover "nova-bg.png.tmp" match,
// "nova-bg2.png" does not.
constexpr std::string_view kBackgroundPrefix = "nova-bg.";
constexpr std::string_view kBackgroundsFolder = "backgrounds";
// Compared with a lower-cased extension, dot included. A type added here also needs its line in
// MimeFor, or it is served as image/jpeg.
constexpr std::string_view kAllowedExts[] = {".jpg", ".jpeg", ".png", ".bmp", ".gif", ".webp"};

// Reads errno when called, so build the error before any close or unlink, which may overwrite it.
Error ErrnoError(std::string_view what) { return Error::New(fmt::format("{}: {}", what, std::strerror(errno))); }

std::string MimeFor(std::string_view ext) {
  if (ext == ".png") return "image/png";
  if (ext == ".bmp") return "image/bmp";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return "image/jpeg";
}

// At most `limit` + 1 bytes of the file: one byte more than allowed is enough to refuse it.
Result<std::string> ReadAtMost(const std::string& path, int64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(fmt::format("open {}", path)));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = ErrnoError(fmt::format("read {}", path));
      ::close(fd);
      return Fail(std::move(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Tested after a whole chunk is appended, so the result can pass the limit by up to one
    // buffer. A file of exactly `limit` bytes does not stop here but at the end of file.
    if (static_cast<int64_t>(out.size()) > limit) break;
  }
  ::close(fd);
  return out;
}

// Creates `path` anew (a link planted there is not followed) and writes `data` to it.
Status WriteNew(const std::string& path, std::string_view data) {
  ::unlink(path.c_str());
  // O_EXCL makes the open fail if something has reappeared at the path since the unlink.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(ErrnoError(fmt::format("open {}", path)));
  size_t done = 0;
  while (done < data.size()) {
    // A write may take fewer bytes than asked: of 100 bytes with 60 taken, the next round offers
    // the remaining 40.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = ErrnoError(fmt::format("write {}", path));
      ::close(fd);
      ::unlink(path.c_str());
      return Fail(std::move(err));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a delayed write error only at close, so a failing close counts as a
  // failed save.
  if (::close(fd) != 0) {
    Error err = ErrnoError(fmt::format("close {}", path));
    ::unlink(path.c_str());
    return Fail(std::move(err));
  }
  return Ok();
}

}  // namespace

ThemeService::ThemeService(std::shared_ptr<kernel::theme::ThemeManagerPort> themes, std::string data_dir)
    : themes_(std::move(themes)), data_dir_(std::move(data_dir)) {}

Result<ThemeConfig> ThemeService::GetCurrentTheme() {
  if (!themes_) return Fail("theme manager not available");
  return themes_->GetCurrentTheme();
}

Result<ThemeConfig> ThemeService::ApplyTheme(std::string_view id) {
  if (!themes_) return Fail("theme manager not available");
  return themes_->ApplyTheme(id);
}

std::vector<ThemeConfig> ThemeService::ListThemes() {
  if (!themes_) return {};
  return themes_->ListThemes();
}

kernel::theme::Variables ThemeService::GetCurrentVariables() {
  if (!themes_) return {};
  return themes_->GetCurrentVariables().value_or(kernel::theme::Variables{});
}

std::string ThemeService::backgroundsDir() const {
  if (data_dir_.empty()) return "";
  return paths::Join(data_dir_, kBackgroundsFolder);
}

std::vector<std::string> ThemeService::backgroundNames() const {
  std::vector<std::string> names;
  const std::string dir = backgroundsDir();
  if (dir.empty()) return names;
  std::error_code ec;
  // A missing folder or a failing step sets `ec` and ends the loop with the names found so far;
  // the iterator does not throw.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (text::HasPrefix(name, kBackgroundPrefix)) names.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting makes the pick in GetNovaBackground repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> ThemeService::SetNovaBackground(std::string_view path_in) {
  const std::string path(path_in);
  const std::string dir = backgroundsDir();
  if (path.empty()) {
    // The list includes ".tmp" leftovers, so they go too. Without a data directory it is empty and
    // clearing still succeeds, which is why `dir` is checked only afterwards.
    for (const std::string& name : backgroundNames()) ::unlink(paths::Join(dir, name).c_str());
    return std::string();
  }
  if (dir.empty()) return Fail("create backgrounds dir: no data directory");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Wrap(Error::New(ec.message()), "create backgrounds dir"));

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Wrap(ErrnoError(fmt::format("stat {}", path)), "background image not found"));
  if (st.st_size > kMaxBackgroundBytes) return Fail("image too large (max 20MB)");
  // "Photo.PNG" gives ".png", which is also the extension of the stored file.
  const std::string ext = text::ToLower(paths::Ext(path));
  if (std::find(std::begin(kAllowedExts), std::end(kAllowedExts), ext) == std::end(kAllowedExts)) {
    return Failf("unsupported image type: {}", ext);
  }
  // The content is in memory before the folder's pictures change, so `path` may even name the
  // current background.
  auto bytes = ReadAtMost(path, kMaxBackgroundBytes);
  if (!bytes) return Fail(Wrap(bytes.error(), "read background image"));
  // The size seen first may have grown meanwhile: the limit holds for what was read.
  if (static_cast<int64_t>(bytes->size()) > kMaxBackgroundBytes) return Fail("image too large (max 20MB)");

  const std::string name = fmt::format("nova-bg{}", ext);
  const std::string target = paths::Join(dir, name);
  const std::string tmp = target + ".tmp";
  if (Status w = WriteNew(tmp, *bytes); !w) return Fail(Wrap(w.error(), "save background image"));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Error err = ErrnoError(fmt::format("rename {}", tmp));
    ::unlink(tmp.c_str());
    return Fail(Wrap(err, "save background image"));
  }
  // The rename replaces only a picture of the same extension. With an old "nova-bg.jpg" left
  // beside a new "nova-bg.png", GetNovaBackground would keep answering the old one, as it sorts
  // first.
  for (const std::string& other : backgroundNames()) {
    if (other != name) ::unlink(paths::Join(dir, other).c_str());
  }
  return GetNovaBackground();
}

Result<std::string> ThemeService::GetNovaBackground() {
  for (const std::string& name : backgroundNames()) {
    if (text::HasSuffix(name, ".tmp")) continue;
    auto bytes = ReadAtMost(paths::Join(backgroundsDir(), name), kMaxBackgroundBytes);
    if (!bytes) return std::string();
    return fmt::format("data:{};base64,{}", MimeFor(text::ToLower(paths::Ext(name))), foundation::EncodeBase64(*bytes));
  }
  return std::string();
}

}  // namespace pelora::app
