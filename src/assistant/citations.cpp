/*
 * Keeps the numbered list of sources for one turn and matches the labels of an answer against it.
 * The list travels in the context: submitted references get a label number back, and the final
 * references are read from the same place. Labels count from 1 and Reference::Index from 0, so
 * label N means Index N-1 in the matching code. Once an answer exists, its unknown labels are
 * removed, the cited references chosen, and these renumbered with a table from old to new
 * positions. The list is guarded by a mutex; the label functions work only on their arguments.
 */
#include "assistant/citations.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <re2/re2.h>

#include "runtime/text.h"

namespace pelora::assistant {

namespace {

constexpr char kCitationsKey[] = "assistant.turn_citations";

// Case and outer blanks don't count, so "A.pdf " and "a.pdf" are one source.
std::string refKey(const foundation::Reference& r) { return text::ToLower(text::TrimSpace(r.SourceFile)); }

}  // namespace

// Returns one label number for each reference, in the order given: a, b and A submitted to an
// empty list give 1, 2, 1. References without a file name are not compared and each gets a new
// number.
std::vector<int> TurnCitations::Append(const std::vector<foundation::Reference>& refs, double confidence) {
  pelora::MutexLock lk(mu_);
  std::vector<int> out;
  out.reserve(refs.size());
  int64_t added = 0;
  for (const auto& r : refs) {
    const std::string key = refKey(r);
    if (!key.empty()) {
      if (auto it = seen_.find(key); it != seen_.end()) {
        out.push_back(static_cast<int>(it->second) + 1);
        continue;
      }
    }
    foundation::Reference copy = r;
    // The position before the insertion becomes the Index, whatever the caller had set, and the
    // size after it becomes the label: the first reference has Index 0 and label 1.
    copy.Index = static_cast<int64_t>(refs_.size());
    if (!key.empty()) seen_[key] = refs_.size();
    refs_.push_back(std::move(copy));
    out.push_back(static_cast<int>(refs_.size()));
    ++added;
  }
  // The average is weighted by the number of new references: two at 0.9 and one at 0.6 give 2.4 /
  // 3 = 0.8. A submission with confidence 0 enters neither sum nor count, so it does not pull the
  // average down.
  if (added > 0 && confidence > 0) {
    conf_sum_ += confidence * static_cast<double>(added);
    conf_count_ += added;
  }
  return out;
}

// Unlike Append, this takes the references as they are, Index included, and merges no duplicates.
// The sum is scaled by their number so that Snapshot divides back to the given confidence.
void TurnCitations::Replace(const std::vector<foundation::Reference>& refs, double confidence) {
  pelora::MutexLock lk(mu_);
  refs_ = refs;
  conf_sum_ = confidence * static_cast<double>(refs.size());
  conf_count_ = static_cast<int64_t>(refs.size());
}

std::pair<std::vector<foundation::Reference>, double> TurnCitations::Snapshot() const {
  pelora::MutexLock lk(mu_);
  if (refs_.empty()) return {{}, 0};
  // The count can be 0 although there are references, when they were all submitted without a
  // confidence.
  double conf = conf_count_ > 0 ? conf_sum_ / static_cast<double>(conf_count_) : 0;
  return {refs_, std::clamp(conf, 0.0, 1.0)};
}

Context WithTurnCitations(const Context& ctx, std::shared_ptr<TurnCitations> citations) {
  return WithValue(ctx, kCitationsKey, std::move(citations));
}

// The pointer is borrowed and null without a list in the context. Code that must keep the list
// beyond the context's life needs sharedTurnCitations, which hands out a share in it.
TurnCitations* turnCitationsFrom(const Context& ctx) {
  const auto* p = ctx.ValueAs<std::shared_ptr<TurnCitations>>(kCitationsKey);
  return p ? p->get() : nullptr;
}

std::vector<int> submitTurnRefs(const Context& ctx, const std::vector<foundation::Reference>& refs, double confidence) {
  if (TurnCitations* c = turnCitationsFrom(ctx)) return c->Append(refs, confidence);
  // Without a turn list the numbers start from 1 at each call, and a repeated file gets a number
  // of its own.
  std::vector<int> out;
  for (size_t i = 0; i < refs.size(); ++i) out.push_back(static_cast<int>(i) + 1);
  return out;
}

std::shared_ptr<TurnCitations> sharedTurnCitations(const Context& ctx) {
  const auto* p = ctx.ValueAs<std::shared_ptr<TurnCitations>>(kCitationsKey);
  return p ? *p : nullptr;
}

// Entry n-1 of `numbers` is the new number for label n. With {3, 0}, "[来源1][来源2][来源7]" becomes
// "[来源3][来源2][来源7]": a zero entry or a number past the end leaves the label as written.
std::string remapSourceLabels(std::string_view input, const std::vector<int>& numbers) {
  if (input.empty() || numbers.empty()) return std::string(input);
  static const RE2 label(R"(\[来源\s*(\d+)\])");
  std::string out;
  re2::StringPiece match[2];
  size_t pos = 0;
  while (pos <= input.size() &&
         label.Match(re2::StringPiece(input.data(), input.size()), pos, input.size(), RE2::UNANCHORED, match, 2)) {
    // The match points into `input`, so subtracting the start addresses gives its byte offset.
    const size_t start = static_cast<size_t>(match[0].data() - input.data());
    const size_t end = start + match[0].size();
    out.append(input.substr(pos, start - pos));
    int n = 0;
    auto [p, ec] = std::from_chars(match[1].data(), match[1].data() + match[1].size(), n);
    // A number too large for int fails to parse, and its label is then copied unchanged too.
    if (ec == std::errc() && n >= 1 && static_cast<size_t>(n) <= numbers.size() && numbers[n - 1] > 0) {
      out += "[来源" + std::to_string(numbers[n - 1]) + "]";
    } else {
      out.append(input.substr(start, end - start));
    }
    pos = end;
  }
  out.append(input.substr(std::min(pos, input.size())));
  return out;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

constexpr std::string_view kSourceWord = "来源";

// A label found in an answer: where it lies and its number (nullopt when it cannot be read).
struct Label {
  size_t begin = 0;
  size_t end = 0;
  std::optional<int64_t> number;
};

std::optional<int64_t> readNumber(std::string_view digits) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Digits that overflow 64 bits give nullopt; such a label is still found but matches no
  // reference.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// Every "[来源<blanks><digits>]" in order.
std::vector<Label> fullLabels(std::string_view s) {
  std::vector<Label> out;
  size_t pos = 0;
  while ((pos = s.find("[来源", pos)) != std::string_view::npos) {
    // Skips the bracket and the word, 1 + 6 = 7 bytes.
    size_t i = pos + 1 + kSourceWord.size();
    while (i < s.size() && isSpace(s[i])) ++i;
    const size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i > digits && i < s.size() && s[i] == ']') {
      out.push_back({pos, i + 1, readNumber(s.substr(digits, i - digits))});
      pos = i + 1;
    } else {
      // Moves on by a single byte, so a label starting inside a broken one is still found:
      // "[来源[来源2]" yields the second.
      pos += 1;
    }
  }
  return out;
}

// Every "[<one or two digits>]" in order.
std::vector<Label> bareLabels(std::string_view s) {
  std::vector<Label> out;
  size_t pos = 0;
  while ((pos = s.find('[', pos)) != std::string_view::npos) {
    size_t i = pos + 1;
    while (i < s.size() && i - pos - 1 < 3 && s[i] >= '0' && s[i] <= '9') ++i;
    // The scan stops after three digits, enough to see that "[2024]" is too long to be a citation.
    const size_t n = i - pos - 1;
    if (n >= 1 && n <= 2 && i < s.size() && s[i] == ']') {
      out.push_back({pos, i + 1, readNumber(s.substr(pos + 1, n))});
      pos = i + 1;
    } else {
      pos += 1;
    }
  }
  return out;
}

// The text with each label replaced by what `rewrite` makes of it.
template <class Fn>
std::string rewriteLabels(std::string_view s, const std::vector<Label>& labels, Fn rewrite) {
  // Needs the labels in ascending order without overlap, as both finders deliver them; otherwise
  // the length of the text between two labels would wrap around.
  std::string out;
  size_t kept = 0;
  for (const Label& l : labels) {
    out.append(s.substr(kept, l.begin - kept));
    out += rewrite(l);
    kept = l.end;
  }
  out.append(s.substr(kept));
  return out;
}

}  // namespace

void replaceTurnRefs(const Context& ctx, const std::vector<foundation::Reference>& refs) {
  if (TurnCitations* c = turnCitationsFrom(ctx)) c->Replace(refs, 0);
}

std::pair<std::vector<foundation::Reference>, double> finalTurnRefs(const Context& ctx) {
  if (TurnCitations* c = turnCitationsFrom(ctx)) return c->Snapshot();
  return {{}, 0};
}

std::string sanitizeAnswerCitations(std::string_view answer, const std::vector<foundation::Reference>& refs) {
  if (answer.empty()) return std::string(answer);
  std::set<int64_t> valid;
  for (const auto& r : refs) valid.insert(r.Index + 1);
  // One full label anywhere makes this the answer's style, and bare numbers such as "[3]" are then
  // ordinary text. With two references, "[来源 2]和[来源5]" becomes "[来源2]和": blanks are dropped and
  // the unknown label disappears.
  const auto full = fullLabels(answer);
  if (!full.empty()) {
    return rewriteLabels(answer, full, [&](const Label& l) {
      return l.number && valid.contains(*l.number) ? "[来源" + std::to_string(*l.number) + "]" : std::string();
    });
  }
  // Valid bare labels keep their exact spelling here; unknown ones are removed.
  return rewriteLabels(answer, bareLabels(answer), [&](const Label& l) {
    return l.number && valid.contains(*l.number) ? std::string(answer.substr(l.begin, l.end - l.begin)) : std::string();
  });
}

// Follows the same preference as the clean-up: bare numbers count only when there is no full
// label. Numbers come in text order, repeats included.
std::vector<int64_t> citedNumbers(std::string_view answer) {
  auto labels = fullLabels(answer);
  if (labels.empty()) labels = bareLabels(answer);
  std::vector<int64_t> out;
  for (const Label& l : labels) {
    if (l.number) out.push_back(*l.number);
  }
  return out;
}

// The result follows the order of `refs`, not the order of citation.
std::vector<foundation::Reference> filterCitedReferences(std::string_view answer,
                                                         const std::vector<foundation::Reference>& refs) {
  if (refs.empty()) return {};
  const auto numbers = citedNumbers(answer);
  if (numbers.empty()) return {};
  const std::set<int64_t> cited(numbers.begin(), numbers.end());
  std::vector<foundation::Reference> out;
  for (const auto& r : refs) {
    if (cited.contains(r.Index + 1)) out.push_back(r);
  }
  return out;
}

std::vector<foundation::Reference> selectReferences(std::string_view answer,
                                                    const std::vector<foundation::Reference>& refs) {
  if (refs.empty()) return {};
  auto cited = filterCitedReferences(answer, refs);
  // An answer that cites nothing known keeps the whole list rather than losing its sources.
  return cited.empty() ? refs : cited;
}

bool declinesLocalRefs(std::string_view answer) {
  // A blank answer does not count as declining, so its references are kept.
  if (text::TrimSpace(answer).empty()) return false;
  static constexpr std::string_view kPhrases[] = {"未找到本地",   "没有找到本地",     "本地未找到",   "本地资料中未",
                                                  "资料中未提及", "未在本地",         "未使用本地",   "本地知识库中未",
                                                  "没有相关的本地", "本地没有找到"};
  for (std::string_view p : kPhrases) {
    if (answer.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// Keeps the cited references and numbers them from 0 without gaps. With Index 0, 1, 2 and an
// answer citing 3 and 1, the old 0 and 2 become 0 and 1, and the remap is {0, -1, 1}, where -1
// marks a dropped one.
RenumberedRefs RenumberCitedReferences(std::string_view answer, const std::vector<foundation::Reference>& refs) {
  RenumberedRefs out;
  if (refs.empty()) return out;
  const auto numbers = citedNumbers(answer);
  if (numbers.empty()) {
    // The references keep their numbers here, and the empty remap tells that nothing moved.
    out.refs = refs;
    return out;
  }
  const std::set<int64_t> cited(numbers.begin(), numbers.end());
  int64_t size = 0;
  // Sized by the highest Index, not the number of references, since an earlier selection may leave
  // gaps: a lone reference with Index 4 needs five entries.
  for (const auto& r : refs) size = std::max(size, r.Index + 1);
  std::vector<int> remap(static_cast<size_t>(std::max<int64_t>(size, 0)), -1);
  int k = 0;
  for (const auto& r : refs) {
    if (r.Index < 0 || r.Index >= size || !cited.contains(r.Index + 1)) continue;
    foundation::Reference copy = r;
    copy.Index = k;
    remap[static_cast<size_t>(r.Index)] = k;
    out.refs.push_back(std::move(copy));
    ++k;
  }
  out.remap = std::move(remap);
  return out;
}

RenumberedRefs finalReferenceSelection(std::string_view answer, const std::vector<foundation::Reference>& refs) {
  std::vector<foundation::Reference> selected = selectReferences(answer, refs);
  // Clears the list even when the answer cites something, so an answer saying that no local
  // material was found shows no sources.
  if (declinesLocalRefs(answer)) selected.clear();
  return RenumberCitedReferences(answer, selected);
}

}  // namespace pelora::assistant
