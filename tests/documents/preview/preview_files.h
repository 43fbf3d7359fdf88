// Files for the preview tests: packages padded to an exact size (an incompressible entry grown until
// the package has the size asked for), sparse files, Photoshop files built byte by byte.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "doc_fixtures/doc_fixtures.h"

namespace pelora::testing {

inline std::string RandomBytes(size_t n, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t v = rng();
    for (size_t k = 0; k < 4 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

// A zip package of exactly `size` bytes: `entries`, then "pad.bin" of random bytes.
inline void WriteZipOfSize(const std::filesystem::path& path, std::vector<doc_fixtures::ZipEntry> entries,
                           int64_t size) {
  entries.push_back({"pad.bin", ""});
  int64_t pad = size;
  for (int round = 0; round < 8; ++round) {
    entries.back().data = RandomBytes(static_cast<size_t>(std::max<int64_t>(pad, 0)));
    ASSERT_TRUE(doc_fixtures::WriteZip(path.string(), entries));
    const int64_t got = static_cast<int64_t>(std::filesystem::file_size(path));
    if (got == size) return;
    pad += size - got;
  }
  FAIL() << "could not pad " << path << " to " << size << " bytes";
}

inline void WriteSparse(const std::filesystem::path& path, int64_t size) {
  { std::ofstream(path, std::ios::binary); }
  std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
}

// ---- Photoshop ----

inline std::string BE32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string BE16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// One image resource block, both paddings applied.
inline std::string PsdBlock(uint16_t id, const std::string& name, const std::string& data) {
  std::string b = "8BIM" + BE16(id);
  b += static_cast<char>(name.size());
  b += name;
  if ((1 + name.size()) % 2 != 0) b += '\0';
  b += BE32(static_cast<uint32_t>(data.size()));
  b += data;
  if (data.size() % 2 != 0) b += '\0';
  return b;
}

// Header, colour mode data, the resources section (with its length, or `claimed` in its place),
// then `tail` (layers and image data).
inline std::string PsdFile(const std::string& resources, const std::string& tail = "", int64_t claimed = -1) {
  std::string f = "8BPS" + std::string(22, '\0');
  f += BE32(6) + "colour";
  f += BE32(claimed >= 0 ? static_cast<uint32_t>(claimed) : static_cast<uint32_t>(resources.size()));
  f += resources;
  f += tail;
  return f;
}

inline const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg body" + std::string("\xFF\xD9", 2);

}  // namespace pelora::testing
