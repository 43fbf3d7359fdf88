/*
 * Turns a model's answer in architecture mode into text for the user. The fenced arch_context
 * block is cut out and decoded, its fields are checked and rendered as Markdown, and the result
 * takes the block's place. RefCheck holds the citations in the prose against the list of sources
 * and renumbers them. DegradeReply is the way out without structured fields: it drops the block
 * and the citation numbers and adds a note. Both citation passes first hide code and links behind
 * placeholders, because text such as a[1] in code is not a citation.
 */
#include "assistant/archassist/arch_reply.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "assistant/archassist/arch_search.h"
#include "runtime/text.h"
#include "runtime/json.h"
#include "runtime/json_decode.h"

namespace pelora::assistant::archassist {

namespace {

using njson = nlohmann::json;

constexpr std::string_view kFence = "```";
constexpr std::string_view kOpening = "```arch_context";
constexpr std::string_view kGeneral = "（通用知识）";
constexpr std::string_view kDegradedNote =
    "> ℹ️ 本轮为纯提示词模式（结构化抽取暂不可用）：本地资料相关论断均按推断处理（待确认），请人工核实。";

// Like the other patterns here, this one is compiled on the first call and shared afterwards. It
// takes single numbers and ranges, such as [3], [1-3] and [2 ~ 5].
const RE2& numberCitePattern() {
  static const RE2 re("\\[\\d+(?:\\s*[-~]\\s*\\d+)?\\]");
  return re;
}
const RE2& generalMarkPattern() {
  static const RE2 re("\\[[Gg]\\d+\\]");
  return re;
}
// The heading has to fill its line, apart from spaces and up to four # marks, so a sentence that
// merely mentions 参考文献 does not match. Letter case does not count.
const RE2& sourceListPattern() {
  static const RE2 re("(?im)^#{0,4}\\s*(参考文献|参考来源|参考文档|references?)\\s*$");
  return re;
}
// The group that took part tells the form: 1 is a general mark such as [G2], 2 and 3 are the ends
// of a range such as [1-3], and 4 is a single number. RefCheck reads the groups by these
// positions.
const RE2& citePattern() {
  static const RE2 re("\\[\\s*(?:([Gg]\\s*\\d+)|(\\d+)\\s*[-~]\\s*(\\d+)|(\\d+))\\s*\\]");
  return re;
}
const RE2& linkPattern() {
  static const RE2 re("\\[[^\\]\\n]*\\]\\([^)\\n]*\\)");
  return re;
}

// The index stands between two NUL characters, which ordinary answer text does not hold, so the
// citation patterns pass over it and restore can find it again.
std::string placeholder(size_t i) { return std::string(1, '\0') + std::to_string(i) + std::string(1, '\0'); }

// `s` without trailing blanks, line breaks and tabs.
void trimTrailing(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
}

// Cuts `s` at the model's own source list; true when there was one.
bool cutSourceList(std::string& s) {
  re2::StringPiece m;
  if (!sourceListPattern().Match(s, 0, s.size(), RE2::UNANCHORED, &m, 1)) return false;
  // m points into s, so the offset is worked out before the string shrinks. Everything from the
  // heading to the end goes, including text after the list.
  s.resize(static_cast<size_t>(m.data() - s.data()));
  trimTrailing(s);
  return true;
}

std::optional<int64_t> readNumber(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must fill the whole text: "12 " is refused, and so is a value too large for
  // int64_t.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// An absent key and null both read as empty text. Another type throws, which keeps the callers
// short; DecodeArchFields catches it and returns it as an error.
std::string textOf(const njson& o, const char* key, std::string_view path) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return "";
  if (!it->is_string()) {
    throw std::runtime_error(json::MismatchError(path, key, "a string", *it).Text());
  }
  return it->get<std::string>();
}

}  // namespace

// ---------------------------------------------------------------- the block

Result<std::vector<ArchContextField>> DecodeArchFields(std::string_view json_text) {
  auto parsed = json::Parse(json_text);
  if (!parsed) return Failf("invalid character in arch_context JSON");
  const njson doc = std::move(*parsed);
  if (!doc.is_object()) return Fail(json::MismatchError("archContextEnvelope", "", "an object", doc));
  std::vector<ArchContextField> out;
  try {
    auto fit = doc.find("fields");
    // No "fields" entry is a valid, empty result, whereas a wrong type anywhere below fails the
    // whole list rather than skipping one field.
    if (fit == doc.end() || fit->is_null()) return out;
    if (!fit->is_array()) return Fail(json::MismatchError("archContextEnvelope", "fields", "a list", *fit));
    for (const auto& f : *fit) {
      if (!f.is_object()) return Fail(json::MismatchError("archContextEnvelope", "fields", "a list of objects", f));
      ArchContextField a;
      a.Field = textOf(f, "field", "fields");
      a.Value = textOf(f, "value", "fields");
      a.Origin = textOf(f, "origin", "fields");
      // An absent or null confidence leaves the record's default; the range is not checked here
      // but in ValidateFields.
      if (auto c = f.find("confidence"); c != f.end() && !c->is_null()) {
        if (!c->is_number()) return Fail(json::MismatchError("fields", "confidence", "a number", *c));
        a.Confidence = c->get<double>();
      }
      if (auto m = f.find("missing"); m != f.end() && !m->is_null()) {
        if (!m->is_boolean()) return Fail(json::MismatchError("fields", "missing", "true or false", *m));
        a.Missing = m->get<bool>();
      }
      if (auto ev = f.find("evidence"); ev != f.end() && !ev->is_null()) {
        if (!ev->is_array()) return Fail(json::MismatchError("fields", "evidence", "a list", *ev));
        for (const auto& e : *ev) {
          if (!e.is_object()) return Fail(json::MismatchError("fields", "evidence", "a list of objects", e));
          a.Evidence.push_back({textOf(e, "source_id", "evidence"), textOf(e, "line_hint", "evidence"),
                                textOf(e, "quote", "evidence")});
        }
      }
      out.push_back(std::move(a));
    }
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return out;
}

namespace {

// Offsets of one block in the searched text. When the block is never closed, after is npos and the
// two JSON offsets mean nothing, so callers must test after first.
struct BlockAt {
  size_t open = 0;
  size_t json_from = 0;
  size_t json_to = 0;
  size_t after = 0;  // just past the closing fence mark
};

std::optional<BlockAt> findBlock(std::string_view s, size_t from) {
  const size_t open = s.find(kOpening, from);
  if (open == std::string_view::npos) return std::nullopt;
  // Anything else on the opening line is skipped; the JSON starts after its line break.
  const size_t nl = s.find('\n', open + kOpening.size());
  if (nl == std::string_view::npos) return BlockAt{open, 0, 0, std::string_view::npos};
  const size_t close = s.find("\n```", nl + 1);
  if (close == std::string_view::npos) return BlockAt{open, 0, 0, std::string_view::npos};
  // close is the offset of the line break before the fence, so one more character and the three
  // backquotes are added: a close of 40 gives an after of 44.
  return BlockAt{open, nl, close, close + 1 + kFence.size()};
}

}  // namespace

ParsedArchContext ParseArchContextJSON(std::string_view answer) {
  ParsedArchContext out;
  auto at = findBlock(answer, 0);
  // A missing block and an unclosed one are treated alike: the answer comes back whole, without a
  // placeholder, together with the error.
  if (!at || at->after == std::string_view::npos) {
    out.marked = std::string(answer);
    out.error = Error::New("arch_context block not found");
    return out;
  }
  const std::string_view json_text = text::TrimSpace(answer.substr(at->json_from, at->json_to - at->json_from));
  // The block is replaced before its JSON is decoded, so even when decoding fails marked no longer
  // shows the raw block. Only the first block is handled.
  out.marked = std::string(answer.substr(0, at->open)) + std::string(kArchContextPlaceholder) +
               std::string(answer.substr(at->after));
  auto fields = DecodeArchFields(json_text);
  if (!fields) {
    out.error = fields.error();
    return out;
  }
  out.fields = std::move(*fields);
  return out;
}

std::vector<ArchContextField> ValidateFields(std::vector<ArchContextField> fields) {
  for (auto& f : fields) {
    // Clamping comes first so that the threshold sees a value between 0 and 1. An explicit field
    // at 1.4 becomes 1.0 and stays explicit; one at 0.7 turns into inferred at 0.6; one already
    // inferred at 0.95 is lowered to 0.6, and one at 0.3 stays there.
    f.Confidence = std::clamp(f.Confidence, 0.0, 1.0);
    const bool is_explicit = text::ToLower(text::TrimSpace(f.Origin)) == "explicit";
    if (!is_explicit || f.Confidence < 0.8) {
      f.Origin = "inferred";
      f.Confidence = std::min(f.Confidence, 0.6);
    }
  }
  return fields;
}

std::string RenderContextMarkdown(const std::vector<ArchContextField>& fields) {
  if (fields.empty()) return "";
  // The order of this table is the order of the output, whatever order the model chose. A field of
  // a kind that is neither here nor "pending_confirm" is left out.
  static const std::pair<std::string_view, std::string_view> kLabels[] = {{"history_decision", "已做决策"},
                                                                          {"existing_pain", "现存痛点"},
                                                                          {"constraint", "技术约束"},
                                                                          {"version_diff", "版本变化"}};
  std::vector<std::string> pending;
  std::vector<std::string> lines;
  int rendered = 0, inferred = 0;
  for (const auto& [kind, label] : kLabels) {
    for (const auto& f : fields) {
      if (f.Field != kind) continue;
      const std::string_view v = text::TrimSpace(f.Value);
      // A field marked missing that still has text becomes a question for the user; one with blank
      // text is dropped. Neither counts towards the share of inferred lines.
      if (f.Missing || v.empty()) {
        if (!v.empty()) pending.emplace_back(v);
        continue;
      }
      // This compares the exact word that ValidateFields writes, so the fields should pass through
      // it before they are rendered.
      const bool inf = f.Origin == "inferred";
      lines.push_back(inf ? fmt::format("- **{}**：{}（待确认）", label, f.Value) : fmt::format("- **{}**：{}", label, f.Value));
      ++rendered;
      if (inf) ++inferred;
    }
  }
  for (const auto& f : fields) {
    if (f.Field != "pending_confirm") continue;
    const std::string_view v = text::TrimSpace(f.Value);
    if (!v.empty()) pending.emplace_back(v);
  }
  std::string out = "\n#### 架构上下文（本地资料）\n\n";
  if (!pending.empty()) {
    out += "**待你确认**\n";
    for (const auto& p : pending) out += "- " + p + "\n";
    out += "\n";
  }
  for (const auto& l : lines) out += l + "\n";
  // The comparison is strict: 1 inferred line of 2 adds no note, 2 of 3 do. Doubling the count
  // avoids a division.
  if (rendered > 0 && inferred * 2 > rendered) out += "\nℹ️ 本地资料不足：推测性结论占比超过 50%，建议补充资料或人工确认。";
  return out;
}

std::string ApplyRendered(std::string_view marked, std::string_view section) {
  // An empty section still removes the placeholder, so the marker does not reach the user. Without
  // a placeholder the section goes to the end.
  const size_t at = marked.find(kArchContextPlaceholder);
  if (at != std::string_view::npos) {
    return std::string(marked.substr(0, at)) + std::string(section) +
           std::string(marked.substr(at + kArchContextPlaceholder.size()));
  }
  if (!section.empty()) return std::string(marked) + "\n" + std::string(section);
  return std::string(marked);
}

std::string stripArchContextBlocks(std::string_view answer) {
  std::string out;
  size_t from = 0;
  while (true) {
    auto at = findBlock(answer, from);
    if (!at) {
      out += answer.substr(from);
      return out;
    }
    out += answer.substr(from, at->open - from);
    // An unclosed block has no known end, so the rest of the answer is dropped with it.
    if (at->after == std::string_view::npos) return out;
    from = at->after;
  }
}

// ---------------------------------------------------------------- protected segments

std::pair<std::string, std::function<std::string(std::string)>> protectSegments(std::string_view answer) {
  // Shared with the restore function, which outlives this call. A segment's position in the list
  // is the number in its placeholder.
  auto segments = std::make_shared<std::vector<std::string>>();
  const std::vector<std::string> lines = text::Split(answer, "\n");
  std::vector<std::string> kept;
  for (size_t i = 0; i < lines.size();) {
    if (!text::HasPrefix(text::TrimSpace(lines[i]), kFence)) {
      kept.push_back(lines[i++]);
      continue;
    }
    // Fences go first, so backquotes and brackets inside them are not taken for inline code or
    // links. If no closing fence follows, j reaches lines.size() and the min below makes the block
    // run to the last line.
    size_t j = i + 1;
    while (j < lines.size() && !text::HasPrefix(text::TrimSpace(lines[j]), kFence)) ++j;
    const size_t end = std::min(j + 1, lines.size());
    std::vector<std::string> block(lines.begin() + static_cast<std::ptrdiff_t>(i),
                                   lines.begin() + static_cast<std::ptrdiff_t>(end));
    kept.push_back(placeholder(segments->size()));
    segments->push_back(text::Join(block, "\n"));
    i = end;
  }
  const std::string joined = text::Join(kept, "\n");
  // Inline code, from one backquote to the next.
  std::string s;
  s.reserve(joined.size());
  for (size_t pos = 0;;) {
    const size_t open = joined.find('`', pos);
    const size_t close = open == std::string::npos ? std::string::npos : joined.find('`', open + 1);
    // A backquote without a partner is ordinary text, and the rest is copied as it stands.
    if (close == std::string::npos) {
      s.append(joined, pos, std::string::npos);
      break;
    }
    s.append(joined, pos, open - pos);
    s += placeholder(segments->size());
    segments->push_back(joined.substr(open, close - open + 1));
    pos = close + 1;
  }
  // Markdown links.
  {
    std::string out;
    out.reserve(s.size());
    // in and m point into s, so s must stay unchanged until the loop has ended; the new text is
    // gathered in out.
    re2::StringPiece in(s), m;
    size_t pos = 0;
    while (pos <= s.size() && linkPattern().Match(in, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
      const size_t at = static_cast<size_t>(m.data() - s.data());
      out.append(s, pos, at - pos);
      out += placeholder(segments->size());
      segments->push_back(std::string(m.data(), m.size()));
      pos = at + m.size();
    }
    out.append(s, std::min(pos, s.size()), std::string::npos);
    s = std::move(out);
  }
  // One pass puts every segment back; a segment may hold the placeholders of earlier ones (inline
  // code inside a link text), which are expanded in turn. Each placeholder is used once.
  auto restore = [segments](std::string t) {
    // Marking a segment as used before it is expanded also ends the recursion if a segment should
    // name itself.
    std::vector<bool> used(segments->size(), false);
    std::string out;
    out.reserve(t.size());
    std::function<void(std::string_view)> expand = [&](std::string_view x) {
      size_t pos = 0;
      while (pos < x.size()) {
        const size_t nul = x.find('\0', pos);
        if (nul == std::string_view::npos) break;
        const size_t end = x.find('\0', nul + 1);
        out.append(x.substr(pos, nul - pos));
        size_t idx = 0;
        const auto digits = end == std::string_view::npos ? std::string_view() : x.substr(nul + 1, end - nul - 1);
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), idx);
        if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || idx >= used.size() ||
            used[idx]) {
          // What looks like a placeholder but is not one keeps its NUL, and the scan goes on one
          // character later, since the second NUL may open a real placeholder.
          out.push_back('\0');
          pos = nul + 1;
          continue;
        }
        used[idx] = true;
        expand((*segments)[idx]);
        pos = end + 1;
      }
      out.append(x.substr(std::min(pos, x.size())));
    };
    expand(t);
    return out;
  };
  return {std::move(s), restore};
}

// ---------------------------------------------------------------- degrading

std::string DegradeReply(std::string_view answer) {
  // Blocks are removed before the segments are protected; being fenced themselves, they would
  // otherwise be hidden and then restored.
  const std::string stripped = stripArchContextBlocks(answer);
  auto [s, restore] = protectSegments(stripped);
  // Numbers vanish without a replacement, while general marks become words. Code such as a[1]
  // between backquotes is untouched, as it is a placeholder at this point.
  RE2::GlobalReplace(&s, numberCitePattern(), "");
  RE2::GlobalReplace(&s, generalMarkPattern(), std::string(kGeneral));
  {
    // Runs of the mark in a row become one.
    std::string out;
    out.reserve(s.size());
    for (size_t pos = 0;;) {
      const size_t at = s.find(kGeneral, pos);
      if (at == std::string::npos) {
        out.append(s, pos, std::string::npos);
        break;
      }
      // "[G1][G2]" has become two marks by now and leaves one. Marks with a space between them are
      // both kept.
      out.append(s, pos, at - pos + kGeneral.size());
      pos = at + kGeneral.size();
      while (s.compare(pos, kGeneral.size(), kGeneral) == 0) pos += kGeneral.size();
    }
    s = std::move(out);
  }
  s = restore(std::move(s));
  cutSourceList(s);
  return std::string(text::TrimSpace(s)) + "\n\n" + std::string(kDegradedNote);
}

// ---------------------------------------------------------------- citations

RefCheckOutcome RefCheck(std::string_view answer, const std::vector<std::string>& source_ids) {
  RefCheckOutcome out;
  const int64_t n = static_cast<int64_t>(source_ids.size());
  auto [s, restore] = protectSegments(answer);
  // The model's own list is cut before counting; otherwise its entries would make uncited sources
  // look cited.
  if (cutSourceList(s)) out.notes.push_back("剥离模型自写参考来源列表段");

  std::map<int64_t, int64_t> renumber;  // old → new
  std::vector<int64_t> order;           // old numbers by new number
  std::string built;
  size_t pos = 0;
  std::string prev_match;
  size_t prev_end = std::string::npos;
  // g[0] is the whole match and g[1] to g[4] are the groups. They point into s, which must not
  // change during the loop.
  re2::StringPiece in(s), g[5];
  while (pos <= s.size() && citePattern().Match(in, pos, s.size(), RE2::UNANCHORED, g, 5)) {
    const size_t at = static_cast<size_t>(g[0].data() - s.data());
    const std::string match(g[0].data(), g[0].size());
    const std::string_view between = std::string_view(s).substr(pos, at - pos);
    built += between;
    pos = at + match.size();
    // Only the same text with nothing but blanks between counts as a repeat: "[2] [2]" loses the
    // second, while "[2][3][2]" stays whole. The blanks were already copied, so they remain.
    const bool adjacent = prev_end != std::string::npos && prev_end == at - between.size() &&
                          text::TrimSpace(between).empty() && match == prev_match;
    prev_match = match;
    prev_end = pos;
    if (adjacent) {
      out.notes.push_back("相邻重复引用去重：" + match);
      continue;
    }
    // A group that took no part in the match has a null data pointer.
    if (g[1].data()) {
      built += kGeneral;
      out.notes.push_back("通用知识标记归一：" + match + " → " + std::string(kGeneral));
      continue;
    }
    std::vector<int64_t> olds;
    if (g[2].data()) {
      auto a = readNumber(std::string_view(g[2].data(), g[2].size()));
      auto b = readNumber(std::string_view(g[3].data(), g[3].size()));
      if (a && b) {
        // The ends may come in either order and are cut to 1..n, which also bounds the loop for
        // absurd numbers. With n = 4, "[2-900]" gives 2, 3 and 4, and "[7-9]" gives nothing and is
        // removed below.
        const int64_t lo = std::max<int64_t>(std::min(*a, *b), 1);
        const int64_t hi = std::min(std::max(*a, *b), n);
        for (int64_t k = lo; k <= hi; ++k) olds.push_back(k);
      }
    } else {
      auto k = readNumber(std::string_view(g[4].data(), g[4].size()));
      if (k && *k >= 1 && *k <= n) olds.push_back(*k);
    }
    if (olds.empty()) {
      out.notes.push_back("剔除非法编号：" + match);
      continue;
    }
    std::vector<int64_t> news;
    // New numbers follow first use. With 5 sources, "[4]" becomes [1]; a later "[2-4]" maps 2 to
    // 2, 3 to 3 and 4 to 1, and after sorting reads [1][2][3].
    for (int64_t o : olds) {
      auto it = renumber.find(o);
      if (it == renumber.end()) {
        order.push_back(o);
        it = renumber.emplace(o, static_cast<int64_t>(order.size())).first;
      }
      news.push_back(it->second);
    }
    std::sort(news.begin(), news.end());
    news.erase(std::unique(news.begin(), news.end()), news.end());
    for (int64_t k : news) built += fmt::format("[{}]", k);
  }
  built += std::string_view(s).substr(std::min(pos, s.size()));
  out.answer = restore(std::move(built));

  std::vector<std::string> pairs;
  for (const auto& [o, nw] : renumber) {
    if (o != nw) pairs.push_back(fmt::format("[{}]→[{}]", o, nw));
  }
  if (!pairs.empty()) {
    // This sorts text, not numbers, so a pair starting with [10] comes before one starting with
    // [2].
    std::sort(pairs.begin(), pairs.end());
    out.notes.push_back("引用重排：" + text::Join(pairs, " "));
  }
  for (int64_t k = 1; k <= n; ++k) {
    if (!renumber.contains(k)) {
      out.notes.push_back(fmt::format("来源 [{}] {} 未被正文引用，从列表剔除", k, source_ids[static_cast<size_t>(k - 1)]));
    }
  }
  // The order of first use puts the source of citation [k] at cited_ids[k - 1], matching the
  // renumbered answer.
  for (int64_t o : order) out.cited_ids.push_back(source_ids[static_cast<size_t>(o - 1)]);
  return out;
}

// ---------------------------------------------------------------- the turn's tools

std::optional<Enrichment> ArchAssistTools::BuildEnrichment(std::string_view question) {
  if (roots_set_) return archassist::BuildEnrichment(question, DocRoots{docs_, repo_});
  return archassist::BuildEnrichment(question);
}

Result<ArchReplyTools::Parsed> ArchAssistTools::ParseArchContextJSON(std::string_view answer) {
  ParsedArchContext p = archassist::ParseArchContextJSON(answer);
  // On failure only the error is returned and the marked text is lost, so the caller has to go on
  // from its own copy of the answer.
  if (p.error) return Fail(*p.error);
  // The fields travel as JSON to RenderInto: the turn does not look inside them.
  njson fields = njson::array();
  for (const auto& f : p.fields) {
    njson ev = njson::array();
    for (const auto& e : f.Evidence) ev.push_back({{"source_id", e.SourceID}, {"line_hint", e.LineHint}, {"quote", e.Quote}});
    // RenderInto reads these keys back through DecodeArchFields, so a name changed here must be
    // changed there too.
    fields.push_back({{"field", f.Field},
                      {"value", f.Value},
                      {"origin", f.Origin},
                      {"confidence", f.Confidence},
                      {"evidence", ev},
                      {"missing", f.Missing}});
  }
  return Parsed{json::Dump(njson{{"fields", fields}}), std::move(p.marked)};
}

// The namespace is needed in front of the call: a bare DegradeReply would find this method and
// call itself without end. The same holds for the other methods named like their free functions.
std::string ArchAssistTools::DegradeReply(std::string_view answer) { return archassist::DegradeReply(answer); }

std::string ArchAssistTools::RenderInto(const Parsed& parsed) {
  auto fields = DecodeArchFields(parsed.fields);
  // The confidence rules are applied here, not while parsing. If the fields cannot be decoded the
  // section is empty, and the placeholder is simply taken out.
  const std::string section = fields ? RenderContextMarkdown(ValidateFields(std::move(*fields))) : std::string();
  return ApplyRendered(parsed.marked, section);
}

ArchReplyTools::RefCheckResult ArchAssistTools::RefCheck(std::string_view answer,
                                                         const std::vector<std::string>& source_ids) {
  RefCheckOutcome r = archassist::RefCheck(answer, source_ids);
  return {std::move(r.answer), std::move(r.cited_ids), std::move(r.notes)};
}

std::vector<foundation::Reference> ArchAssistTools::BuildArchReferences(const std::vector<DocExcerpt>& excerpts,
                                                                        const std::vector<std::string>& cited_ids) {
  return archassist::BuildArchReferences(excerpts, cited_ids);
}

}  // namespace pelora::assistant::archassist
