// Read access to a zip package (Office Open XML, OpenDocument) under the extractor's caps.
//
// Entry names are only compared, never used as paths: nothing is written anywhere. One entry is
// capped at 64 MiB twice, on its declared size before inflating and on the bytes actually inflated,
// and all the entries of one package together inflate at most 1 GiB, so that a package of many
// whitespace bombs cannot hold a worker for long. Both caps fail with `errZipEntryTooLarge`.
//
// An entry is also checked against its own headers: one that ends after more or fewer bytes than it
// declares, or whose bytes do not match its CRC-32, fails with `errZipEntryCorrupt` at its end, so
// that a damaged or forged entry never reads as text. (One that inflates past the caps meets them
// first and fails with their error.)
//
// A ZipPackage and its readers belong to one thread; the package must outlive its readers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

struct zip;
struct zip_file;

namespace pelora::documents {

inline constexpr int64_t kMaxZipEntryBytes = 67108864;
inline constexpr int64_t kMaxPackageInflatedBytes = int64_t{1} << 30;

class ZipPackage;

// The inflating reader of one entry (`openZipEntry`'s stream). Closing is the destructor.
class ZipEntryReader {
 public:
  ~ZipEntryReader();
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;

  // Reads up to `n` bytes: the number read, 0 at the end of the entry. On failure `err` is set and
  // the bytes of that read (possibly some) are still answered: the read that brings the entry past
  // 64 MiB returns its bytes with the cap error.
  size_t Read(char* buf, size_t n, std::optional<Error>& err);
  // Bytes delivered so far.
  int64_t expanded() const { return expanded_; }
  // The uncompressed size the package declares for the entry (0 when it declares none).
  int64_t declared() const { return declared_; }
  const std::string& name() const { return name_; }

 private:
  friend class ZipPackage;
  ZipEntryReader(ZipPackage* pkg, zip_file* file, std::string name, int64_t declared, bool sized,
                 std::optional<uint32_t> crc)
      : pkg_(pkg), file_(file), name_(std::move(name)), declared_(declared), sized_(sized), want_crc_(crc) {}
  ZipPackage* pkg_;
  zip_file* file_;
  std::string name_;
  int64_t declared_;
  bool sized_;  // the package declares the entry's size
  std::optional<uint32_t> want_crc_;
  uint32_t crc_ = 0;  // of the bytes delivered so far
  int64_t expanded_ = 0;
};

// An entry read whole: the bytes delivered and, when reading stopped on a failure (the inflation
// cap, a damaged stream), that failure. `data` may hold bytes even with `err` set.
struct EntryBytes {
  std::string data;
  std::optional<Error> err;
};

class ZipPackage {
 public:
  // Opens the archive read-only; the error is libzip's message.
  static Result<std::unique_ptr<ZipPackage>> Open(const std::string& path);
  ~ZipPackage();
  ZipPackage(const ZipPackage&) = delete;
  ZipPackage& operator=(const ZipPackage&) = delete;

  // The entry names in the order of the central directory.
  const std::vector<std::string>& Names() const { return names_; }
  bool Has(std::string_view name) const;

  // `openZipEntry`: the first entry named exactly `name`. "%s not found in package"; a declared
  // size over 64 MiB gives `errZipEntryTooLarge` as "%w: %s (%d bytes)" without opening it; an open
  // failure "open %s: %w". With `check_declared` false the declared size is not looked at (a
  // reader that reads only a bounded head of the entry).
  Result<std::unique_ptr<ZipEntryReader>> OpenEntry(std::string_view name, bool check_declared = true);

  // Reads `reader` to its end or its first failure. With `limit` above 0 reading ends quietly after
  // that many bytes, as if the entry ended there.
  static EntryBytes ReadAll(ZipEntryReader& reader, int64_t limit = 0);

 private:
  friend class ZipEntryReader;
  explicit ZipPackage(zip* archive);
  zip* archive_;
  std::vector<std::string> names_;
  int64_t inflated_ = 0;  // all entries together
};

// The ordering number of a sheet or slide entry: the decimal digits at the end of its base name
// without extension ("xl/worksheets/sheet12.xml" ranks 12), 0 without digits.
int64_t entryRank(std::string_view name);

// True when the entry name, lower-cased, lies under a package's media folders ("word/media/",
// "ppt/media/", "xl/media/", "pictures/").
bool IsOfficeMediaEntry(std::string_view name);

}  // namespace pelora::documents
