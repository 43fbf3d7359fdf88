// The file table's image on disk: its arrays written out as they sit in memory, so that a start can
// take the table back in a fraction of a second instead of walking and cutting every record again.
//
// A file is a header and a body, each sealed by the XXH3 hash of its bytes. The header names the
// format, the program's version, the stamp of the store the table equalled when it was written, its
// live count and the body's size; the body, compressed with zstd (about a third of its size, read
// back at several hundred MB a second), holds the in-memory layout's sizes, the rows and folders
// (FileRows) and, when the table had one, the term index (TermIndex). A reader that meets a short file, a wrong hash, an
// array larger than what is left of the file or any other stamp takes nothing from it.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "storage/database/db.h"

namespace pelora::storage {

// Writes a stream of arrays to a file descriptor, hashing every byte; Seal() appends the hash of what
// came since the last seal. From Compress() on, what follows is compressed. A failed write makes
// every later call do nothing and Ok() false. With fd -1 it only counts the bytes it is given.
class ImageWriter {
 public:
  explicit ImageWriter(int fd);
  ~ImageWriter();
  ImageWriter(const ImageWriter&) = delete;
  ImageWriter& operator=(const ImageWriter&) = delete;

  void U64(uint64_t v) { Bytes(&v, sizeof v); }
  void Text(std::string_view s) {
    U64(s.size());
    Bytes(s.data(), s.size());
  }
  void Texts(const std::vector<std::string>& v) {
    U64(v.size());
    for (const auto& s : v) Text(s);
  }
  template <class T>
  void Array(const std::vector<T>& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    U64(v.size());
    Bytes(v.data(), v.size() * sizeof(T));
  }
  void Bytes(const void* p, size_t n);
  void Seal();
  void Compress();
  // Ends the compressed part and writes out what is buffered; answers whether every write succeeded.
  bool Finish();
  bool Ok() const { return ok_; }
  // The bytes given so far (before compression).
  uint64_t Count() const { return count_; }

 private:
  void put(const void* p, size_t n);
  void flushBuffer();
  int fd_;
  bool ok_ = true;
  uint64_t count_ = 0;
  std::string buf_;
  void* hash_;
  void* zstd_ = nullptr;  // compressing from Compress() on
};

// Reads what an ImageWriter wrote, checking each length against what is left to read before it makes
// room for it (of the file, or from Decompress(limit) on, of the `limit` bytes the compressed part
// holds). A short read or an impossible length makes every later call fail and Ok() false.
class ImageReader {
 public:
  ImageReader(int fd, uint64_t file_bytes);
  ~ImageReader();
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;

  uint64_t U64() {
    uint64_t v = 0;
    Bytes(&v, sizeof v);
    return v;
  }
  bool Text(std::string& s) {
    const uint64_t n = U64();
    if (!fits(n, 1)) return false;
    s.resize(n);
    return Bytes(s.data(), n);
  }
  bool Texts(std::vector<std::string>& v) {
    const uint64_t n = U64();
    if (!fits(n, sizeof(uint64_t))) return false;
    v.resize(n);
    for (auto& s : v)
      if (!Text(s)) return false;
    return ok_;
  }
  template <class T>
  bool Array(std::vector<T>& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    const uint64_t n = U64();
    if (!fits(n, sizeof(T))) return false;
    v.resize(n);
    return Bytes(v.data(), n * sizeof(T));
  }
  bool Bytes(void* p, size_t n);
  // Reads the seal and compares it with the hash of what was read since the last one.
  bool Sealed();
  void Decompress(uint64_t limit);
  bool Ok() const { return ok_; }
  // Whether `count` items of `each` bytes can still be in what is left; when not, the reader fails.
  bool fits(uint64_t count, uint64_t each);

 private:
  bool take(void* p, size_t n);
  int fd_;
  uint64_t file_left_;
  uint64_t left_;
  bool ok_ = true;
  void* hash_;
  void* zstd_ = nullptr;  // decompressing from Decompress() on
  std::string in_;        // compressed bytes read and not yet used, from in_at_
  size_t in_at_ = 0;
};

// What the header of an image says.
struct ImageHeader {
  StoreStamp stamp;
  int64_t live = 0;
  bool terms = false;  // the body holds a term index
  uint64_t body_bytes = 0;  // before compression, its seal included
};

// The header of the image at `fd` (read from its start), or nullopt when it is not one this program
// wrote in this layout or its seal is wrong. The reader stands at the body then, decompressing it.
std::optional<ImageHeader> ReadImageHeader(ImageReader& in);
// Writes and seals the header; what `out` is given next is compressed.
void WriteImageHeader(ImageWriter& out, const ImageHeader& h);

}  // namespace pelora::storage
