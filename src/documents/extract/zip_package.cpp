/*
 * Lists an archive's entry names once when it is opened, then inflates entries found by exact name
 * through libzip. Open builds the package, OpenEntry turns a name into an index and hands the
 * entry's declared size and CRC-32 to a reader, and ReadAll calls that reader's Read until it
 * answers 0 or sets an error. Readers add the bytes they inflate to a total kept in their package,
 * so its entries share one budget. The two name functions at the end need no archive.
 */
#include "documents/extract/zip_package.h"

#include <sys/mman.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>

#include "documents/extract/extract_errors.h"
#include "documents/huge_pages.h"

namespace pelora::documents {

namespace {

Error zipError(zip_error_t* ze) { return Error::New(zip_error_strerror(ze)); }

// Only A to Z change, whatever the locale; the bytes of multi-byte UTF-8 characters pass through
// as they are.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

Result<std::unique_ptr<ZipPackage>> ZipPackage::Open(const std::string& path) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) {
    // A failed zip_open leaves only a number and no archive to ask, so a temporary zip_error_t
    // turns it into text. The text is taken before zip_error_fini, which frees the string held in
    // `ze`.
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    Error err = zipError(&ze);
    zip_error_fini(&ze);
    return Fail(err);
  }
  return std::unique_ptr<ZipPackage>(new ZipPackage(za));
}

ZipPackage::ZipPackage(zip* archive) : archive_(archive) {
  const zip_int64_t n = zip_get_num_entries(archive_, 0);
  // A negative count would become a huge size_t, so it reserves nothing; the loop below then does
  // not run either.
  names_.reserve(n > 0 ? static_cast<size_t>(n) : 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), 0);
    // An entry without a readable name still takes a slot: the position in names_ must equal
    // libzip's index, which OpenEntry relies on.
    names_.emplace_back(name ? name : "");
  }
}

ZipPackage::~ZipPackage() { zip_discard(archive_); }

bool ZipPackage::Has(std::string_view name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

Result<std::unique_ptr<ZipEntryReader>> ZipPackage::OpenEntry(std::string_view name, bool check_declared) {
  auto it = std::find(names_.begin(), names_.end(), name);
  if (it == names_.end()) return Failf("{} not found in package", name);
  const auto index = static_cast<zip_uint64_t>(it - names_.begin());
  zip_stat_t st;
  zip_stat_init(&st);
  int64_t declared = 0;
  // Stays false when the stat fails or carries no size, so that Read can tell an undeclared size
  // from a declared 0 and skip the comparison.
  bool sized = false;
  std::optional<uint32_t> crc;
  if (zip_stat_index(archive_, index, 0, &st) == 0) {
    if (st.valid & ZIP_STAT_SIZE) {
      declared = static_cast<int64_t>(st.size);
      sized = true;
    }
    if (st.valid & ZIP_STAT_CRC) crc = st.crc;
  }
  // Exactly 67108864 declared bytes still pass.
  if (check_declared && declared > kMaxZipEntryBytes) {
    return Fail(Error::WithCause(fmt::format("{}: {} ({} bytes)", errZipEntryTooLarge.Text(), name, declared),
                                 errZipEntryTooLarge));
  }
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (file == nullptr) {
    Error cause = zipError(zip_get_error(archive_));
    return Fail(Wrap(cause, fmt::format("open {}", name)));
  }
  return std::unique_ptr<ZipEntryReader>(new ZipEntryReader(this, file, std::string(name), declared, sized, crc));
}

ZipEntryReader::~ZipEntryReader() { zip_fclose(file_); }

size_t ZipEntryReader::Read(char* buf, size_t n, std::optional<Error>& err) {
  auto corrupt = [&](std::string why) {
    return Error::WithCause(fmt::format("{}: {}: {}", errZipEntryCorrupt.Text(), name_, why), errZipEntryCorrupt);
  };
  const zip_int64_t got = zip_fread(file_, buf, n);
  if (got < 0) {
    // Both a failure and the end answer 0, so a caller must look at `err` before taking 0 as the
    // end.
    err = corrupt(zip_file_strerror(file_));
    return 0;
  }
  if (got == 0) {
    // The end: the bytes must be those the headers describe. An entry that inflates past its
    // declared size is still read up to the caps, which stop a bomb on their own terms.
    if (n > 0 && sized_ && expanded_ != declared_) {
      err = corrupt(fmt::format("inflates to {} bytes, its header declares {}", expanded_, declared_));
    } else if (n > 0 && want_crc_ && *want_crc_ != crc_) {
      err = corrupt("CRC-32 does not match");
    }
    return 0;
  }
  // The checksum continues from the previous read's value, so it covers the entry's bytes in the
  // order delivered.
  crc_ = static_cast<uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(got)));
  expanded_ += got;
  // Never reduced, not even when a reader is closed: reading an entry twice counts its bytes
  // twice.
  pkg_->inflated_ += got;
  if (expanded_ > kMaxZipEntryBytes) {
    err = Error::WithCause(
        fmt::format("{}: entry decompressed content exceeds {} MB", errZipEntryTooLarge.Text(), kMaxZipEntryBytes >> 20),
        errZipEntryTooLarge);
  } else if (pkg_->inflated_ > kMaxPackageInflatedBytes) {
    err = Error::WithCause(fmt::format("{}: package decompressed content exceeds {} MB", errZipEntryTooLarge.Text(),
                                       kMaxPackageInflatedBytes >> 20),
                           errZipEntryTooLarge);
  }
  return static_cast<size_t>(got);
}

EntryBytes ZipPackage::ReadAll(ZipEntryReader& reader, int64_t limit) {
  EntryBytes out;
  constexpr size_t kChunk = 256 * 1024;
  // The declared size is only a claim and can exceed the cap when OpenEntry was told not to check
  // it, so the reservation is held to 64 MiB.
  const int64_t expect = std::clamp<int64_t>(reader.declared_, 0, kMaxZipEntryBytes);
  out.data.reserve(static_cast<size_t>(expect) + 1);
  AdviseHugePages(out.data.data(), out.data.capacity());
  for (;;) {
    size_t want = kChunk;
    if (limit > 0) {
      // With a limit of 300000 and a full first read, 262144 bytes are asked for, then 37856.
      // Stopping here means Read never reports the end, so size and CRC-32 are not compared.
      const int64_t left = limit - static_cast<int64_t>(out.data.size());
      if (left <= 0) break;
      want = std::min<size_t>(want, static_cast<size_t>(left));
    }
    const size_t old = out.data.size();
    size_t got = 0;
    // Grows without zero-filling: the inflater writes every byte that is kept.
    out.data.resize_and_overwrite(old + want, [&](char* p, size_t) {
      got = reader.Read(p + old, want, out.err);
      return old + got;
    });
    // Tested after the append, so bytes that came together with a cap error stay in `out.data`.
    if (out.err || got == 0) break;
  }
  return out;
}

int64_t entryRank(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // Only the last extension goes: "image.v2.png" becomes "image.v2" and ranks 2.
  const size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  size_t start = base.size();
  while (start > 0 && base[start - 1] >= '0' && base[start - 1] <= '9') --start;
  int64_t rank = 0;
  for (size_t i = start; i < base.size(); ++i) {
    // Checked before multiplying, so that rank * 10 + 9 still fits in an int64_t.
    if (rank > (INT64_MAX - 9) / 10) return INT64_MAX;  // absurdly long runs sort last
    rank = rank * 10 + (base[i] - '0');
  }
  return rank;
}

bool IsOfficeMediaEntry(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kPrefixes = {"word/media/", "ppt/media/", "xl/media/", "pictures/"};
  // Kept in a named string because the views compared below point into it.
  const std::string lower = asciiLower(name);
  return std::any_of(kPrefixes.begin(), kPrefixes.end(),
                     [&](std::string_view p) { return std::string_view(lower).starts_with(p); });
}

}  // namespace pelora::documents
