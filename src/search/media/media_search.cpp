/*
 * Runs a media search by merging a keyword search with a vector image search reached through a
 * plugin hook. SearchMedia normalises the request and picks a media kind; a blank query then lists
 * the newest media, while other text must pass the isMediaQuery gate. The two channels run one
 * after the other, their hits are fused by rank, and cards are built from the fused list before
 * the requested page is cut out and given thumbnails. A failed channel does not stop the search:
 * the result is marked Degraded and Info says why. Hits from different sources are matched by
 * lower-cased path.
 */
#include "search/media/media_search.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "foundation/log/logger.h"
#include "runtime/context.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/race.h"
#include "runtime/scope_exit.h"
#include "runtime/text.h"
#include "foundation/utils/media_kinds.h"
#include "search/execution/search/keyword_searcher.h"
#include "search/media/media_query.h"
#include "search/ports/plugin_host.h"
#include "storage/repository/search_repo.h"

namespace pelora::search {

using foundation::FileInfo;
using foundation::MediaCard;
using nlohmann::json;

namespace {

constexpr const char* kImageHook = "vector.search_image_by_text";
constexpr const char* kMetaHook = "starcase.get_media_meta";
// The tie-break in fuseMediaHits uses 201, one past this limit, for a hit without a keyword rank,
// so the two have to change together.
constexpr int64_t kKeywordLimit = 200;
// Added to a 1-based rank before inverting: rank 1 gives 1/61 and rank 2 gives 1/62. Neighbouring
// ranks differ little, so being found by both channels outweighs a few places in one.
constexpr double kRRF = 60;
// A search page holds at most 100 cards, so enriching it takes at most two hook calls.
constexpr size_t kMetaBatch = 50;

struct VectorHit {
  std::string path;
  // Orders the vector hits among themselves; fusion uses the resulting position, not this value.
  double score = 0;
};

// One path in the merged list. The ranks are 1-based positions within each channel, and 0 means
// that channel did not return the path.
struct Fused {
  std::string path;
  double score = 0;
  int64_t kw_rank = 0;
  int64_t sem_rank = 0;
};

std::string extOfPath(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a directory: "/a.b/c" has no extension, while
  // "/a/B.JPG" gives ".jpg".
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return "";
  return text::ToLower(path.substr(dot));
}

std::string baseOf(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

// Gates the vector channel more tightly than isMediaQuery gates the search. "日落" counts as visual
// because it has at most 3 characters; "海边的日落" is longer, holds no media word, and is left to the
// keyword channel.
bool isVisualQuery(std::string_view q) {
  if (q.empty()) return false;
  if (text::RuneCount(q) <= 3) return true;
  const std::string lower = text::ToLower(q);
  for (auto w : mediaWords()) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

std::string inferKind(std::string_view query) {
  const std::string lower = text::ToLower(text::TrimSpace(query));
  // The order settles queries that name several kinds: "视频封面" holds both a video and an image word
  // and is routed to image.
  const std::pair<const char*, const std::vector<std::string_view>*> lists[] = {
      {"image", &mediaImageWords()}, {"video", &mediaVideoWords()}, {"audio", &mediaAudioWords()}};
  for (const auto& [kind, words] : lists) {
    for (auto w : *words) {
      if (lower.find(w) != std::string::npos) return kind;
    }
  }
  return "";
}

std::vector<FileInfo> filterByExt(std::vector<FileInfo> files, const std::vector<std::string>& exts) {
  std::unordered_set<std::string> set(exts.begin(), exts.end());
  // Just the file's extension is lower-cased here, so exts must already be in lower case.
  std::erase_if(files, [&](const FileInfo& f) { return !set.contains(text::ToLower(f.Extension)); });
  return files;
}

// Asks the keyword searcher first and turns to the repository when there is none or it fails. An
// empty but successful answer is final. A searcher error is merely logged; the error returned to
// the caller is the repository's.
Result<std::vector<FileInfo>> keywordChannel(const MediaSearchDeps& d, foundation::Logger& log, const std::string& query,
                                             const std::vector<std::string>& exts) {
  Clock& clock = d.clock ? *d.clock : RealClock();
  // One timeout covers both attempts, so the repository gets the time the searcher left over.
  auto [ctx, cancel] = WithTimeout(Context::Background(), d.keyword_budget, clock);
  foundation::SearchFilters filters;
  filters.FileTypes = exts;
  if (d.keyword) {
    foundation::SearchRequest req;
    req.Query = query;
    req.Filters = filters;
    req.SortBy = "relevance";
    req.Limit = kKeywordLimit;
    auto r = d.keyword->SearchWithFallback(ctx, req);
    if (r) {
      cancel();
      // The extensions were already part of the request; filtering the answer again guarantees
      // that no other file type reaches the fusion.
      return filterByExt(std::move(r->Files), exts);
    }
    log.Debugf("[MediaSearch] keyword channel fallback: {}", r.error().Text());
  }
  auto page = d.repo->Search(ctx, query, filters, "relevance", "desc", kKeywordLimit, 0);
  cancel();
  if (!page) return Fail(page.error());
  return filterByExt(std::move(page->files), exts);
}

// Hits, or the failure text.
std::pair<std::vector<VectorHit>, std::string> imageChannel(const MediaSearchDeps& d, const std::string& query,
                                                            int64_t top_k) {
  auto manager = d.manager ? d.manager() : nullptr;
  if (!manager) return {{}, "vector plugin unavailable: plugin manager not initialized"};
  if (!manager->HasHooks(kImageHook)) return {{}, "vector plugin unavailable: image search hook not registered"};
  const std::string body =
      pelora::json::DumpNoEscape(json{{"query", query}, {"top_k", top_k}, {"min_score", 0.3}});
  // The lambda captures by value, so it does not depend on this function's locals if it is still
  // running when the deadline passes. The hook gets the background context, so the deadline ends
  // the wait without cancelling the hook through its context.
  auto reply = RaceWithDeadline<std::string>(
      Context::Background(), d.image_budget,
      [manager, body](const Context&) { return manager->TriggerHookContext(Context::Background(), kImageHook, body); },
      d.clock ? *d.clock : RealClock(), d.executor ? *d.executor : SharedExecutor());
  if (!reply) return {{}, "vector search timeout"};
  if (reply->empty()) return {{}, "vector search failed: empty response"};
  auto parsed = pelora::json::Parse(*reply);
  if (!parsed) return {{}, "vector response parse failed: " + parsed.error().Text()};
  if (!parsed->is_object()) return {{}, "vector response parse failed: reply is not an object"};
  const json j = std::move(*parsed);
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (const std::string e = str("error"); !e.empty()) return {{}, "vector search error: " + e};
  std::vector<VectorHit> hits;
  std::unordered_set<std::string> seen;
  if (auto it = j.find("hits"); it != j.end() && it->is_array()) {
    for (const auto& h : *it) {
      if (!h.is_object()) continue;
      auto fid = h.find("file_id");
      if (fid == h.end() || !fid->is_string()) continue;
      const std::string path(text::TrimSpace(fid->get<std::string>()));
      // The file_id is used as a path, and hits whose extension is not an image type are dropped.
      if (path.empty() || foundation::MediaKindOf(extOfPath(path)) != "image") continue;
      // Of paths that differ only in case, the first in the reply is kept. Fusion relies on this,
      // because it adds a share for each entry it meets.
      if (!seen.insert(text::ToLower(path)).second) continue;
      auto s = h.find("score");
      // A hit without a numeric score stays in the list with 0, behind those with a positive
      // score.
      hits.push_back({path, s != h.end() && s->is_number() ? s->get<double>() : 0.0});
    }
  }
  // An empty reply with an info text counts as a failure, except for "image index empty": that
  // returns no failure text, so the search is not marked Degraded for it.
  if (hits.empty()) {
    const std::string info = str("info");
    if (!info.empty() && info != "image index empty") return {{}, info};
  }
  // Must happen before fusion, which reads positions as ranks. The path breaks ties, so equal
  // scores do not depend on the reply's order.
  std::stable_sort(hits.begin(), hits.end(), [](const VectorHit& a, const VectorHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.path < b.path;
  });
  return {hits, ""};
}

// Reciprocal rank fusion: each channel adds 1 / (60 + rank) to a path. A file ranked 1 by keyword
// and 3 by vector scores 1/61 + 1/63, about 0.0323, ahead of a file that is first in a single
// channel with about 0.0164.
std::vector<Fused> fuseMediaHits(const std::vector<FileInfo>& kw, const std::vector<VectorHit>& sem) {
  std::vector<Fused> out;
  std::unordered_map<std::string, size_t> at;
  for (size_t i = 0; i < kw.size(); ++i) {
    const std::string key = text::ToLower(kw[i].Path);
    // A repeated path keeps its first, better rank; the skipped entry still uses up a position.
    if (at.contains(key)) continue;
    at.emplace(key, out.size());
    out.push_back({kw[i].Path, 1.0 / (static_cast<double>(i + 1) + kRRF), static_cast<int64_t>(i + 1), 0});
  }
  for (size_t i = 0; i < sem.size(); ++i) {
    const std::string key = text::ToLower(sem[i].path);
    const double add = 1.0 / (static_cast<double>(i + 1) + kRRF);
    // Already listed by the keyword channel: the entry keeps its place in out and its path
    // spelling, and gains the second share.
    if (auto it = at.find(key); it != at.end()) {
      out[it->second].score += add;
      out[it->second].sem_rank = static_cast<int64_t>(i + 1);
      continue;
    }
    at.emplace(key, out.size());
    out.push_back({sem[i].path, add, 0, static_cast<int64_t>(i + 1)});
  }
  std::stable_sort(out.begin(), out.end(), [](const Fused& a, const Fused& b) {
    if (a.score != b.score) return a.score > b.score;
    // A path found just by keyword at rank 5 and one found just by vector at rank 5 both score
    // 1/65. The missing keyword rank counts as 201, so the keyword hit goes first.
    const int64_t ka = a.kw_rank ? a.kw_rank : 201, kb = b.kw_rank ? b.kw_rank : 201;
    if (ka != kb) return ka < kb;
    return a.path < b.path;
  });
  return out;
}

// Builds a card from the path alone when facts is null, and falls back to the path for each name,
// path or extension the facts leave empty. ID stays the path passed in, even where the facts spell
// it differently.
MediaCard cardOf(const std::string& path, const FileInfo* facts) {
  MediaCard c;
  c.ID = path;
  c.Path = facts && !facts->Path.empty() ? facts->Path : path;
  c.Name = facts && !facts->Name.empty() ? facts->Name : baseOf(path);
  std::string ext = facts && !facts->Extension.empty() ? text::ToLower(facts->Extension) : extOfPath(path);
  // Facts may carry "jpg" without the dot; the card and the kind lookup both get ".jpg".
  if (!ext.empty() && ext[0] != '.') ext = "." + ext;
  c.Ext = ext;
  c.MediaType = foundation::MediaKindOf(ext);
  if (facts) {
    c.Size = facts->Size;
    c.ModifiedTime = facts->ModifiedTime;
  }
  return c;
}

// Uses the error_code overloads so that an unreadable or vanished file gives no facts instead of
// an exception. The file can disappear between the calls, hence the check after each one.
std::optional<FileInfo> diskFacts(const std::string& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st)) return std::nullopt;
  FileInfo f;
  f.Path = path;
  f.Name = std::filesystem::path(path).filename().string();
  f.Size = static_cast<int64_t>(std::filesystem::file_size(path, ec));
  if (ec) return std::nullopt;
  const auto mtime = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  // The file clock may have a different epoch, so the time is converted to the system clock before
  // it is counted in milliseconds.
  const auto sys = std::chrono::file_clock::to_sys(mtime);
  f.ModifiedTime = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
  f.Extension = extOfPath(path);
  return f;
}

bool isThumbFile(const std::string& p) {
  std::error_code ec;
  const auto st = std::filesystem::status(p, ec);
  return !ec && std::filesystem::is_regular_file(st);
}

// Best effort: without a manager or the hook the cards stay as they are, and a batch that times
// out or returns an unusable reply is skipped while later batches still run. Each batch gets its
// own meta_budget, so the worst-case wait grows with the number of batches.
void enrichMediaCards(const MediaSearchDeps& d, std::vector<MediaCard>& cards) {
  auto manager = d.manager ? d.manager() : nullptr;
  if (!manager || cards.empty() || !manager->HasHooks(kMetaHook)) return;
  // Holds indexes into cards, so that a batch's results can be written back to the right card.
  std::vector<size_t> todo;
  for (size_t i = 0; i < cards.size(); ++i) {
    if (cards[i].ThumbPath.empty()) todo.push_back(i);
  }
  for (size_t b = 0; b < todo.size(); b += kMetaBatch) {
    const size_t e = std::min(todo.size(), b + kMetaBatch);
    json paths = json::array();
    for (size_t i = b; i < e; ++i) paths.push_back(cards[todo[i]].Path);
    const std::string body = pelora::json::DumpNoEscape(json{{"paths", paths}});
    auto reply = RaceWithDeadline<std::string>(
        Context::Background(), d.meta_budget,
        [manager, body](const Context&) { return manager->TriggerHookContext(Context::Background(), kMetaHook, body); },
        d.clock ? *d.clock : RealClock(), d.executor ? *d.executor : SharedExecutor());
    if (!reply || reply->empty()) continue;
    auto parsed = pelora::json::Parse(*reply);
    if (!parsed || !parsed->is_object()) continue;
    const json j = std::move(*parsed);
    if (auto err = j.find("error"); err != j.end() && err->is_string() && !err->get<std::string>().empty()) continue;
    auto items = j.find("items");
    if (items == j.end() || !items->is_array()) continue;
    std::unordered_map<std::string, json> by_path;
    for (const auto& it : *items) {
      if (!it.is_object()) continue;
      const std::string p = it.value("path", std::string());
      const std::string t = it.contains("thumb_path") && it["thumb_path"].is_string() ? it["thumb_path"].get<std::string>() : "";
      // Entries without a thumbnail are dropped here, which is why thumb_path can be read below
      // without another type check.
      if (p.empty() || t.empty()) continue;
      by_path[text::ToLower(p)] = it;
    }
    auto num = [](const json& o, const char* k) -> int64_t {
      auto it = o.find(k);
      return it != o.end() && it->is_number() ? it->get<int64_t>() : 0;
    };
    for (size_t i = b; i < e; ++i) {
      MediaCard& c = cards[todo[i]];
      auto it = by_path.find(text::ToLower(c.Path));
      if (it == by_path.end() || !c.ThumbPath.empty()) continue;
      const std::string thumb = it->second["thumb_path"].get<std::string>();
      // A thumbnail that is not a regular file on disk leaves the whole card untouched, its size
      // and taken time included.
      if (!isThumbFile(thumb)) continue;
      c.ThumbPath = thumb;
      const int64_t w = num(it->second, "width"), h = num(it->second, "height");
      // Both sides must be positive, so a card never receives just one dimension from the reply.
      if (w > 0 && h > 0) {
        c.Width = w;
        c.Height = h;
      }
      if (const int64_t t = num(it->second, "taken_at"); t > 0) c.TakenAt = t;
    }
  }
}

}  // namespace

// Brings the request into the ranges the later steps count on: a known lower-case kind, TopK 1 to
// 50, Limit 1 to 100 and an Offset of at least 0. Values below 1 become the default and values
// above the cap become the cap, so a Limit of 0 gives 40 and 500 gives 100.
foundation::MediaSearchRequest normalizeMediaSearch(const foundation::MediaSearchRequest& in) {
  foundation::MediaSearchRequest r = in;
  std::string type = text::ToLower(text::TrimSpace(in.MediaType));
  // A blank query without a type lists all media; with text it defaults to images, as does an
  // unknown type.
  if (type.empty()) type = text::TrimSpace(in.Query).empty() ? "all" : "image";
  if (type != "all" && type != "image" && type != "video" && type != "audio") type = "image";
  r.MediaType = type;
  if (r.TopK < 1) r.TopK = 24;
  if (r.TopK > 50) r.TopK = 50;
  if (r.Limit < 1) r.Limit = 40;
  if (r.Limit > 100) r.Limit = 100;
  if (r.Offset < 0) r.Offset = 0;
  return r;
}

namespace {

// The media kind a search looks in: the request's own, or the one its words name when it asks for all.
struct MediaRoute {
  std::string kind;
  bool routed = false;  // the kind came from the query's words
};

// Lets the query's words choose the kind when the caller named none or asked for all. With no type
// and "会议录音", the normalised kind is image but 录音 routes the search to audio.
MediaRoute routeMediaKind(const foundation::MediaSearchRequest& raw, const foundation::MediaSearchRequest& req,
                          const std::string& query, foundation::Logger& logger) {
  MediaRoute route{req.MediaType, false};
  // Read from the raw request, because normalising has already turned a missing type into image or
  // all.
  const std::string own = text::ToLower(text::TrimSpace(raw.MediaType));
  if (!own.empty() && own != "all") return route;
  if (std::string inferred = inferKind(query); !inferred.empty()) {
    // Set even when the inferred kind equals the current one, since the fallback to all media
    // depends on it.
    route.routed = true;
    if (inferred != route.kind) logger.Infof("[MediaSearch] query keyword route: {} → {}", format::Quote(query), inferred);
    route.kind = std::move(inferred);
  }
  return route;
}

// An empty query lists the newest media of the kind.
void recentMedia(const MediaSearchDeps& d, Clock& clock, const foundation::MediaSearchRequest& req,
                 const std::vector<std::string>& exts, foundation::MediaSearchResult& out) {
  out.Info = "recent";
  foundation::SearchFilters filters;
  filters.FileTypes = exts;
  auto [ctx, cancel] = WithTimeout(Context::Background(), d.keyword_budget, clock);
  // Releases the timeout on the failure return as well as at the end.
  ScopeExit release(cancel);
  auto page = d.repo->Search(ctx, "", filters, "modified", "desc", req.Limit, req.Offset);
  if (!page) {
    out.Degraded = true;
    out.Info = "recent media query failed: " + page.error().Text();
    return;
  }
  std::vector<MediaCard> cards;
  for (const auto& f : page->files) {
    MediaCard c = cardOf(f.Path, &f);
    // The repository does the paging here, so ranks start at 1 on each page.
    c.Rank = static_cast<int64_t>(cards.size() + 1);
    c.Match = "recent";
    cards.push_back(std::move(c));
  }
  out.Total = page->total;
  enrichMediaCards(d, cards);
  out.Items = std::move(cards);
}

// What the two channels found for a query, and how they fared.
struct MediaHits {
  // Kept for its success or error; after a success the files themselves are moved to kw_hits.
  Result<std::vector<FileInfo>> keyword = std::vector<FileInfo>{};
  std::vector<FileInfo> kw_hits;
  std::vector<VectorHit> sem_hits;
  std::string sem_failure;
  // Tells a vector search that found nothing from one that was not tried.
  bool sem_ran = false;
  bool visual = false;
  std::string fallback_note;
};

// Runs the keyword channel, then the vector channel if the kind is image and the query is visual,
// then the fallback. Because they run in sequence, their budgets add up in the worst case. May
// change route.kind, so callers must read it afterwards.
MediaHits gatherMediaHits(const MediaSearchDeps& d, foundation::Logger& logger, const std::string& query,
                          const std::vector<std::string>& exts, const foundation::MediaSearchRequest& req,
                          MediaRoute& route) {
  MediaHits h;
  h.keyword = keywordChannel(d, logger, query, exts);
  if (h.keyword) h.kw_hits = std::move(*h.keyword);
  h.visual = isVisualQuery(query);
  if (route.kind == "image" && h.visual) {
    h.sem_ran = true;
    std::tie(h.sem_hits, h.sem_failure) = imageChannel(d, query, req.TopK);
  }
  // A kind guessed from the words that finds nothing falls back to every media kind.
  if (route.routed && h.kw_hits.empty() && h.sem_hits.empty()) {
    // A failed retry is ignored. A successful one does not replace h.keyword, so an error from the
    // first attempt still marks the result Degraded.
    auto again = keywordChannel(d, logger, query, foundation::MediaExts("all"));
    if (again && !again->empty()) {
      h.kw_hits = std::move(*again);
      route.kind = "all";
      logger.Infof("[MediaSearch] route fallback: {} → all ({} hits)", format::Quote(query), h.kw_hits.size());
      h.fallback_note = "route fallback: inferred type had no hits, searched all media";
    }
  }
  return h;
}

// The result's Info: how the hits were found, then every failure and fallback.
std::string describeMediaHits(const MediaHits& h, const std::string& kind) {
  std::string base;
  if (!h.sem_hits.empty()) {
    base = h.kw_hits.empty() ? "vector rrf" : "vector+keyword rrf";
  } else if (kind == "image" && !h.visual) {
    base = "keyword only (vector skipped by intent gate)";
  } else if (h.sem_ran && h.sem_failure.empty()) {
    base = "keyword only (image index empty)";
  } else {
    base = "keyword only";
  }
  std::vector<std::string> parts{base};
  if (!h.sem_failure.empty()) parts.push_back(h.sem_failure);
  if (!h.keyword) parts.push_back("keyword channel failed: " + h.keyword.error().Text());
  if (!h.fallback_note.empty()) parts.push_back(h.fallback_note);
  return text::Join(parts, "; ");
}

// One card per fused hit, in fused order; the facts come from the keyword hits, then the records,
// then the disk.
std::vector<MediaCard> mediaCards(const MediaSearchDeps& d, const std::vector<Fused>& fused,
                                  const std::vector<FileInfo>& kw_hits) {
  // Keyed by lower-cased path. emplace keeps the first entry, so a keyword hit's facts are not
  // replaced by a later source.
  std::unordered_map<std::string, FileInfo> facts;
  for (const auto& f : kw_hits) facts.emplace(text::ToLower(f.Path), f);
  // With keyword facts loaded first, this holds just the paths that came from the vector channel
  // alone.
  std::vector<std::string> missing;
  for (const auto& e : fused) {
    if (!facts.contains(text::ToLower(e.path))) missing.push_back(e.path);
  }
  if (!missing.empty()) {
    for (auto& [p, r] : d.repo->Records().GetMany(missing)) {
      FileInfo f = storage::ToFileInfo(r);
      facts.emplace(text::ToLower(f.Path), std::move(f));
    }
    for (const auto& p : missing) {
      // The disk is consulted just for paths that have no record, which limits the file system
      // calls.
      if (facts.contains(text::ToLower(p))) continue;
      if (auto f = diskFacts(p)) facts.emplace(text::ToLower(p), std::move(*f));
    }
  }
  std::vector<MediaCard> cards;
  cards.reserve(fused.size());
  for (size_t i = 0; i < fused.size(); ++i) {
    const Fused& e = fused[i];
    auto it = facts.find(text::ToLower(e.path));
    MediaCard c = cardOf(e.path, it == facts.end() ? nullptr : &it->second);
    c.Score = e.score;
    // The rank is the place in the whole fused list, so it continues across pages.
    c.Rank = static_cast<int64_t>(i + 1);
    c.Match = e.kw_rank && e.sem_rank ? "hybrid" : (e.sem_rank ? "semantic" : "keyword");
    // False means that the vector channel did not return this file for this query.
    c.Vectorized = e.sem_rank > 0;
    cards.push_back(std::move(c));
  }
  return cards;
}

// The requested page of the cards, enriched; nothing when the offset is past the end.
std::vector<MediaCard> mediaPage(const MediaSearchDeps& d, std::vector<MediaCard> cards,
                                 const foundation::MediaSearchRequest& req) {
  // Without this check an offset past the end would form an invalid iterator range. The casts rely
  // on normalizeMediaSearch having raised a negative Offset to 0.
  if (static_cast<size_t>(req.Offset) >= cards.size()) return {};
  const size_t b = static_cast<size_t>(req.Offset);
  // With 55 cards, Offset 40 and Limit 40, the page runs from 40 to 55 and holds 15 cards.
  const size_t e = std::min(cards.size(), b + static_cast<size_t>(req.Limit));
  std::vector<MediaCard> page(std::make_move_iterator(cards.begin() + static_cast<std::ptrdiff_t>(b)),
                              std::make_move_iterator(cards.begin() + static_cast<std::ptrdiff_t>(e)));
  // Enriching after the cut keeps the metadata hook from being asked about cards outside the page.
  enrichMediaCards(d, page);
  return page;
}

// The steps of a media search, filling `out`.
void searchMedia(const MediaSearchDeps& d, Clock& clock, foundation::Logger& logger,
                 const foundation::MediaSearchRequest& raw, foundation::MediaSearchResult& out) {
  const std::string query(text::TrimSpace(raw.Query));
  const foundation::MediaSearchRequest req = normalizeMediaSearch(raw);
  MediaRoute route = routeMediaKind(raw, req, query, logger);
  // Needed by the recent listing, the keyword fallback and the record lookup alike, so the search
  // stops here without it.
  if (!d.repo) {
    out.Degraded = true;
    out.Info = "search repository not ready";
    return;
  }
  const std::vector<std::string> exts = foundation::MediaExts(route.kind);
  if (query.empty()) return recentMedia(d, clock, req, exts, out);
  // Tests the trimmed query, so a line break at either end does not reject it. A rejected query is
  // a normal empty result and is not marked Degraded.
  if (!isMediaQuery(query)) {
    out.Info = "intent gate: non-visual text query, media search skipped";
    return;
  }
  MediaHits hits = gatherMediaHits(d, logger, query, exts, req, route);
  out.Degraded = !hits.sem_failure.empty() || !hits.keyword;
  // Reads route.kind after gathering, when a fallback may have changed it to all.
  out.Info = describeMediaHits(hits, route.kind);
  const std::vector<Fused> fused = fuseMediaHits(hits.kw_hits, hits.sem_hits);
  // Counts the fused hits, which the channels' own limits cap, so it can fall short of the real
  // number of matches and is flagged as an estimate.
  out.Total = static_cast<int64_t>(fused.size());
  out.TotalIsEstimate = true;
  out.Items = mediaPage(d, mediaCards(d, fused, hits.kw_hits), req);
}

}  // namespace

// Wraps searchMedia with its defaults and timing. A null request is treated as a
// default-constructed one, and a missing clock or logger is replaced.
foundation::MediaSearchResult SearchMedia(const MediaSearchDeps& d, const foundation::MediaSearchRequest* request) {
  Clock& clock = d.clock ? *d.clock : RealClock();
  const MonoTime start = clock.Monotonic();
  auto logger = d.logger ? d.logger : foundation::Logger::NewLogger();
  const foundation::MediaSearchRequest empty;
  foundation::MediaSearchResult out;
  // Set up front so that the early returns in searchMedia leave an empty list.
  out.Items = std::vector<MediaCard>{};
  searchMedia(d, clock, *logger, request ? *request : empty, out);
  // Measured on the monotonic clock, so a change of the wall clock does not distort it.
  out.Took = std::chrono::duration_cast<milliseconds>(clock.Monotonic() - start).count();
  return out;
}

}  // namespace pelora::search
