/*
 * Opens a compound file and serves the bytes of its named streams. openCFB fixes the sector sizes
 * first, because each later read depends on them, then builds the sector table, the directory, the
 * mini table and the mini stream in that order. After that the reader's state no longer changes:
 * stream finds a directory entry, picks the plain or the mini chain by size, and the walk follows
 * table entries from sector to sector. The positioned readers answer a short count at the end of
 * the data, which the sector code accepts.
 */
#include "documents/extract/cfb_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "documents/extract/extract_errors.h"
#include "documents/extract/legacy_decode.h"
#include "runtime/format.h"
#include "runtime/text.h"

namespace pelora::documents {

namespace {

constexpr uint32_t kMarkerMin = 0xFFFFFFFA;  // this and above end a chain
constexpr uint32_t kFreeSect = 0xFFFFFFFF;
constexpr uint64_t kMaxDifatRoom = 1048576;
constexpr uint64_t kMaxFatEntries = 16777216;
constexpr size_t kMaxDirEntries = 200000;
constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

uint16_t le16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8));
}
uint32_t le32(const char* p) {
  return static_cast<uint32_t>(static_cast<uint8_t>(p[0])) |
         (static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(p[2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(p[3])) << 24);
}
uint64_t le64(const char* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// The size of a shift as a signed 64-bit number: 0 from a shift of 64 up.
int64_t shiftSize(uint16_t shift) {
  // Shift 9 gives 512. Shift 63 lands on the sign bit and comes out negative, which openCFB's
  // lower bound rejects just as it rejects the 0.
  return shift >= 64 ? 0 : static_cast<int64_t>(uint64_t{1} << shift);
}

// The limit of a chain read: the wanted size when it is a sane size, else 128 MiB.
int64_t chainLimit(int64_t want) {
  return (want >= 1 && want <= kCfbMaxStream) ? want : kCfbMaxStream;
}

void appendEntries(std::vector<uint32_t>& table, std::string_view bytes) {
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) table.push_back(le32(bytes.data() + i));
}

}  // namespace

// ---- positioned readers ----

Result<FileReaderAt> FileReaderAt::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Failf("stat {}: {}", path, std::strerror(e));
  }
  return FileReaderAt(fd, st.st_size);
}

FileReaderAt::FileReaderAt(FileReaderAt&& other) noexcept : fd_(other.fd_), size_(other.size_) {
  // The moved-from object must give up the descriptor, or its destructor would close it under the
  // new owner.
  other.fd_ = -1;
}

FileReaderAt& FileReaderAt::operator=(FileReaderAt&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    size_ = other.size_;
    other.fd_ = -1;
  }
  return *this;
}

FileReaderAt::~FileReaderAt() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FileReaderAt::ReadAt(std::span<char> buf, int64_t offset) const {
  if (offset < 0) return Fail("read: negative offset");
  size_t done = 0;
  // pread may deliver less than asked before the end: after 600 of 1000 bytes at offset 512, the
  // next call asks for 400 at 1112.
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("read: {}", std::strerror(errno));
    }
    if (n == 0) break;  // end of file
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<size_t> MemoryReaderAt::ReadAt(std::span<char> buf, int64_t offset) const {
  if (offset < 0) return Fail("read: negative offset");
  if (static_cast<uint64_t>(offset) >= data_.size()) return size_t{0};
  size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(offset));
  std::memcpy(buf.data(), data_.data() + offset, n);
  return n;
}

// ---- names ----

std::string cfbEntryName(std::string_view entry) {
  if (entry.size() < 66) return {};
  // The length field sits behind the 64 name bytes and counts bytes, not characters; the cap keeps
  // the field itself out of the text.
  size_t len = std::min<size_t>(le16(entry.data() + 64), 64);
  if (len < 2) return {};
  std::string_view units = entry.substr(0, len - len % 2);
  for (size_t i = 0; i + 1 < units.size(); i += 2) {
    if (units[i] == 0 && units[i + 1] == 0) {
      units = units.substr(0, i);
      break;
    }
  }
  return decodeUTF16LE(units);
}

// ---- sectors and chains ----

Status cfbReader::readSectorInto(uint32_t n, std::string& out, size_t limit) const {
  // The header takes the room of one full sector, so with 512-byte sectors, sector 0 starts at 512
  // and sector 3 at 2048. In 64 bits even the largest n cannot overflow.
  const int64_t off = (static_cast<int64_t>(n) + 1) * sector_size_;
  if (off < 0 || off >= file_size_) return Failf("cfb: sector {} out of range", n);
  // Callers keep out no longer than limit; otherwise this difference would go negative.
  const int64_t len = std::min({sector_size_, file_size_ - off, static_cast<int64_t>(limit - out.size())});
  const size_t old = out.size();
  if (old + static_cast<size_t>(len) > out.capacity()) {
    // Grow geometrically but never past the chain's limit.
    out.reserve(std::min(std::max(2 * out.capacity(), old + static_cast<size_t>(len)), limit));
  }
  out.resize(old + static_cast<size_t>(len));
  auto got = r_->ReadAt(std::span<char>(out.data() + old, static_cast<size_t>(len)), off);
  if (!got) {
    out.resize(old);
    return Fail(Wrap(got.error(), fmt::format("cfb: read sector {}", n)));
  }
  out.resize(old + *got);  // a short last sector is accepted
  return Ok();
}

Result<std::string> cfbReader::readSector(uint32_t n) const {
  std::string out;
  TRY(readSectorInto(n, out, static_cast<size_t>(sector_size_)));
  return out;
}

Result<std::string> cfbReader::readChain(uint32_t start, int64_t want) const {
  const size_t limit = static_cast<size_t>(chainLimit(want));
  const uint64_t ss = static_cast<uint64_t>(sector_size_);
  // A chain that visits more sectors than the file holds must revisit some: it is cut there. The
  // table's length alone is no bound, since a DIFAT listing one table sector many times makes a tiny
  // file's table long (an 8 KiB file would otherwise spell a 128 MiB stream).
  const uint64_t fileSectors =
      file_size_ > sector_size_ ? (static_cast<uint64_t>(file_size_) - 1) / ss : 0;  // the header is no sector
  const uint64_t maxReads = std::min<uint64_t>(fat_.size(), fileSectors) + 2;
  std::string out;
  uint64_t reads = 0;
  uint32_t sec = start;
  while (sec < kMarkerMin && reads < maxReads && out.size() < limit) {
    // A run of consecutive sectors is read with one positioned read; the run never reaches past the
    // limit, so it holds exactly the sectors a walk one by one would read.
    const uint32_t first = sec;
    uint64_t count = 1;
    // Rounded up: 1300 bytes still wanted with 512-byte sectors make 3 sectors.
    const uint64_t wanted = (limit - out.size() + ss - 1) / ss;
    bool more = true;
    for (;;) {
      ++reads;
      const uint32_t cur = first + static_cast<uint32_t>(count - 1);
      // The sector itself is still read; only its successor is unknown, so the walk stops after
      // this run.
      if (cur >= fat_.size()) {
        more = false;
        break;
      }
      sec = fat_[cur];
      // If entry 1 holds 2, entry 2 holds 3 and entry 3 holds 7, a start at 1 gives one run of 3
      // sectors and leaves sec at 7 for the next round. A marker ends the run here and then the
      // outer loop.
      if (sec != cur + 1 || reads >= maxReads || count >= wanted) break;
      ++count;
    }
    TRY(readRun(first, count, out, limit));
    if (!more) break;
  }
  return out;
}

Status cfbReader::readRun(uint32_t first, uint64_t count, std::string& out, size_t limit) const {
  const int64_t off = (static_cast<int64_t>(first) + 1) * sector_size_;
  const int64_t endOff = off + static_cast<int64_t>(count) * sector_size_;  // past the run's last sector
  if (endOff - sector_size_ >= file_size_) {
    // Some sector of the run starts at or past the end of the file: the first such one fails.
    const int64_t firstOut = off >= file_size_ ? 0 : (file_size_ - off + sector_size_ - 1) / sector_size_;
    // The whole run fails, with nothing appended. With 512-byte sectors and a 2048-byte file, a
    // run of 4 from sector 1 starts at 1024, firstOut is 2 and the message names sector 3.
    return Failf("cfb: sector {} out of range", static_cast<uint64_t>(first) + static_cast<uint64_t>(firstOut));
  }
  const int64_t len = std::min({endOff, file_size_}) - off;
  const size_t take = std::min(static_cast<size_t>(len), limit - out.size());
  const size_t old = out.size();
  if (old + take > out.capacity()) out.reserve(std::min(std::max(2 * out.capacity(), old + take), limit));
  // Read straight into the string's new room: no zero fill of bytes about to be overwritten.
  Result<size_t> got = size_t{0};
  out.resize_and_overwrite(old + take, [&](char* p, size_t) {
    got = r_->ReadAt(std::span<char>(p + old, take), off);
    // The returned length is what the string keeps: the bytes really read, or just the old content
    // after a failure, which got carries out of the callback.
    return got ? old + *got : old;
  });
  if (!got) return Fail(Wrap(got.error(), fmt::format("cfb: read sector {}", first)));
  return Ok();
}

std::string cfbReader::readMiniChain(uint32_t start, int64_t want) const {
  const size_t limit = static_cast<size_t>(chainLimit(want));
  const uint64_t mini = static_cast<uint64_t>(mini_sector_);
  // Likewise bounded by the mini sectors the mini stream holds, not by the mini table's length.
  const uint64_t miniSectors = (mini_stream_.size() + mini - 1) / mini;
  const uint64_t maxReads = std::min<uint64_t>(mini_fat_.size(), miniSectors) + 1;
  std::string out;
  uint64_t reads = 0;
  for (uint32_t sec = start; sec < kMarkerMin && reads < maxReads && out.size() < limit; ++reads) {
    const uint64_t off = static_cast<uint64_t>(sec) * mini;
    if (off >= mini_stream_.size()) break;
    const std::string_view piece = std::string_view(mini_stream_).substr(off, std::min<uint64_t>(mini, limit - out.size()));
    if (out.size() + piece.size() > out.capacity()) {
      out.reserve(std::min(std::max(2 * out.capacity(), out.size() + piece.size()), limit));
    }
    out.append(piece);
    // Checked after the append, so a mini sector without a table entry still gives its bytes and
    // then ends the chain.
    if (sec >= mini_fat_.size()) break;
    sec = mini_fat_[sec];
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

// ---- streams ----

bool cfbReader::hasStream(std::string_view name) const {
  for (const auto& d : dirs_) {
    if (d.typ == 2 && text::EqualFold(d.name, name)) return true;
  }
  return false;
}

Result<std::string> cfbReader::stream(std::string_view name) const {
  const cfbDirEntry* entry = nullptr;
  for (const auto& d : dirs_) {
    if (d.typ == 2 && text::EqualFold(d.name, name)) {
      entry = &d;
      break;
    }
  }
  if (entry == nullptr) return Failf("cfb: stream {} not found", format::Quote(name));
  // Must come before the chain read: chainLimit turns a wanted size of 0 into 128 MiB, and an
  // empty stream would return whatever its start points at.
  if (entry->size == 0) return std::string();
  // Compared as unsigned, so a size of 2^63 or more is refused here and cannot turn negative in
  // the cast below.
  if (entry->size > static_cast<uint64_t>(kCfbMaxStream)) {
    return Fail(Error::WithCause(
        fmt::format("{}: stream {} is {} bytes", errDocumentTooLarge.Text(), name, entry->size), errDocumentTooLarge));
  }
  const int64_t size = static_cast<int64_t>(entry->size);
  // The comparison is strict: with a cutoff of 4096, 4095 bytes come from the mini stream and 4096
  // from plain sectors. start counts mini sectors in the first case and file sectors in the
  // second.
  if (mini_cutoff_ > 0 && entry->size < mini_cutoff_ && !mini_stream_.empty()) {
    return readMiniChain(entry->start, size);
  }
  return readChain(entry->start, size);
}

// ---- opening ----

Result<cfbReader> openCFB(const ReaderAt& r, int64_t fileSize) {
  if (fileSize <= 511) return Failf("cfb: file too small ({} bytes)", fileSize);
  char header[512];
  auto got = r.ReadAt(std::span<char>(header, sizeof header), 0);
  if (!got) return Fail(Wrap(got.error(), "cfb: read header"));
  if (*got < sizeof header) return Fail(Wrap(Error::New("unexpected EOF"), "cfb: read header"));
  if (std::memcmp(header, kSignature, sizeof kSignature) != 0) return Fail("cfb: bad signature");

  cfbReader c(r);
  c.file_size_ = fileSize;
  c.sector_size_ = shiftSize(le16(header + 30));
  c.mini_sector_ = shiftSize(le16(header + 32));
  // The lower bounds also keep the chain walks from dividing by a zero sector size.
  if (c.sector_size_ < 128 || c.sector_size_ > 65536 || c.mini_sector_ < 16 ||
      c.mini_sector_ > c.sector_size_) {
    return Failf("cfb: invalid sector size ({}/{})", c.sector_size_, c.mini_sector_);
  }
  const uint32_t numFat = le32(header + 44);
  const uint32_t firstDir = le32(header + 48);
  c.mini_cutoff_ = le32(header + 56);
  const uint32_t firstMiniFat = le32(header + 60);
  const uint32_t numMiniFat = le32(header + 64);
  uint32_t difatSec = le32(header + 68);
  const uint32_t numDifat = le32(header + 72);

  const uint64_t perSector = static_cast<uint64_t>(c.sector_size_) / 4;
  // With 512-byte sectors perSector is 128, so up to 8191 DIFAT sectors pass. The product is
  // 64-bit and cannot wrap before the test.
  if (perSector * numDifat + 109 > kMaxDifatRoom) return Fail("cfb: implausible DIFAT size");

  // The table sector numbers: the header's 109, then the DIFAT chain's.
  std::vector<uint32_t> tableSectors;
  // The 109 slots from offset 76 fill the header exactly to byte 512. A free slot is skipped, not
  // taken as the end of the list.
  for (int i = 0; i < 109; ++i) {
    uint32_t s = le32(header + 76 + 4 * i);
    if (s != kFreeSect) tableSectors.push_back(s);
  }
  std::string sector;
  // The declared count bounds the loop, so a chain that links back to itself still ends.
  for (uint32_t done = 0; done < numDifat && difatSec < kMarkerMin; ++done) {
    sector.clear();
    TRY(c.readSectorInto(difatSec, sector, static_cast<size_t>(c.sector_size_)));
    const size_t n = sector.size() / 4;
    if (n == 0) break;
    // The last entry is left out because it links to the next DIFAT sector: a full 512-byte sector
    // lists 127 table sectors and keeps its link at offset 508.
    for (size_t i = 0; i + 1 < n; ++i) {
      uint32_t s = le32(sector.data() + 4 * i);
      if (s != kFreeSect) tableSectors.push_back(s);
    }
    difatSec = le32(sector.data() + 4 * (n - 1));
  }

  // The bound holds for the declared count and for the table actually built: the DIFAT may list far
  // more table sectors than the header declares.
  if (perSector * numFat > kMaxFatEntries || perSector * tableSectors.size() > kMaxFatEntries) {
    return Fail("cfb: FAT too large");
  }
  // Order matters, as an entry's position is the number of the sector it describes: with full
  // 512-byte sectors, entry 5 (from 0) of the third table sector speaks for sector 261.
  for (uint32_t s : tableSectors) {
    sector.clear();
    TRY(c.readSectorInto(s, sector, static_cast<size_t>(c.sector_size_)));
    appendEntries(c.fat_, sector);
  }
  if (c.fat_.empty()) return Fail("cfb: empty FAT");

  // No directory size is taken from the header, so 0 asks for the largest limit.
  auto dir = c.readChain(firstDir, 0);
  if (!dir) return Fail(Wrap(dir.error(), "cfb: read directory"));
  for (size_t off = 0; off + 128 <= dir->size(); off += 128) {
    const char* e = dir->data() + off;
    const uint8_t typ = static_cast<uint8_t>(e[66]);
    // Other types are dropped, so an index into dirs_ is not the entry's position in the
    // directory.
    if (typ != 1 && typ != 2 && typ != 5) continue;
    if (c.dirs_.size() >= kMaxDirEntries) return Fail("cfb: too many directory entries");
    c.dirs_.push_back(cfbDirEntry{cfbEntryName(std::string_view(e, 128)), typ, le32(e + 116), le64(e + 120)});
  }
  if (c.dirs_.empty()) return Fail("cfb: empty directory");

  if (numMiniFat > 0 && firstMiniFat < kMarkerMin) {
    auto mf = c.readChain(firstMiniFat, 0);
    if (!mf) return Fail(Wrap(mf.error(), "cfb: read miniFAT"));
    c.mini_fat_.reserve(mf->size() / 4);
    appendEntries(c.mini_fat_, *mf);
  }

  for (const auto& d : c.dirs_) {
    // The root entry's start and size locate the mini stream; the first root entry with a nonzero
    // size wins.
    if (d.typ != 5 || d.size == 0) continue;
    // An oversized root is cut at 128 MiB rather than refused, unlike an oversized entry in
    // stream().
    const int64_t want = d.size > static_cast<uint64_t>(kCfbMaxStream) ? 0 : static_cast<int64_t>(d.size);
    auto ms = c.readChain(d.start, want);
    if (!ms) return Fail(Wrap(ms.error(), "cfb: read mini stream"));
    c.mini_stream_ = std::move(*ms);
    break;
  }
  return c;
}

Result<std::vector<std::string>> listCFBStreams(const std::string& path) {
  auto file = TRY(FileReaderAt::Open(path));
  // cfb keeps a pointer to file, so file must outlive it; the names are copied out before both go.
  auto cfb = TRY(openCFB(file, file.Size()));
  std::vector<std::string> names;
  for (const auto& d : cfb.entries()) {
    if (d.typ == 2) names.push_back(d.name);
  }
  return names;
}

}  // namespace pelora::documents
