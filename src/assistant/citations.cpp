#include "assistant/citations.h"

#include <algorithm>
#include <charconv>

#include <re2/re2.h>

#include "foundation/runtime/text.h"

namespace pelora::assistant {

namespace {

constexpr char kCitationsKey[] = "assistant.turn_citations";

std::string refKey(const foundation::Reference& r) { return text::ToLower(text::TrimSpace(r.SourceFile)); }

}  // namespace

std::vector<int> TurnCitations::Append(const std::vector<foundation::Reference>& refs, double confidence) {
  std::lock_guard lk(mu_);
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
    copy.Index = static_cast<int64_t>(refs_.size());
    if (!key.empty()) seen_[key] = refs_.size();
    refs_.push_back(std::move(copy));
    out.push_back(static_cast<int>(refs_.size()));
    ++added;
  }
  if (added > 0 && confidence > 0) {
    conf_sum_ += confidence * static_cast<double>(added);
    conf_count_ += added;
  }
  return out;
}

void TurnCitations::Replace(const std::vector<foundation::Reference>& refs, double confidence) {
  std::lock_guard lk(mu_);
  refs_ = refs;
  conf_sum_ = confidence * static_cast<double>(refs.size());
  conf_count_ = static_cast<int64_t>(refs.size());
}

std::pair<std::vector<foundation::Reference>, double> TurnCitations::Snapshot() const {
  std::lock_guard lk(mu_);
  if (refs_.empty()) return {{}, 0};
  double conf = conf_count_ > 0 ? conf_sum_ / static_cast<double>(conf_count_) : 0;
  return {refs_, std::clamp(conf, 0.0, 1.0)};
}

Context WithTurnCitations(const Context& ctx, std::shared_ptr<TurnCitations> citations) {
  return WithValue(ctx, kCitationsKey, std::move(citations));
}

TurnCitations* turnCitationsFrom(const Context& ctx) {
  const auto* p = ctx.ValueAs<std::shared_ptr<TurnCitations>>(kCitationsKey);
  return p ? p->get() : nullptr;
}

std::shared_ptr<TurnCitations> sharedTurnCitations(const Context& ctx) {
  const auto* p = ctx.ValueAs<std::shared_ptr<TurnCitations>>(kCitationsKey);
  return p ? *p : nullptr;
}

std::string remapSourceLabels(std::string_view input, const std::vector<int>& numbers) {
  if (input.empty() || numbers.empty()) return std::string(input);
  static const RE2 label(R"(\[来源\s*(\d+)\])");
  std::string out;
  re2::StringPiece match[2];
  size_t pos = 0;
  while (pos <= input.size() &&
         label.Match(re2::StringPiece(input.data(), input.size()), pos, input.size(), RE2::UNANCHORED, match, 2)) {
    const size_t start = static_cast<size_t>(match[0].data() - input.data());
    const size_t end = start + match[0].size();
    out.append(input.substr(pos, start - pos));
    int n = 0;
    auto [p, ec] = std::from_chars(match[1].data(), match[1].data() + match[1].size(), n);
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

}  // namespace pelora::assistant
