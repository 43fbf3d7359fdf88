/*
 * Turns stored chunk hits or raw file text into short passages for the model, and caches document
 * texts. Hits become snippets, which can be merged along the timeline and rendered with their page
 * or time. Raw text is cut into blocks, scored against the query's keywords and put back in
 * reading order. The helpers share no state; the cache guards a map, a recency list and a byte
 * total that must change together under one lock.
 */
#include "assistant/material.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "assistant/relevance.h"
#include "documents/extract/text_limiter.h"
#include "runtime/text.h"
#include "search/execution/search/chunk_id.h"

namespace pelora::assistant {

namespace {

// The bound is inclusive: a frame at 40000 ms still joins a text starting at 10000 ms, but not one
// starting at 9999 ms.
constexpr int64_t kFrameMergeWindowMs = 30'000;
constexpr int kBlockChars = 500;
constexpr size_t kBlocksChosen = 3;

int64_t absInt64(int64_t v) { return v < 0 ? -v : v; }

}  // namespace

// The function-local static gives the whole process one object, which comparison by identity
// depends on.
const Error& ErrNoTextLayer() {
  static const Error err = Error::New("document has no extractable text layer");
  return err;
}

std::vector<MaterialSnippet> chunkHitsToSnippets(const std::vector<foundation::ChunkHit>& hits) {
  std::vector<MaterialSnippet> out;
  for (const auto& h : hits) {
    std::string t(text::TrimSpace(h.Text));
    if (t.empty()) continue;
    out.push_back({std::move(t), h.PageNum, h.TSStartMs, h.TSEndMs, h.Source});
  }
  return out;
}

std::vector<MaterialSnippet> mergeMediaSnippets(const std::vector<MaterialSnippet>& snippets) {
  std::vector<MaterialSnippet> out;
  for (const auto& s : snippets) {
    if (s.source != "frame") {
      out.push_back(s);
      continue;
    }
    // Only snippets already in the output are searched, so a frame listed before its text stays
    // separate; input order matters.
    auto target = std::find_if(out.begin(), out.end(), [&](const MaterialSnippet& o) {
      return o.source != "frame" && absInt64(o.start_ms - s.start_ms) <= kFrameMergeWindowMs;
    });
    if (target == out.end()) {
      out.push_back(s);
    } else {
      // A later frame goes in front of earlier ones: frames A then B on text T give "B / A / T".
      // The target keeps its own times and page.
      target->text = std::string(text::TrimSpace(s.text)) + " / " + target->text;
    }
  }
  return out;
}

bool onlyFrameSnippets(const std::vector<MaterialSnippet>& snippets) {
  return std::all_of(snippets.begin(), snippets.end(), [](const MaterialSnippet& s) { return s.source == "frame"; });
}

std::string snippetLocation(const MaterialSnippet& s) {
  if (s.page_num > 0) return fmt::format("第 {} 页", s.page_num);
  if (s.start_ms <= 0 && s.end_ms <= 0) return "";
  // An end missing or not after the start yields a single time: start 5000 with end 0 shows only
  // the start.
  if (s.start_ms >= s.end_ms) return search::FormatClock(s.start_ms);
  return search::FormatClock(s.start_ms) + " - " + search::FormatClock(s.end_ms);
}

std::pair<std::string, std::string> renderMaterialSnippets(const std::vector<MaterialSnippet>& snippets) {
  if (snippets.empty()) return {"", ""};
  if (snippets.size() == 1) return {std::string(text::TrimSpace(snippets[0].text)), snippetLocation(snippets[0])};
  std::vector<std::string> parts;
  for (const auto& s : snippets) {
    const std::string loc = snippetLocation(s);
    const std::string t(text::TrimSpace(s.text));
    parts.push_back(loc.empty() ? t : "〔" + loc + "〕" + t);
  }
  return {text::Join(parts, "\n…\n"), ""};
}

// Lengths are counted in decoded characters, not bytes, so no cut splits a UTF-8 sequence. With
// limit 10, lines of 4, 5 and 3 characters give two blocks: 4 + 1 + 5 just fits, and the third
// line starts anew.
std::vector<std::string> splitMaterialBlocks(std::string_view input, int limit) {
  if (limit <= 0) limit = kBlockChars;
  const size_t lim = static_cast<size_t>(limit);
  std::vector<std::string> blocks;
  std::u32string cur;
  auto end_block = [&] {
    const std::string b(text::TrimSpace(text::EncodeUtf8(cur)));
    if (!b.empty()) blocks.push_back(b);
    cur.clear();
  };
  for (const std::string& raw : text::Split(input, "\n")) {
    const std::u32string line = text::DecodeUtf8(text::TrimSpace(raw));
    if (line.empty()) {
      end_block();
      continue;
    }
    // The pending block is closed first to keep text order. A line of 1200 characters at limit 500
    // gives 500, 500 and 200, and the next line does not join that last piece.
    if (line.size() > lim) {
      end_block();
      for (size_t i = 0; i < line.size(); i += lim) {
        const std::string piece = text::EncodeUtf8(std::u32string_view(line).substr(i, lim));
        if (!text::TrimSpace(piece).empty()) blocks.push_back(piece);
      }
      continue;
    }
    const size_t sep = cur.empty() ? 0 : 1;
    if (!cur.empty() && cur.size() + sep + line.size() > lim) end_block();
    if (!cur.empty()) cur.push_back(U'\n');
    cur += line;
  }
  end_block();
  return blocks;
}

std::string selectRelevantSnippets(std::string_view input, std::string_view query) {
  std::string normalized;
  normalized.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    normalized += input[i];
  }
  const std::string_view t = text::TrimSpace(normalized);
  if (t.empty()) return "";
  const std::vector<std::string> blocks = splitMaterialBlocks(t, kBlockChars);
  if (blocks.size() < 2) return std::string(t);
  const std::vector<std::string> keywords = relevanceKeywords(query);
  struct Scored {
    size_t index;
    int hits;
  };
  std::vector<Scored> scored;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const std::string lower = text::ToLower(blocks[i]);
    int hits = 0;
    // A keyword counts once per block however often it occurs. Only the block is lower-cased here,
    // so keywords must arrive in lower case.
    for (const auto& k : keywords) hits += lower.find(k) != std::string::npos;
    scored.push_back({i, hits});
  }
  // Stability lets the earlier block win a tie. Hits of 0, 2, 1, 2, 1 order the blocks as 1, 3, 2,
  // 4, 0; the first three are taken and then printed as 1, 2, 3.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.hits > b.hits; });
  std::vector<Scored> taken{scored[0]};
  for (size_t i = 1; i < scored.size() && taken.size() < kBlocksChosen && scored[i].hits > 0; ++i) taken.push_back(scored[i]);
  if (taken.size() == 1 && taken[0].hits == 0) return blocks[0];
  std::sort(taken.begin(), taken.end(), [](const Scored& a, const Scored& b) { return a.index < b.index; });
  std::vector<std::string> parts;
  for (const auto& s : taken) parts.push_back(blocks[s.index]);
  return text::Join(parts, "\n…\n");
}

Result<std::string> readHeadWindow(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("读取失败: {}", std::strerror(errno));
  std::string buf(n, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(n));
  const auto got = static_cast<size_t>(in.gcount());
  // Reaching the end of a short file does not set the bad bit, so an empty file gives an empty
  // string, not an error.
  if (got == 0 && in.bad()) return Fail("读取失败: read error");
  buf.resize(got);
  return std::string(documents::TrimTrailingPartialRune(buf));
}

// The normalisation is purely lexical and never touches the disk, so "a\b/../c.txt" becomes
// "a/c.txt" while symbolic links stay unresolved.
std::string MaterialCache::Key(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  return std::filesystem::path(p).lexically_normal().string();
}

std::shared_ptr<const std::string> MaterialCache::Get(const std::string& path, int64_t size, int64_t mod_time_ns) {
  pelora::MutexLock lk(mu_);
  auto it = entries_.find(Key(path));
  if (it == entries_.end() || it->second.size != size || it->second.mod_time_ns != mod_time_ns) return nullptr;
  // Splicing moves the list node without invalidating iterators, so the position stored in the
  // entry remains usable.
  lru_.splice(lru_.end(), lru_, it->second.pos);
  return it->second.text;
}

std::shared_ptr<const std::string> MaterialCache::Put(const std::string& path, std::string t, int64_t size,
                                                      int64_t mod_time_ns) {
  if (text::TrimSpace(t).empty()) return nullptr;
  auto stored = std::make_shared<const std::string>(std::move(t));
  pelora::MutexLock lk(mu_);
  const std::string key = Key(path);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // The old text's size must leave the total before the entry is overwritten, or the total would
    // drift from the sum of the held texts.
    total_ -= it->second.text->size();
    lru_.splice(lru_.end(), lru_, it->second.pos);
  } else {
    lru_.push_back(key);
    it = entries_.emplace(key, Entry{}).first;
    it->second.pos = std::prev(lru_.end());
  }
  total_ += stored->size();
  it->second.text = stored;
  it->second.size = size;
  it->second.mod_time_ns = mod_time_ns;
  // With a maximum of 5 entries, the fifth store evicts one and leaves 4. The newest entry sits at
  // the back, so it survives even when it alone exceeds the byte limit. Readers holding an evicted
  // text keep it alive through their shared pointer.
  while (entries_.size() >= 2 && (entries_.size() >= max_entries_ || total_ > max_bytes_)) {
    auto victim = entries_.find(lru_.front());
    total_ -= victim->second.text->size();
    entries_.erase(victim);
    lru_.pop_front();
  }
  return stored;
}

size_t MaterialCache::TotalBytes() const {
  pelora::MutexLock lk(mu_);
  return total_;
}

size_t MaterialCache::Size() const {
  pelora::MutexLock lk(mu_);
  return entries_.size();
}

}  // namespace pelora::assistant
