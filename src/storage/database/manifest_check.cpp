#include "storage/database/manifest_check.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <rocksdb/db.h>
#include <rocksdb/sst_file_reader.h>

namespace pelora::storage {
namespace {

namespace fs = std::filesystem;

std::string readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The payloads of the log records of a manifest (32 KiB blocks of records, each with a 7-byte
// header of checksum, length and type; fragments joined), or nullopt when the framing is not whole.
std::optional<std::vector<std::string>> logRecords(const std::string& bytes) {
  constexpr size_t kBlock = 32768;
  constexpr size_t kHeader = 7;
  std::vector<std::string> out;
  std::string pending;
  bool in_fragmented = false;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t left_in_block = kBlock - pos % kBlock;
    if (left_in_block < kHeader) {
      pos += left_in_block;
      continue;
    }
    if (bytes.size() - pos < kHeader) return std::nullopt;
    const auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
    const size_t len = size_t(h[4]) | (size_t(h[5]) << 8);
    const int type = h[6];
    if (type == 0 && len == 0) {
      pos += left_in_block;
      continue;
    }
    if (type < 1 || type > 4 || kHeader + len > left_in_block || bytes.size() - pos < kHeader + len) return std::nullopt;
    const std::string_view payload(bytes.data() + pos + kHeader, len);
    if (type == 1) {  // whole
      if (in_fragmented) return std::nullopt;
      out.emplace_back(payload);
    } else if (type == 2) {  // first
      if (in_fragmented) return std::nullopt;
      pending.assign(payload);
      in_fragmented = true;
    } else {  // middle, last
      if (!in_fragmented) return std::nullopt;
      pending.append(payload);
      if (type == 4) {
        out.push_back(std::move(pending));
        pending.clear();
        in_fragmented = false;
      }
    }
    pos += kHeader + len;
  }
  if (in_fragmented) return std::nullopt;
  return out;
}

struct Reader {
  std::string_view in;
  bool ok = true;
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift <= 63; shift += 7) {
      if (in.empty()) break;
      const auto b = static_cast<unsigned char>(in.front());
      in.remove_prefix(1);
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    ok = false;
    return 0;
  }
  void skipSlice() {
    const uint64_t n = varint();
    if (!ok || n > in.size()) {
      ok = false;
      return;
    }
    in.remove_prefix(n);
  }
};

// Applies one version edit's table additions and deletions to `live`; false on anything it does not
// know for certain how to read.
bool applyEdit(std::string_view edit, std::set<uint64_t>& live) {
  constexpr uint64_t kSafeIgnore = 1u << 13;
  Reader r{edit};
  while (r.ok && !r.in.empty()) {
    const uint64_t tag = r.varint();
    if (!r.ok) return false;
    switch (tag) {
      case 1:    // comparator
      case 201:  // column family added
        r.skipSlice();
        break;
      case 2: case 3: case 4: case 9: case 10:  // log, next file, last sequence, previous log, min log
      case 200: case 203: case 300:             // column family, max column family, atomic group
        r.varint();
        break;
      case 202:  // column family dropped
        break;
      case 5:  // compaction cursor: level, key
        r.varint();
        r.skipSlice();
        break;
      case 6: {  // deleted table: level, number
        r.varint();
        live.erase(r.varint());
        break;
      }
      case 7: case 100: case 102: case 103: {  // table added
        r.varint();  // level
        const uint64_t number = r.varint();
        if (tag == 102) r.varint();  // path id
        r.varint();                  // size
        r.skipSlice();               // smallest key
        r.skipSlice();               // largest key
        if (tag != 7) {
          r.varint();  // smallest sequence
          r.varint();  // largest sequence
        }
        if (tag == 103) {
          for (;;) {
            const uint64_t field = r.varint();
            if (!r.ok || field == 1) break;  // terminator
            r.skipSlice();
          }
        }
        live.insert(number);
        break;
      }
      default:
        if (!(tag & kSafeIgnore)) return false;
        r.skipSlice();
    }
  }
  return r.ok;
}

// The table numbers the manifest named by CURRENT leaves live, or nullopt.
std::optional<std::set<uint64_t>> liveTables(const fs::path& dir) {
  std::string name = readWhole(dir / "CURRENT");
  if (name.empty() || name.back() != '\n' || !name.starts_with("MANIFEST-")) return std::nullopt;
  name.pop_back();
  if (name.find('/') != std::string::npos) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(dir / name, ec)) return std::nullopt;
  auto records = logRecords(readWhole(dir / name));
  if (!records || records->empty()) return std::nullopt;
  std::set<uint64_t> live;
  for (const auto& edit : *records)
    if (!applyEdit(edit, live)) return std::nullopt;
  return live;
}

// Keys of a table checked against the store: a lost table misses at its first key already.
constexpr int kKeysChecked = 2000;

}  // namespace

bool ManifestLostLiveTables(const std::string& path, const rocksdb::Options& options) {
  const fs::path dir(path);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  auto live = liveTables(dir);
  if (!live) return false;
  std::vector<fs::path> unlisted;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".sst") continue;
    const std::string stem = e.path().stem().string();
    if (stem.empty() || stem.size() > 19 || stem.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!live->contains(std::stoull(stem))) unlisted.push_back(e.path());
  }
  if (unlisted.empty()) return false;

  rocksdb::DB* raw = nullptr;
  if (!rocksdb::DB::OpenForReadOnly(options, path, &raw).ok()) return false;
  std::unique_ptr<rocksdb::DB> store(raw);
  for (const auto& table : unlisted) {
    rocksdb::SstFileReader reader(options);
    if (!reader.Open(table.string()).ok()) continue;  // a table a crash left half-written
    std::unique_ptr<rocksdb::Iterator> it(reader.NewIterator(rocksdb::ReadOptions()));
    int checked = 0;
    for (it->SeekToFirst(); it->Valid() && checked < kKeysChecked; it->Next(), ++checked) {
      std::string value;
      if (store->Get(rocksdb::ReadOptions(), it->key(), &value).IsNotFound()) return true;
    }
  }
  return false;
}

}  // namespace pelora::storage
