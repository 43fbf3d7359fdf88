// Word, Excel and PowerPoint (Office Open XML) as plain text: the few XML parts that carry text,
// read with a lenient token walk that keeps whatever came before a fault. Files between 10 MiB and
// 50 MiB are rendered partially (150 runs, 300 cells of a sheet, 5 slides) under a warning line.
#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "documents/extract/xml_walk.h"
#include "documents/extract/zip_package.h"
#include "documents/preview/preview_registry.h"
#include "documents/extract/xml_stream.h"
#include "runtime/mutex.h"
#include "runtime/text.h"

namespace pelora::documents {

using text::HasPrefix;
using text::HasSuffix;
using text::TrimSpace;

using foundation::PreviewData;

namespace {

inline const Error errZipEntryNotFound = Error::New("zip entry not found");

inline constexpr int kDocxPartialRuns = 150;
inline constexpr int kSheetPartialCells = 300;
inline constexpr size_t kPptxPartialSlides = 5;

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The number after the prefix up to the first "."; 0 when that is not a number.
int64_t entryNum(std::string_view name, size_t prefix_len) {
  std::string_view rest = name.substr(prefix_len);
  rest = rest.substr(0, rest.find('.'));
  int64_t v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc() || p != rest.data() + rest.size()) return 0;
  return v;
}

Result<std::vector<std::string>> zipEntryPrefixSuffix(const std::string& path, std::string_view prefix,
                                                      std::string_view suffix) {
  auto pkg = ZipPackage::Open(path);
  if (!pkg) return Fail(pkg.error());
  std::vector<std::string> names;
  for (const auto& n : (*pkg)->Names()) {
    if (HasPrefix(n, prefix) && HasSuffix(n, suffix)) names.push_back(n);
  }
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    return entryNum(a, prefix.size()) < entryNum(b, prefix.size());
  });
  return names;
}

// Texts of every element named `name` (character data of nested elements included), trimmed, the
// empty ones left out, joined with one space; stops at `limit` (> 0) texts and reports that it was
// cut.
struct TextCollector {
  std::string_view name;
  int limit;
  // Joined texts: built as the walk goes, so that a long document is never held twice as a list
  // and as its joined form.
  std::string joined;
  int count = 0;
  bool truncated = false;
  int depth = 0;
  std::string buf;

  bool Start(std::string_view local, const pugi::xml_node&) {
    if (depth > 0) {
      ++depth;
    } else if (local == name) {
      depth = 1;
      buf.clear();
    }
    return true;
  }
  bool End(std::string_view) {
    if (depth == 0) return true;
    if (--depth > 0) return true;
    std::string_view t = TrimSpace(buf);
    if (!t.empty()) {
      if (count++ > 0) joined += ' ';
      joined.append(t);
    }
    if (limit > 0 && count >= limit) {
      truncated = true;
      return false;
    }
    return true;
  }
  bool Text(std::string_view data) {
    if (depth > 0) buf.append(data);
    return true;
  }
};

struct SharedStrings {
  std::vector<std::string> table;
  int depth = 0;
  std::string buf;
  bool Start(std::string_view local, const pugi::xml_node&) {
    if (depth > 0) {
      ++depth;
    } else if (local == "si") {
      depth = 1;
      buf.clear();
    }
    return true;
  }
  bool End(std::string_view) {
    if (depth > 0 && --depth == 0) table.push_back(trimmed(buf));
    return true;
  }
  bool Text(std::string_view data) {
    if (depth > 0) buf.append(data);
    return true;
  }
};

struct SheetCells {
  const std::vector<std::string>& table;
  int limit;
  std::string out;
  int count = 0;
  bool truncated = false;
  std::string type;
  std::string value;
  std::string inline_text;
  int in_v = 0;
  int in_t = 0;
  bool t_inline = false;

  bool Start(std::string_view local, const pugi::xml_node& el) {
    if (local == "c") {
      value.clear();
      inline_text.clear();
      type = localAttr(el, "t");
    } else if (local == "v") {
      ++in_v;
    } else if (local == "t") {
      t_inline = type == "inlineStr";
      ++in_t;
    }
    return true;
  }
  bool End(std::string_view local) {
    if (local == "v") {
      if (in_v > 0) --in_v;
    } else if (local == "t") {
      if (in_t > 0) --in_t;
    } else if (local == "c") {
      std::string text;
      if (type == "s") {
        const std::string idx = trimmed(value);
        int64_t n = -1;
        auto [p, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), n);
        if (ec == std::errc() && p == idx.data() + idx.size() && n >= 0 && n < static_cast<int64_t>(table.size())) {
          text = table[static_cast<size_t>(n)];
        }
      } else if (type == "inlineStr") {
        text = inline_text;
      } else {
        text = value;
      }
      text = trimmed(text);
      if (!text.empty()) {
        if (!out.empty()) out += '\n';
        out += text;
        ++count;
        if (limit > 0 && count >= limit) {
          truncated = true;
          return false;
        }
      }
    }
    return true;
  }
  bool Text(std::string_view data) {
    if (in_v > 0) value.append(data);
    if (in_t > 0 && t_inline) inline_text.append(data);
    return true;
  }
};

// Inflating is most of the cost of a long part, and the walk's parsing most of the rest: for a long
// part a second thread inflates a few chunks ahead, so that the two run side by side. It reads in
// the pieces the walk asks for, so a damaged stream breaks at the very byte it would without it.
class ReadAhead {
 public:
  static constexpr size_t kPiece = 64 * 1024;  // what WalkXmlStream asks for at a time
  // Pieces are handed over in batches: a hand-over wakes a thread, and on a busy machine each wake
  // can wait long for a core.
  static constexpr size_t kBatch = 16 * kPiece;
  static constexpr size_t kDepth = 3;  // batches held ahead at most

  // Reads at most `limit` bytes of `reader`, which nobody else touches until this is gone.
  ReadAhead(ZipEntryReader& reader, int64_t limit) : reader_(reader), limit_(limit) {
    thread_ = std::thread([this] { Run(); });
  }
  ~ReadAhead() {
    {
      pelora::MutexLock lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Up to `n` bytes, 0 once the entry ended or broke.
  size_t Read(char* p, size_t n) {
    pelora::MutexLock lock(mu_);
    while (ready_.empty() && !done_) cv_.wait(lock.native());
    if (ready_.empty()) return 0;
    std::string& front = ready_.front();
    const size_t got = std::min(n, front.size() - offset_);
    std::memcpy(p, front.data() + offset_, got);
    offset_ += got;
    if (offset_ == front.size()) {
      spare_ = std::move(front);
      ready_.pop_front();
      offset_ = 0;
      cv_.notify_all();
    }
    return got;
  }

 private:
  void Run() {
    int64_t total = 0;
    for (;;) {
      std::string piece;
      {
        pelora::MutexLock lock(mu_);
        while (!stop_ && ready_.size() >= kDepth) cv_.wait(lock.native());
        if (stop_) return;
        piece = std::move(spare_);
      }
      piece.resize(kBatch + kPiece);  // a short read leaves a batch unaligned
      size_t filled = 0;
      bool end = false;
      while (filled < kBatch) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(kPiece, limit_ - total));
        std::optional<Error> err;
        const size_t got = want > 0 ? reader_.Read(piece.data() + filled, want, err) : 0;
        filled += got;
        total += static_cast<int64_t>(got);
        if (err || got == 0) {
          end = true;
          break;
        }
      }
      piece.resize(filled);
      {
        pelora::MutexLock lock(mu_);
        if (filled > 0) ready_.push_back(std::move(piece));
        done_ = end;
      }
      cv_.notify_all();
      if (end) return;
    }
  }

  ZipEntryReader& reader_;
  const int64_t limit_;
  pelora::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> ready_ GUARDED_BY(mu_);
  std::string spare_ GUARDED_BY(mu_);
  size_t offset_ GUARDED_BY(mu_) = 0;  // into ready_.front()
  bool done_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// One entry of the package, inflated as it is walked: never more than a segment of it is held.
class EntryStream {
 public:
  // Parts declared this long are inflated ahead (a thread costs more than it saves on a slide).
  static constexpr int64_t kReadAheadFrom = 4 * 1048576;

  // "zip entry not found: <name>" (wrapping errZipEntryNotFound), or the archive's own error.
  static Result<EntryStream> Open(const std::string& path, std::string_view name) {
    auto pkg = ZipPackage::Open(path);
    if (!pkg) return Fail(pkg.error());
    if (!(*pkg)->Has(name)) {
      return Fail(Error::WithCause(fmt::format("zip entry not found: {}", name), errZipEntryNotFound));
    }
    // The declared size is not trusted either way: the bytes inflated are counted.
    auto reader = (*pkg)->OpenEntry(name, false);
    if (!reader) return Fail(reader.error());
    EntryStream s;
    s.name_ = std::string(name);
    s.pkg_ = std::move(*pkg);
    s.reader_ = std::move(*reader);
    return s;
  }

  // The size the package claims, within the entry cap: room to reserve, never trusted further.
  size_t declared() const { return static_cast<size_t>(std::clamp<int64_t>(reader_->declared(), 0, kZipEntryCap)); }

  // Walks the entry's XML. An entry that inflates past the cap fails, even when the visitor ended
  // the walk before the cap was reached; a damaged stream ends the XML where it broke.
  template <class Visitor>
  Status Walk(Visitor& v) {
    if (!WalkXmlStream(*this, v)) {
      char scratch[64 * 1024];
      while (Read(scratch, sizeof scratch) > 0) {
      }
    }
    if (total_ > kZipEntryCap) return Failf("条目 {} 解压后超过 {}", name_, formatSize(kZipEntryCap));
    return Ok();
  }

  // The byte source of WalkXmlStream: at most one byte past the cap, 0 once the stream ended or
  // broke (the bytes of the read that broke are kept).
  size_t Read(char* p, size_t n) {
    if (ended_) return 0;
    if (!ahead_ && total_ == 0 && reader_->declared() >= kReadAheadFrom) {
      try {
        ahead_ = std::make_unique<ReadAhead>(*reader_, kZipEntryCap + 1);
      } catch (const std::system_error&) {
        // No thread to be had: the entry is read here, as a short one is.
      }
    }
    if (ahead_) {
      const size_t got = ahead_->Read(p, n);
      total_ += static_cast<int64_t>(got);
      if (got == 0) ended_ = true;
      return got;
    }
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), kZipEntryCap + 1 - total_));
    if (n == 0) {
      ended_ = true;
      return 0;
    }
    std::optional<Error> err;
    const size_t got = reader_->Read(p, n, err);
    total_ += static_cast<int64_t>(got);
    if (err || got == 0) ended_ = true;
    return got;
  }

 private:
  EntryStream() = default;
  std::string name_;
  std::unique_ptr<ZipPackage> pkg_;
  std::unique_ptr<ZipEntryReader> reader_;
  // Declared last: it stops its thread before the reader goes.
  std::unique_ptr<ReadAhead> ahead_;
  int64_t total_ = 0;
  bool ended_ = false;
};

// The texts of the elements named `name` in one entry (see TextCollector).
Result<TextCollector> collectXMLTexts(const std::string& path, std::string_view entry, std::string_view name,
                                      int limit) {
  auto stream = EntryStream::Open(path, entry);
  if (!stream) return Fail(stream.error());
  TextCollector c{name, limit};
  // The texts never outgrow the part itself; reserving that much (of which only what is written is
  // ever touched) spares the copies of a growing string.
  c.joined.reserve(stream->declared());
  // A fault in the part ends the walk; what was gathered before it stays.
  if (auto st = stream->Walk(c); !st) return Fail(st.error());
  return c;
}

PreviewData officeFailure(const RenderEnv& env, const std::string& path, PreviewData data, const Error& err) {
  env.Warn(fmt::format("[Preview] 解析Office文件失败: {}, err: {}", path, err.Text()));
  data.Error = fmt::format("解析Office文件失败: {}", err.Text());
  return data;
}

}  // namespace

Result<std::string> extractDocxText(const std::string& path, bool partial) {
  auto c = collectXMLTexts(path, "word/document.xml", "t", partial ? kDocxPartialRuns : 0);
  if (!c) {
    if (Is(c.error(), errZipEntryNotFound)) return std::string();
    return Fail(c.error());
  }
  if (c->truncated) c->joined += fmt::format(" ... 内容较多，仅显示前 {} 段 ...", kDocxPartialRuns);
  return std::move(c->joined);
}

Result<std::string> extractXlsxText(const std::string& path, bool partial) {
  SharedStrings shared;
  if (auto stream = EntryStream::Open(path, "xl/sharedStrings.xml"); stream) {
    // A fault keeps the strings read before it.
    if (auto st = stream->Walk(shared); !st) return Fail(st.error());
  } else if (!Is(stream.error(), errZipEntryNotFound)) {
    return Fail(stream.error());
  }
  auto sheets = zipEntryPrefixSuffix(path, "xl/worksheets/sheet", ".xml");
  if (!sheets) return Fail(sheets.error());
  std::string out;
  for (const auto& name : *sheets) {
    auto stream = EntryStream::Open(path, name);
    if (!stream) continue;  // an unreadable sheet is skipped
    SheetCells cells{shared.table, partial ? kSheetPartialCells : 0};
    if (!stream->Walk(cells)) continue;  // and so is an oversized one
    if (!cells.out.empty()) {
      if (!out.empty()) out += '\n';
      out += cells.out;
    }
    if (cells.truncated) break;
  }
  return out;
}

Result<std::string> extractPptxText(const std::string& path, bool partial) {
  auto slides = zipEntryPrefixSuffix(path, "ppt/slides/slide", ".xml");
  if (!slides) return Fail(slides.error());
  const size_t total = slides->size();
  const size_t shown = partial && total > kPptxPartialSlides ? kPptxPartialSlides : total;
  std::string out;
  for (size_t i = 0; i < shown; ++i) {
    auto c = collectXMLTexts(path, (*slides)[i], "t", 0);
    if (!c) continue;  // skipped, but its number stays taken
    const std::string& text = c->joined;
    if (!text.empty()) out += fmt::format("=== 幻灯片 {} ===\n{}\n\n", i + 1, text);
  }
  if (shown < total) out += fmt::format("... 共 {} 张幻灯片，仅显示前 {} 张 ...", total, shown);
  return trimmed(out);
}

PreviewData previewOffice(const RenderEnv& env, const std::string& path, PreviewData data, bool partial) {
  const std::string ext = previewExt(path);
  Result<std::string> text = ext == ".docx"   ? extractDocxText(path, partial)
                             : ext == ".xlsx" ? extractXlsxText(path, partial)
                                              : extractPptxText(path, partial);
  if (!text) return officeFailure(env, path, std::move(data), text.error());
  std::string content = text->empty() ? "（文档中未提取到文本内容，可能仅包含图片或格式化内容）" : std::move(*text);
  if (partial) content = fmt::format("⚠️ 文件较大（{}），已截取部分内容\n\n{}", formatSize(data.Size), content);
  data.TextLines = static_cast<int64_t>(std::count(content.begin(), content.end(), '\n')) + 1;
  data.Content = std::move(content);
  data.CanPreview = true;
  return data;
}

}  // namespace pelora::documents
