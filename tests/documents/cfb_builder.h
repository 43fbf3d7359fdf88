// A small compound-file builder of our own for the reader's edge cases: it lays out a valid file
// (table sectors, DIFAT sectors when the table needs them, directory, mini table, mini stream,
// streams) and answers where everything went, so that a test can then damage one number.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pelora::testing::cfb {

inline constexpr uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSect = 0xFFFFFFFD, kDifSect = 0xFFFFFFFC;

struct Entry {
  std::string name;  // ASCII
  uint8_t type = 2;  // 0 free, 1 storage, 2 stream, 5 root (the builder writes the root itself)
  std::string data;
  bool regular = false;  // keep in regular sectors even when small
};

struct Spec {
  uint16_t sectorShift = 9;
  uint16_t miniShift = 6;
  uint32_t miniCutoff = 4096;      // written to the header
  // Kept apart from miniCutoff so that a test can write a header value that disagrees with where
  // the streams were really placed.
  uint32_t placeCutoff = 4096;     // streams smaller than this go to the mini stream
  std::vector<Entry> entries;
};

struct Built {
  std::string bytes;
  int64_t sectorSize = 0;
  std::vector<uint32_t> fatSectors;    // sector numbers of the table
  uint32_t dirStart = kEnd;
  // Holds a mini sector number for a stream placed in the mini stream, and kEnd for an empty
  // stream, a storage or a free entry.
  std::vector<uint32_t> start;         // per entry (after the root): first sector or mini sector

  // Copies in the host's byte order. The format is little-endian, so the builder counts on a
  // little-endian host.
  void put32(size_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }
  uint32_t get32(size_t at) const {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  }
  // The header takes up one whole sector, hence the one added: sector 0 begins at byte 512 with
  // 512-byte sectors and at 4096 with 4 KiB ones.
  size_t sectorOffset(uint32_t n) const { return static_cast<size_t>(n + 1) * static_cast<size_t>(sectorSize); }
  // Points table entry `n` at `v`.
  void setFat(uint32_t n, uint32_t v) {
    // A table sector holds one 4-byte entry per sector of the file. With 512-byte sectors that is
    // 128, so entry 130 is entry 2 of the second table sector, at byte 8.
    const size_t per = static_cast<size_t>(sectorSize) / 4;
    put32(sectorOffset(fatSectors[n / per]) + 4 * (n % per), v);
  }
};

inline std::string dirEntry(const std::string& name, uint8_t type, uint32_t start, uint64_t size) {
  std::string e(128, '\0');
  for (size_t i = 0; i < name.size() && i < 31; ++i) e[2 * i] = name[i];
  // The length is in bytes of UTF-16 and includes the closing zero unit: "Workbook" gives 2 * (8 +
  // 1) = 18, and a name cut at 31 characters gives 64, the whole field.
  const uint16_t len = name.empty() ? 0 : static_cast<uint16_t>(2 * (std::min<size_t>(name.size(), 31) + 1));
  std::memcpy(e.data() + 64, &len, 2);
  e[66] = static_cast<char>(type);
  // The sibling and child links of every entry, the root included, say "none", so the directory
  // forms no tree and entries are found only by going through them in order.
  const uint32_t none = kFree;
  std::memcpy(e.data() + 68, &none, 4);
  std::memcpy(e.data() + 72, &none, 4);
  std::memcpy(e.data() + 76, &none, 4);
  std::memcpy(e.data() + 116, &start, 4);
  std::memcpy(e.data() + 120, &size, 8);
  return e;
}

// Works in two passes: first it places the streams and counts sectors until the table size is
// settled, then it hands out sector numbers and copies the contents to them. Nothing is written
// before the total is known, because the table and DIFAT sectors come ahead of the content.
inline Built build(const Spec& spec) {
  Built b;
  const size_t ss = size_t{1} << spec.sectorShift;
  const size_t ms = size_t{1} << spec.miniShift;
  const size_t per = ss / 4;
  b.sectorSize = static_cast<int64_t>(ss);
  auto sectorsFor = [&](size_t n) { return (n + ss - 1) / ss; };

  // Mini stream and mini table.
  std::string mini;
  std::vector<uint32_t> miniFat;
  std::vector<bool> inMini(spec.entries.size());
  std::vector<uint32_t> miniStart(spec.entries.size(), kEnd);
  for (size_t i = 0; i < spec.entries.size(); ++i) {
    const Entry& e = spec.entries[i];
    if (e.type != 2 || e.data.empty() || e.regular || e.data.size() >= spec.placeCutoff) continue;
    inMini[i] = true;
    const uint32_t first = static_cast<uint32_t>(mini.size() / ms);
    miniStart[i] = first;
    const size_t n = (e.data.size() + ms - 1) / ms;
    // Each mini sector names its successor and the last one gets kEnd. A 100-byte stream with
    // 64-byte mini sectors takes two: the first points at first + 1, the second ends the chain.
    for (size_t k = 0; k < n; ++k) miniFat.push_back(k + 1 < n ? first + static_cast<uint32_t>(k) + 1 : kEnd);
    mini += e.data;
    // Padding to a whole mini sector keeps the next stream's start, computed as mini.size() / ms,
    // in step with the mini table.
    mini.resize(static_cast<size_t>(miniFat.size()) * ms, '\0');
  }
  const size_t dirBytes = 128 * (spec.entries.size() + 1);
  const size_t nDir = sectorsFor(dirBytes);
  const size_t nMiniFat = sectorsFor(miniFat.size() * 4);
  const size_t nMini = sectorsFor(mini.size());
  size_t nData = 0;
  for (size_t i = 0; i < spec.entries.size(); ++i) {
    if (spec.entries[i].type == 2 && !inMini[i]) nData += sectorsFor(spec.entries[i].data.size());
  }
  const size_t content = nDir + nMiniFat + nMini + nData;
  size_t nFat = 1, nDif = 0;
  for (;;) {
    // Past the 109 entries in the header, a DIFAT sector lists per - 1 table sectors, as its last
    // slot links onward. With per = 128, 110 to 236 table sectors need one DIFAT sector and 237
    // need two.
    nDif = nFat > 109 ? (nFat - 109 + per - 2) / (per - 1) : 0;
    // The table must also cover its own sectors and the DIFAT's, so its size is found by trial.
    // With per = 128, 127 content sectors fit one table sector, while 128 make 129 in all and need
    // a second.
    if (nFat * per >= content + nFat + nDif) break;
    ++nFat;
  }
  const size_t total = nFat + nDif + content;
  std::vector<uint32_t> fat(nFat * per, kFree);
  uint32_t next = 0;
  for (size_t i = 0; i < nFat; ++i) {
    b.fatSectors.push_back(next);
    fat[next++] = kFatSect;
  }
  std::vector<uint32_t> difSectors;
  for (size_t i = 0; i < nDif; ++i) {
    difSectors.push_back(next);
    fat[next++] = kDifSect;
  }
  // Takes the next n sectors as one consecutive run and links them. The calls below must ask for
  // the same sectors that were counted in content, or next would run past the total.
  auto chain = [&](size_t n) -> uint32_t {
    if (n == 0) return kEnd;
    const uint32_t first = next;
    for (size_t k = 0; k < n; ++k, ++next) fat[next] = k + 1 < n ? next + 1 : kEnd;
    return first;
  };
  b.dirStart = chain(nDir);
  const uint32_t miniFatStart = chain(nMiniFat);
  const uint32_t miniStreamStart = chain(nMini);
  b.start.assign(spec.entries.size(), kEnd);
  // Kept beside b.start, which may hold mini sector numbers; the final copy must not take one of
  // those for a regular sector.
  std::vector<uint32_t> dataStart(spec.entries.size(), kEnd);
  for (size_t i = 0; i < spec.entries.size(); ++i) {
    if (spec.entries[i].type != 2) continue;
    if (inMini[i]) {
      b.start[i] = miniStart[i];
    } else {
      dataStart[i] = chain(sectorsFor(spec.entries[i].data.size()));
      b.start[i] = dataStart[i];
    }
  }

  b.bytes.assign((total + 1) * ss, '\0');
  std::string h(512, '\0');
  const unsigned char sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(h.data(), sig, 8);
  auto h16 = [&](size_t at, uint16_t v) { std::memcpy(h.data() + at, &v, 2); };
  auto h32 = [&](size_t at, uint32_t v) { std::memcpy(h.data() + at, &v, 4); };
  h16(24, 0x3E);
  h16(26, spec.sectorShift == 12 ? 4 : 3);
  h16(28, 0xFFFE);
  h16(30, spec.sectorShift);
  h16(32, spec.miniShift);
  h32(44, static_cast<uint32_t>(nFat));
  h32(48, b.dirStart);
  h32(56, spec.miniCutoff);
  h32(60, nMiniFat ? miniFatStart : kEnd);
  h32(64, static_cast<uint32_t>(nMiniFat));
  h32(68, nDif ? difSectors[0] : kEnd);
  h32(72, static_cast<uint32_t>(nDif));
  for (size_t i = 0; i < 109; ++i) h32(76 + 4 * i, i < nFat ? b.fatSectors[i] : kFree);
  std::memcpy(b.bytes.data(), h.data(), 512);

  // Writes to consecutive sectors without looking at the table, which works because chain hands
  // out unbroken runs. A short last piece leaves the rest of its sector zero.
  auto putSectors = [&](uint32_t first, const std::string& data) {
    for (size_t off = 0; off < data.size(); off += ss) {
      std::memcpy(b.bytes.data() + b.sectorOffset(first + static_cast<uint32_t>(off / ss)), data.data() + off,
                  std::min(ss, data.size() - off));
    }
  };
  // DIFAT sectors: the table sectors after the first 109, then the next DIFAT sector.
  for (size_t d = 0; d < nDif; ++d) {
    std::vector<uint32_t> v(per, kFree);
    for (size_t k = 0; k + 1 < per; ++k) {
      const size_t idx = 109 + d * (per - 1) + k;
      if (idx < nFat) v[k] = b.fatSectors[idx];
    }
    v[per - 1] = d + 1 < nDif ? difSectors[d + 1] : kEnd;
    putSectors(difSectors[d], std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4));
  }
  putSectors(b.fatSectors[0], std::string(reinterpret_cast<const char*>(fat.data()), fat.size() * 4));
  // (table sectors are consecutive from sector 0, so one write covers them all)
  std::string dir = dirEntry("Root Entry", 5, mini.empty() ? kEnd : miniStreamStart, mini.size());
  for (size_t i = 0; i < spec.entries.size(); ++i) {
    const Entry& e = spec.entries[i];
    dir += dirEntry(e.name, e.type, b.start[i], e.type == 2 ? e.data.size() : 0);
  }
  putSectors(b.dirStart, dir);
  if (nMiniFat) {
    std::vector<uint32_t> mf(miniFat);
    // Unused slots are filled with kFree, since a zero there would read as a link to mini sector
    // 0.
    mf.resize(nMiniFat * per, kFree);
    putSectors(miniFatStart, std::string(reinterpret_cast<const char*>(mf.data()), mf.size() * 4));
  }
  if (nMini) putSectors(miniStreamStart, mini);
  for (size_t i = 0; i < spec.entries.size(); ++i) {
    if (dataStart[i] != kEnd) putSectors(dataStart[i], spec.entries[i].data);
  }
  return b;
}

}  // namespace pelora::testing::cfb
