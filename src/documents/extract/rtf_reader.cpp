#include "documents/extract/rtf_reader.h"

#include <array>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "documents/extract/cfb_reader.h"
#include "documents/extract/extract_errors.h"
#include "documents/extract/legacy_decode.h"
#include "documents/extract/extract.h"
#include "documents/extract/legacy_text.h"
#include "documents/extract/text_limiter.h"

namespace pelora::documents {

namespace {

// Destinations whose whole group is left out, in lower case (control words compare without case).
const std::unordered_set<std::string_view>& rtfSkipDestinations() {
  static const std::unordered_set<std::string_view> set = {
      "fonttbl",   "colortbl",     "stylesheet",  "info",         "pict",
      "objdata",   "object",       "shppict",     "nonshppict",   "header",
      "headerl",   "headerr",      "headerf",     "footer",       "footerl",
      "footerr",   "footerf",      "footnote",    "annotation",   "atnid",
      "atnauthor", "listtable",    "listoverridetable", "listpicture", "revtbl",
      "rsidtbl",   "generator",    "themedata",   "colorschememapping", "latentstyles",
      "datastore", "xmlnstbl",     "mmathpr",     "fldinst",      "pntext",
      "pn",        "pntxta",       "pntxtb",      "filetbl",      "bkmkstart",
      "bkmkend",   "operator",     "author",      "title",        "subject",
      "company",   "doccomm",      "keywords",    "comment",      "template",
      "category"};
  return set;
}

// Control words that stand for one character.
const std::string_view* symbolWord(std::string_view word) {
  static const std::pair<std::string_view, std::string_view> kSymbols[] = {
      {"lquote", "\u2018"},  {"rquote", "\u2019"},  {"ldblquote", "\u201C"}, {"rdblquote", "\u201D"},
      {"emdash", "\u2014"},  {"endash", "\u2013"},  {"bullet", "\u2022"},    {"emspace", "\u2003"},
      {"enspace", "\u2002"}, {"qmspace", "\u2005"},
  };
  for (const auto& [w, text] : kSymbols)
    if (w == word) return &text;
  return nullptr;
}

bool isLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Pending 8-bit text is decoded in pieces of about this size, cut only where no GBK character can
// span the cut, so that a large file never holds its whole text twice.
constexpr size_t kPendingFlush = 256 * 1024;

class rtfParser {
 public:
  explicit rtfParser(std::string_view data) : d_(data) {
    skip_.push_back(false);
    font_.push_back(-1);
  }

  Result<std::string> run() {
    const size_t n = d_.size();
    size_t i = 0;
    while (i < n) {
      const unsigned char c = static_cast<unsigned char>(d_[i]);
      if (c < 32) {
        ++i;
      } else if (c == '{') {
        skip_.push_back(skip_.back());
        font_.push_back(font_.back());
        star_ = false;
        ++i;
      } else if (c == '}') {
        if (skip_.size() > 1) {
          if (font_[font_.size() - 2] != font_.back()) flush();  // the bytes so far are in this group's font
          skip_.pop_back();
          font_.pop_back();
        }
        if (fonttbl_level_ > skip_.size()) fonttbl_level_ = 0;
        star_ = false;
        ++i;
      } else if (c == '\\') {
        i = backslash(i);
      } else {
        textByte(c);
        ++i;
      }
    }
    flush();
    return trimmedLegacyText(out_);
  }

 private:
  bool skipping() const { return skip_.back(); }
  void dropFallback() {
    if (pendingFallback_ > 0) --pendingFallback_;
  }

  void appendPending(unsigned char b) {
    if (out_.Full()) return;  // nothing more can be written
    pending_.push_back(static_cast<char>(b));
    // A byte below 0x80 that does not follow a GBK lead byte ends a character for sure.
    if (pending_.size() >= kPendingFlush && b < 0x80 &&
        static_cast<unsigned char>(pending_[pending_.size() - 2]) < 0x81) {
      flush();
    }
  }

  // The code page of 8-bit text here: the current font's charset, else the document's code page
  // (0, none declared: GBK).
  int codepage() const {
    const int font = font_.back() >= 0 ? font_.back() : deff_;
    if (font >= 0) {
      for (const auto& [f, cp] : font_cp_)
        if (f == font && cp != 0) return cp;
    }
    return ansicpg_;
  }

  void flush() {
    if (pending_.empty()) return;
    out_.Write(decodeCodepage(pending_, codepage()));
    pending_.clear();
  }

  void textByte(unsigned char c) {
    if (skipping()) return;
    if (pendingFallback_ > 0) {
      --pendingFallback_;
      return;
    }
    appendPending(c);
  }

  void structural(std::string_view mark) {
    if (pendingFallback_ > 0) {
      --pendingFallback_;
      return;
    }
    flush();
    out_.Write(mark);
  }

  // Skips `count` bytes of raw data from `at`, never past the end.
  size_t passBinary(size_t at, int64_t count) const {
    const size_t left = d_.size() - at;
    return static_cast<uint64_t>(count) >= left ? d_.size() : at + static_cast<size_t>(count);
  }

  // Handles the escape at `i` (a backslash); answers the position after it.
  size_t backslash(size_t i) {
    const size_t n = d_.size();
    if (i + 1 >= n) return n;
    const unsigned char next = static_cast<unsigned char>(d_[i + 1]);
    if (next == '\'') {
      if (i + 3 >= n) return i + 1;  // a truncated escape: the rest is text
      const int hi = hexValue(static_cast<unsigned char>(d_[i + 2]));
      const int lo = hexValue(static_cast<unsigned char>(d_[i + 3]));
      if (hi >= 0 && lo >= 0) {
        if (skipping() || pendingFallback_ > 0) {
          dropFallback();
        } else {
          appendPending(static_cast<unsigned char>(hi * 16 + lo));
        }
      }
      return i + 4;
    }
    if (next == '*') {
      star_ = true;
      return i + 2;
    }
    if (next == '~' || next == '_') {
      if (!skipping()) structural(next == '~' ? "\u00A0" : "\u2011");  // non-breaking space, hyphen
      return i + 2;
    }
    if (next == '\\' || next == '{' || next == '}') {
      if (!skipping()) {
        if (pendingFallback_ > 0) {
          --pendingFallback_;
        } else {
          flush();
          out_.Write(std::string_view(d_.data() + i + 1, 1));
        }
      }
      return i + 2;
    }
    if (isLetter(next)) return controlWord(i + 1);
    return i + 2;
  }

  // Reads the control word starting at `j` (its first letter); answers the position after it.
  size_t controlWord(size_t j) {
    const size_t n = d_.size();
    word_.clear();
    while (j < n && isLetter(static_cast<unsigned char>(d_[j]))) {
      word_.push_back(static_cast<char>(d_[j] | 0x20));
      ++j;
    }
    bool hasParam = false;
    int64_t param = 0;
    size_t k = j;
    bool negative = false;
    if (k < n && d_[k] == '-' && k + 1 < n && isDigit(static_cast<unsigned char>(d_[k + 1]))) {
      negative = true;
      ++k;
    }
    if (k < n && isDigit(static_cast<unsigned char>(d_[k]))) {
      // Read as a 64-bit number; one that overflows is not a number (its digits are still passed).
      bool overflow = false;
      uint64_t mag = 0;
      for (; k < n && isDigit(static_cast<unsigned char>(d_[k])); ++k) {
        const unsigned digit = static_cast<unsigned>(d_[k] - '0');
        if (mag > (static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0) - digit) / 10) overflow = true;
        if (!overflow) mag = mag * 10 + digit;
      }
      if (!overflow) {
        hasParam = true;
        param = negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
      }
      j = k;
    }
    if (j < n && d_[j] == ' ') ++j;

    if (star_ || rtfSkipDestinations().contains(word_)) {
      flush();
      if (word_ == "fonttbl" && !skipping()) fonttbl_level_ = skip_.size();
      skip_.back() = true;
      star_ = false;
      return j;
    }
    if (skipping()) {
      if (word_ == "bin" && hasParam && param > 0) return passBinary(j, param);
      // The font table is not text, but it names each font's charset.
      if (fonttbl_level_ > 0 && hasParam) {
        if (word_ == "f") {
          defining_ = static_cast<int>(param);
        } else if ((word_ == "fcharset" || word_ == "cpg") && defining_ >= 0) {
          const int cp = word_ == "cpg" ? static_cast<int>(param) : codepageOfCharset(static_cast<int>(param));
          if (word_ == "cpg" || cp != 0) setFontCodepage(defining_, cp);
        }
      }
      return j;
    }
    if (hasParam && (word_ == "f" || word_ == "ansicpg" || word_ == "deff")) {
      flush();
      if (word_ == "f") font_.back() = static_cast<int>(param);
      if (word_ == "deff") deff_ = static_cast<int>(param);
      if (word_ == "ansicpg") ansicpg_ = static_cast<int>(param);
      return j;
    }
    if (word_ == "mac" || word_ == "pc" || word_ == "pca") {
      if (ansicpg_ == 0) ansicpg_ = word_ == "mac" ? 10000 : word_ == "pc" ? 437 : 850;
      return j;
    }
    if (const std::string_view* symbol = symbolWord(word_)) {
      structural(*symbol);
      return j;
    }
    if (word_ == "u") {
      if (hasParam) {
        if (pendingFallback_ == 0) {
          flush();
          int64_t cp = param < 0 ? param + 65536 : param;
          std::string ch;
          appendUtf8(ch, (cp < 0 || cp > 0x10FFFF) ? char32_t{0xFFFD} : static_cast<char32_t>(cp));
          out_.Write(ch);
        }
        pendingFallback_ = fallbackCount_;
      }
    } else if (word_ == "uc") {
      if (hasParam && param >= 0 && param <= 4) fallbackCount_ = static_cast<int>(param);
    } else if (word_ == "par" || word_ == "line" || word_ == "sect" || word_ == "page" || word_ == "row") {
      structural("\n");
    } else if (word_ == "tab" || word_ == "cell") {
      structural("\t");
    } else if (word_ == "bin") {
      if (hasParam && param > 0) return passBinary(j, param);
    }
    return j;
  }

  void setFontCodepage(int font, int cp) {
    for (auto& [f, c] : font_cp_) {
      if (f == font) {
        c = cp;
        return;
      }
    }
    if (font_cp_.size() < 4096) font_cp_.emplace_back(font, cp);
  }

  std::string_view d_;
  std::vector<bool> skip_;  // the group stack; never empty
  std::vector<int> font_;   // the font of each group (-1: the default font)
  std::vector<std::pair<int, int>> font_cp_;  // font number, code page
  size_t fonttbl_level_ = 0;  // the group depth of the font table while it is open
  int defining_ = -1;         // the font the font table is describing
  int deff_ = -1;
  int ansicpg_ = 0;
  int fallbackCount_ = 1;
  int pendingFallback_ = 0;
  bool star_ = false;
  std::string pending_;
  std::string word_;
  TextLimiter out_;
};

}  // namespace

Result<std::string> extractRtfFromBytes(std::string_view data) {
  if (data.empty()) return Fail(ErrNoExtractableText);
  return rtfParser(data).run();
}

Result<std::string> extractRtfText(const std::string& path) {
  TRY(checkOfficeRawSize(path));
  auto file = TRY(FileReaderAt::Open(path));
  std::string data;
  Result<size_t> got = size_t{0};
  data.resize_and_overwrite(static_cast<size_t>(file.Size()), [&](char* p, size_t n) {
    got = file.ReadAt(std::span<char>(p, n), 0);
    return got ? *got : size_t{0};
  });
  if (!got) return Fail(got.error());
  if (data.empty()) return Fail(ErrNoExtractableText);
  return rtfParser(data).run();
}

}  // namespace pelora::documents
