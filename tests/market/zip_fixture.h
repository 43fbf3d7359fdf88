// Small zips written with libzip for the extraction suites, with the declared size of an entry
// patched afterwards where a test needs a size the content does not have.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pelora::market::testing {

struct ZipEntry {
  std::string name;
  std::string content;
  uint32_t unix_mode = 0100644;  // type and permission bits; 0 writes no Unix attributes at all
  bool dir = false;
};

// Writes `entries` (stored, uncompressed) into a zip at `path`.
inline void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip_open");
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.dir) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* src = nullptr;
      if (e.content.empty()) {
        src = zip_source_buffer(za, nullptr, 0, 0);
      } else {
        auto* copy = static_cast<char*>(::malloc(e.content.size()));
        std::memcpy(copy, e.content.data(), e.content.size());
        src = zip_source_buffer(za, copy, e.content.size(), 1);
      }
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
      if (idx < 0) zip_source_free(src);
      else zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    }
    if (idx < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(za));
    if (e.unix_mode != 0 || !e.dir) {
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0,
                                       e.unix_mode != 0 ? ZIP_OPSYS_UNIX : ZIP_OPSYS_DOS,
                                       e.unix_mode != 0 ? e.unix_mode << 16 : 0);
    }
  }
  if (zip_close(za) != 0) throw std::runtime_error(std::string("zip_close: ") + zip_strerror(za));
}

// A zip of `n` empty stored files "f0", "f1", ... written byte by byte (libzip takes minutes to add
// 100,000 entries under the sanitizers); past 65,535 entries it carries the Zip64 end records.
inline void WriteManyEntryZip(const std::string& path, uint32_t n, const std::string& first_name = "") {
  std::string out, cd;
  auto u16 = [](std::string& s, uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); };
  auto u32 = [](std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); };
  auto u64 = [](std::string& s, uint64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); };
  for (uint32_t i = 0; i < n; ++i) {
    const std::string name = i == 0 && !first_name.empty() ? first_name : "f" + std::to_string(i);
    const auto offset = static_cast<uint32_t>(out.size());
    u32(out, 0x04034b50); u16(out, 20); u16(out, 0); u16(out, 0); u16(out, 0); u16(out, 0x21);
    u32(out, 0); u32(out, 0); u32(out, 0); u16(out, static_cast<uint16_t>(name.size())); u16(out, 0);
    out += name;
    u32(cd, 0x02014b50); u16(cd, 0x031E); u16(cd, 20); u16(cd, 0); u16(cd, 0); u16(cd, 0); u16(cd, 0x21);
    u32(cd, 0); u32(cd, 0); u32(cd, 0); u16(cd, static_cast<uint16_t>(name.size())); u16(cd, 0); u16(cd, 0);
    u16(cd, 0); u16(cd, 0); u32(cd, 0100644u << 16); u32(cd, offset);
    cd += name;
  }
  const uint64_t cd_offset = out.size();
  out += cd;
  const uint64_t eocd64 = out.size();
  u32(out, 0x06064b50); u64(out, 44); u16(out, 45); u16(out, 45); u32(out, 0); u32(out, 0);
  u64(out, n); u64(out, n); u64(out, cd.size()); u64(out, cd_offset);
  u32(out, 0x07064b50); u32(out, 0); u64(out, eocd64); u32(out, 1);
  u32(out, 0x06054b50); u16(out, 0); u16(out, 0); u16(out, 0xFFFF); u16(out, 0xFFFF);
  u32(out, static_cast<uint32_t>(cd.size())); u32(out, static_cast<uint32_t>(cd_offset)); u16(out, 0);
  pelora::testing::WriteFile(path, out);
}

// Sets a 4-byte field of the entry `name` in both of its headers (at `local_at` of the local header,
// `central_at` of the central one).
inline void PatchHeaders(const std::string& path, const std::string& name, size_t local_at, size_t central_at,
                         uint32_t size) {
  std::string bytes = pelora::testing::ReadFile(path);
  auto put = [&](size_t at) { std::memcpy(bytes.data() + at, &size, 4); };
  auto u16 = [&](size_t at) { return static_cast<size_t>(static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8)); };
  int patched = 0;
  for (size_t i = 0; i + 46 < bytes.size(); ++i) {
    if (bytes.compare(i, 4, "PK\x03\x04") == 0 && bytes.compare(i + 30, name.size(), name) == 0 && u16(i + 26) == name.size()) {
      put(i + local_at);
      ++patched;
    } else if (bytes.compare(i, 4, "PK\x01\x02") == 0 && u16(i + 28) == name.size() &&
               bytes.compare(i + 46, name.size(), name) == 0) {
      put(i + central_at);
      ++patched;
    }
  }
  if (patched != 2) throw std::runtime_error("patch: headers not found for " + name);
  pelora::testing::WriteFile(path, bytes);
}

}  // namespace pelora::market::testing

namespace pelora::market::testing {

// The declared uncompressed size of `name`.
inline void PatchDeclaredSize(const std::string& path, const std::string& name, uint32_t size) {
  PatchHeaders(path, name, 22, 24, size);
}

// The recorded CRC-32 of `name`.
inline void PatchCrc(const std::string& path, const std::string& name, uint32_t crc) {
  PatchHeaders(path, name, 14, 16, crc);
}

}  // namespace pelora::market::testing
