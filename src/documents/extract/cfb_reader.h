// The compound-file reader: the small sector file system inside Word, Excel and PowerPoint 97-2003
// files and their WPS twins. It reads through positioned reads, checks every number of the header
// against fixed bounds and hands out the bytes of a named stream. It never writes, and a damaged or
// hostile file makes it fail with a "cfb: ..." message rather than loop, over-allocate or read past
// the file:
//   - the table index is at most 1,048,576 entries and the table at most 16,777,216 entries (checked
//     on the table actually built, however many table sectors the index lists);
//   - the directory, the mini table, the mini stream and every stream are at most 128 MiB, the
//     directory at most 200,000 kept entries;
//   - a chain walk follows at most the file's sector count + 2 links (never more than the table's
//     length + 2), so a cycle ends before it can spell more bytes than the file has sectors;
//   - buffers grow with the bytes actually read, never with a count taken from the file.
//
// A CfbReader holds no resources of its own: it reads through the ReaderAt it was opened over, which
// the caller keeps open while it uses the reader. Its methods are const and may run concurrently
// when the ReaderAt allows it (FileReaderAt does: pread has no shared position).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace pelora::documents {

// Reads a given number of bytes at a given offset.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Fills `buf` from `offset`; answers the bytes read, fewer than asked only at the end of the data,
  // or the read failure.
  virtual Result<size_t> ReadAt(std::span<char> buf, int64_t offset) const = 0;
};

// A read-only file read with pread. Closed when the object goes away.
class FileReaderAt final : public ReaderAt {
 public:
  // Opens `path` for reading; fails with the open or stat failure ("open <path>: <reason>").
  static Result<FileReaderAt> Open(const std::string& path);
  FileReaderAt(FileReaderAt&& other) noexcept;
  FileReaderAt& operator=(FileReaderAt&& other) noexcept;
  FileReaderAt(const FileReaderAt&) = delete;
  FileReaderAt& operator=(const FileReaderAt&) = delete;
  ~FileReaderAt() override;

  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) const override;
  // The size the file had when it was opened.
  int64_t Size() const { return size_; }

 private:
  FileReaderAt(int fd, int64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  int64_t size_ = 0;
};

// Reads from bytes held in memory (tests and callers that already hold a file's bytes). The bytes
// must outlive the reader.
class MemoryReaderAt final : public ReaderAt {
 public:
  explicit MemoryReaderAt(std::string_view data) : data_(data) {}
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) const override;

 private:
  std::string_view data_;
};

// One kept directory entry.
struct cfbDirEntry {
  std::string name;  // UTF-8
  uint8_t typ = 0;   // 1 storage, 2 stream, 5 root entry
  uint32_t start = 0;
  uint64_t size = 0;
};

inline constexpr int64_t kCfbMaxStream = 134217728;  // one stream or chain: 128 MiB

class cfbReader {
 public:
  // The bytes of the first stream entry named `name` (any case). A size of 0 gives "" without error;
  // a chain shorter than the size gives fewer bytes. Fails with "cfb: stream \"<name>\" not found",
  // errDocumentTooLarge wrapped as "...: stream <name> is <n> bytes" above 128 MiB, or the sector
  // read failure.
  Result<std::string> stream(std::string_view name) const;
  // True when a stream entry (not a storage) named `name` exists; names compare without regard to case.
  bool hasStream(std::string_view name) const;

  // The kept directory entries, in directory order.
  const std::vector<cfbDirEntry>& entries() const { return dirs_; }
  int64_t sectorSize() const { return sector_size_; }
  int64_t miniSectorSize() const { return mini_sector_; }
  uint32_t miniCutoff() const { return mini_cutoff_; }
  size_t fatLength() const { return fat_.size(); }
  size_t miniStreamSize() const { return mini_stream_.size(); }

  // The bytes of sector `n` (fewer at the end of the file). Fails with "cfb: sector <n> out of range"
  // or "cfb: read sector <n>: <cause>".
  Result<std::string> readSector(uint32_t n) const;
  // The bytes of the chain from `start`, at most `want` bytes when `want` lies in 1..128 MiB, else at
  // most 128 MiB; a marker, a number beyond the table or the link bound ends the walk.
  Result<std::string> readChain(uint32_t start, int64_t want) const;
  // The same over the mini stream and the mini table; never fails (a bad number ends the walk).
  std::string readMiniChain(uint32_t start, int64_t want) const;

 private:
  friend Result<cfbReader> openCFB(const ReaderAt& r, int64_t fileSize);
  explicit cfbReader(const ReaderAt& r) : r_(&r) {}
  // Appends sector `n` to `out`, never making `out` longer than `limit`.
  Status readSectorInto(uint32_t n, std::string& out, size_t limit) const;
  // Appends the `count` consecutive sectors from `first` (fewer bytes at the end of the file), never
  // making `out` longer than `limit`.
  Status readRun(uint32_t first, uint64_t count, std::string& out, size_t limit) const;

  const ReaderAt* r_;
  int64_t file_size_ = 0;
  int64_t sector_size_ = 0;
  int64_t mini_sector_ = 0;
  uint32_t mini_cutoff_ = 0;
  std::vector<uint32_t> fat_;
  std::vector<uint32_t> mini_fat_;
  std::vector<cfbDirEntry> dirs_;
  std::string mini_stream_;
};

// Opens the compound file that `r` reads, of `fileSize` bytes. Only the header, the table, the
// directory, the mini table and the mini stream are read here. Fails with the "cfb: ..." messages
// ("cfb: file too small (100 bytes)", "cfb: bad signature", "cfb: invalid sector size (64/64)",
// "cfb: implausible DIFAT size", "cfb: FAT too large", "cfb: empty FAT", "cfb: read directory: ...",
// "cfb: too many directory entries", "cfb: empty directory", "cfb: read miniFAT: ...",
// "cfb: read mini stream: ...", "cfb: sector 7 out of range"). The reader keeps a pointer to `r`.
Result<cfbReader> openCFB(const ReaderAt& r, int64_t fileSize);

// The names of the stream entries (not storages) of the compound file at `path`, in directory order.
// Fails with the open failure or openCFB's.
Result<std::vector<std::string>> listCFBStreams(const std::string& path);

// The name of the 128-byte directory entry `entry`: its stated length capped at 64 bytes, up to the
// first zero unit, decoded from UTF-16LE; "" when the length is below 2.
std::string cfbEntryName(std::string_view entry);

}  // namespace pelora::documents
