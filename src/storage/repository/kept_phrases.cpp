#include "storage/repository/kept_phrases.h"

#include <algorithm>
#include <utility>

namespace pelora::storage {

namespace {

size_t arrayBytes(const TermIndex::PhraseHits& h) {
  return h.rows.capacity() * sizeof(uint32_t) + h.freq.capacity() * sizeof(float);
}

uint8_t* putCode(uint8_t* p, uint32_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

uint32_t getCode(const uint8_t*& p) {
  uint32_t v = *p & 0x7F;
  for (int shift = 7; *p++ & 0x80; shift += 7) v |= static_cast<uint32_t>(*p & 0x7F) << shift;
  return v;
}

bool samePhrase(uint64_t v1, bool p1, const std::vector<std::string>& t1, uint64_t v2, bool p2,
                const std::vector<std::string>& t2) {
  return v1 == v2 && p1 == p2 && t1 == t2;
}

template <class E>
size_t oldest(const std::vector<E>& v) {
  size_t at = 0;
  for (size_t i = 1; i < v.size(); ++i)
    if (v[i].used < v[at].used) at = i;
  return at;
}

}  // namespace

TermIndex::SharedHits KeptPhrases::Share(TermIndex::PhraseHits&& hits) {
  return std::shared_ptr<TermIndex::PhraseHits>(new TermIndex::PhraseHits(std::move(hits)), [](TermIndex::PhraseHits* h) {
    TermIndex::HandBack(std::move(*h));
    delete h;
  });
}

bool KeptPhrases::Pack(const TermIndex::PhraseHits& hits, std::vector<uint8_t>& out) {
  // Written by the chunk through a pointer (at most five bytes a number), into room for about two
  // bytes a row, which few phrases outgrow.
  const size_t n = hits.rows.size();
  out.clear();
  out.reserve(n * 2 + n / 4 + 64);
  constexpr size_t kChunk = 256;
  uint8_t chunk[kChunk * 10];
  uint32_t last = 0;
  for (size_t done = 0; done < n;) {
    const size_t end = std::min(n, done + kChunk);
    uint8_t* p = chunk;
    for (size_t i = done; i < end; ++i) {
      // A count of halves above none (a read's frequencies are), or not packed.
      const float f = hits.freq[i];
      if (!(f > 0) || f >= float{1 << 30}) return false;
      const auto halves = static_cast<uint32_t>(2 * f);
      if (0.5f * static_cast<float>(halves) != f) return false;
      p = putCode(p, hits.rows[i] - last);  // ascending: the first row is its own gap
      p = putCode(p, halves);
      last = hits.rows[i];
    }
    out.insert(out.end(), chunk, p);
    done = end;
  }
  return true;
}

void KeptPhrases::Unpack(const std::vector<uint8_t>& code, size_t rows, TermIndex::PhraseHits& out) {
  out.rows.reserve(out.rows.size() + rows);
  out.freq.reserve(out.freq.size() + rows);
  // By the chunk rather than row by row, as a read hands its rows out.
  constexpr size_t kChunk = 256;
  uint32_t chunk_rows[kChunk];
  float chunk_freq[kChunk];
  const uint8_t* p = code.data();
  uint32_t row = 0;
  for (size_t done = 0; done < rows;) {
    const size_t n = std::min(kChunk, rows - done);
    for (size_t i = 0; i < n; ++i) {
      row += getCode(p);
      chunk_rows[i] = row;
      chunk_freq[i] = 0.5f * static_cast<float>(getCode(p));
    }
    out.rows.insert(out.rows.end(), chunk_rows, chunk_rows + n);
    out.freq.insert(out.freq.end(), chunk_freq, chunk_freq + n);
    done += n;
  }
}

TermIndex::SharedHits KeptPhrases::Find(uint64_t version, bool prefix, const std::vector<std::string>& tokens,
                                        TakeArrays take) {
  PackedEntry found;
  {
    pelora::MutexLock lk(mu_);
    for (Entry& e : entries_) {
      if (!samePhrase(e.version, e.prefix, e.tokens, version, prefix, tokens)) continue;
      e.used = ++clock_;
      e.again = true;
      ++found_;
      return e.hits;
    }
    size_t at = 0;
    while (at < packed_.size() && !samePhrase(packed_[at].version, packed_[at].prefix, packed_[at].tokens, version,
                                              prefix, tokens))
      ++at;
    if (at == packed_.size()) return nullptr;
    // It moves back to the first room: taken out here, so that it is never in both.
    ++found_;
    found = std::move(packed_[at]);
    packed_bytes_ -= found.bytes;
    packed_.erase(packed_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  TermIndex::PhraseHits arrays = take();
  Unpack(*found.code, found.rows, arrays);
  arrays.idf = found.idf;
  TermIndex::SharedHits hits = Share(std::move(arrays));
  std::vector<Entry> pushed;
  {
    pelora::MutexLock lk(mu_);
    keepLocked(version, prefix, tokens, hits, arrayBytes(*hits), pushed);
    for (Entry& e : entries_)
      if (e.hits == hits) e.again = true;
  }
  packOut(pushed, version);
  return hits;
}

void KeptPhrases::Put(uint64_t version, bool prefix, const std::vector<std::string>& tokens,
                      const TermIndex::SharedHits& hits) {
  const size_t bytes = arrayBytes(*hits);
  if (hits->rows.size() < kFewestRows || bytes > kMostBytes / 4) return;
  std::vector<Entry> pushed;  // let go outside the lock: the last holder hands the arrays back
  {
    pelora::MutexLock lk(mu_);
    ++missed_;  // read afresh, though of enough rows to be kept
    keepLocked(version, prefix, tokens, hits, bytes, pushed);
  }
  packOut(pushed, version);
}

void KeptPhrases::dropOldLocked(uint64_t version, std::vector<Entry>& gone) {
  // Those read before a change are never asked for again.
  for (size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].version == version) continue;
    bytes_ -= entries_[i].bytes;
    gone.push_back(std::move(entries_[i]));
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  for (size_t i = packed_.size(); i-- > 0;) {
    if (packed_[i].version == version) continue;
    packed_bytes_ -= packed_[i].bytes;
    packed_.erase(packed_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void KeptPhrases::keepLocked(uint64_t version, bool prefix, const std::vector<std::string>& tokens,
                             const TermIndex::SharedHits& hits, size_t bytes, std::vector<Entry>& out) {
  for (const Entry& e : entries_)
    if (samePhrase(e.version, e.prefix, e.tokens, version, prefix, tokens)) return;  // read meanwhile
  std::vector<Entry> old;
  dropOldLocked(version, old);
  for (Entry& e : old) out.push_back(std::move(e));
  while (!entries_.empty() && (entries_.size() >= kMostKept || bytes_ + bytes > kMostBytes)) {
    const size_t at = oldest(entries_);
    bytes_ -= entries_[at].bytes;
    out.push_back(std::move(entries_[at]));
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  bytes_ += bytes;
  entries_.push_back(Entry{version, prefix, tokens, hits, bytes, ++clock_, false});
}

void KeptPhrases::packOut(std::vector<Entry>& pushed, uint64_t version) {
  for (Entry& e : pushed) {
    // Read before a change, or never asked for again since it was read: let go.
    if (e.version != version || !e.again) continue;
    auto code = std::make_shared<std::vector<uint8_t>>();
    if (!Pack(*e.hits, *code)) continue;
    const size_t bytes = code->capacity();
    if (bytes > kMostPackedBytes / 4) continue;
    PackedEntry p{e.version, e.prefix, std::move(e.tokens), std::move(code), e.hits->rows.size(), e.hits->idf, bytes, 0};
    e.hits.reset();
    pelora::MutexLock lk(mu_);
    bool stale = false;  // changed meanwhile, or kept again already
    for (const Entry& k : entries_) {
      stale = stale || k.version != p.version ||
              samePhrase(k.version, k.prefix, k.tokens, p.version, p.prefix, p.tokens);
    }
    for (const PackedEntry& k : packed_)
      stale = stale || samePhrase(k.version, k.prefix, k.tokens, p.version, p.prefix, p.tokens);
    if (stale) continue;
    while (!packed_.empty() && (packed_.size() >= kMostPacked || packed_bytes_ + bytes > kMostPackedBytes)) {
      const size_t at = oldest(packed_);
      packed_bytes_ -= packed_[at].bytes;
      packed_.erase(packed_.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // Pushed out after everything the first room still holds, so older than all of it.
    p.used = ++clock_;
    packed_bytes_ += bytes;
    packed_.push_back(std::move(p));
  }
  pushed.clear();  // the arrays no query holds go back, outside the lock
}

void KeptPhrases::Clear() {
  std::vector<Entry> gone;
  std::vector<PackedEntry> gone_packed;
  pelora::MutexLock lk(mu_);
  gone.swap(entries_);
  gone_packed.swap(packed_);
  bytes_ = packed_bytes_ = 0;
}

size_t KeptPhrases::Kept() {
  pelora::MutexLock lk(mu_);
  return entries_.size() + packed_.size();
}

size_t KeptPhrases::Packed() {
  pelora::MutexLock lk(mu_);
  return packed_.size();
}

size_t KeptPhrases::Bytes() {
  pelora::MutexLock lk(mu_);
  return bytes_ + packed_bytes_;
}

TermIndex::PhraseReads KeptPhrases::Reads() {
  pelora::MutexLock lk(mu_);
  return {found_, missed_};
}

}  // namespace pelora::storage
