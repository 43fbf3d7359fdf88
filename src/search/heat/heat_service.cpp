/*
 * Turns exposure and open events into per-file scores and carries them between memory and the
 * repository. Start loads the stored records, re-keys those whose volume changed drive, then
 * launches the task that writes dirty records back; events arriving before the load are dropped.
 * Each event appends a timed weight to the record found by its path's digest, and the reads age
 * the scores afresh at the time of the call. The record lock mu_ is released before a store write,
 * and version numbers then tell which written copies are still current. Where locks nest,
 * state_mu_ or flush_mu_ is taken before mu_.
 */
#include "search/heat/heat_service.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "foundation/log/logger.h"
#include "runtime/format.h"

namespace pelora::search {

using storage::AppendHeatVariant;
using storage::HeatEntry;
using storage::SplitVolumePath;

namespace {

constexpr double kDayMs = 86400000.0;

// Keeps the last `n` elements of both lists.
void keepLast(std::vector<int64_t>& times, std::vector<float>& weights, size_t n) {
  // New events are appended, so the oldest sit at the front and go first. Both lists must be cut
  // to the same length, since weight i belongs to time i.
  if (times.size() > n) times.erase(times.begin(), times.end() - static_cast<std::ptrdiff_t>(n));
  if (weights.size() > n) weights.erase(weights.begin(), weights.end() - static_cast<std::ptrdiff_t>(n));
}

// A weight as stored (32 bits). A setting beyond the 32-bit range would become infinite, which JSON
// cannot hold: one such weight would make every later write of the whole batch fail.
float toWeight(double w) {
  constexpr double kMax = std::numeric_limits<float>::max();
  return static_cast<float>(std::clamp(w, -kMax, kMax));
}

}  // namespace

namespace {

// Weights 1 and 3 arriving 10 s apart sum to 4; the span is raised to 60000 ms, giving 4/60000.
// With a 7-day half-life that value is halved 7 days after the last event and is a third after 14
// days, so the decay is hyperbolic, not exponential. A last event later than now, as after the
// clock was set back, counts as age 0.
double scoreFrom(double sum, int64_t span, int64_t last_event, int64_t now, double half_life_days) {
  if (sum <= 0) return 0;
  const int64_t age = std::max<int64_t>(now - last_event, 0);
  const double half_life = (half_life_days <= 0 ? 7.0 : half_life_days) * kDayMs;
  return (sum / static_cast<double>(std::max(span, kHeatMinSpanMs))) / (1.0 + static_cast<double>(age) / half_life);
}

}  // namespace

double ComputeHeatScore(const std::vector<int64_t>& times, const std::vector<float>& weights, int64_t last_event,
                        int64_t now, double half_life_days) {
  if (times.empty()) return 0;
  double sum = 0;
  for (float w : weights) sum += static_cast<double>(w);
  return scoreFrom(sum, times.back() - times.front(), last_event, now, half_life_days);
}

// Must run after each change to times or weights, because scoreOf reads nothing but this summary.
// The sum is rebuilt from the list rather than adjusted, so rounding errors do not build up as old
// events drop out.
void HeatService::summarize(Mem& m) {
  m.weight_sum = 0;
  for (float w : m.weights) m.weight_sum += static_cast<double>(w);
  m.span = m.times.empty() ? 0 : m.times.back() - m.times.front();
  m.events = m.times.size();
}

double HeatService::scoreOf(const Mem& m, int64_t now, double half_life_days) {
  if (m.events == 0) return 0;
  return scoreFrom(m.weight_sum, m.span, m.updated_at, now, half_life_days);
}

Result<std::shared_ptr<HeatService>> HeatService::NewHeatService(std::shared_ptr<storage::HeatRepo> repo,
                                                                 HeatConfigProvider cfg_provider,
                                                                 std::shared_ptr<foundation::Logger> logger,
                                                                 HeatServiceOptions options) {
  if (!repo) return Fail("NewHeatService: repo is nil");
  if (!cfg_provider) return Fail("NewHeatService: cfgProvider is nil");
  if (!logger) return Fail("NewHeatService: logger is nil");
  // The constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<HeatService>(
      new HeatService(std::move(repo), std::move(cfg_provider), std::move(logger), std::move(options)));
}

size_t HeatService::IdHash::operator()(const Id& id) const noexcept {
  // The bytes come from SHA-256: any eight of them are already a uniform hash.
  uint64_t v = 0;
  // memcpy reads the eight bytes without asking for the alignment of a 64-bit integer.
  std::memcpy(&v, id.data(), sizeof v);
  return static_cast<size_t>(v);
}

// clock_ is set from options_, so options_ must stay declared before it in the class.
HeatService::HeatService(std::shared_ptr<storage::HeatRepo> repo, HeatConfigProvider cfg_provider,
                         std::shared_ptr<foundation::Logger> logger, HeatServiceOptions options)
    : repo_(std::move(repo)),
      cfg_provider_(std::move(cfg_provider)),
      logger_(std::move(logger)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : RealClock()) {}

HeatService::~HeatService() {
  std::jthread task;
  {
    MutexLock lk(state_mu_);
    stopped_ = true;
    // stop_ is empty when the service was never started.
    if (stop_) stop_();
    task = std::move(task_);
  }
  // The task works on this object, so it has to end before the members are destroyed. The handle
  // was moved out so that the wait happens without holding state_mu_.
  if (task.joinable()) task.join();
}

foundation::HeatConfig HeatService::config() const { return foundation::Normalize(cfg_provider_()); }

// ---- Lifecycle ----

void HeatService::Enable() { Start(); }

// state_mu_ is held through the whole start, so a concurrent Stop waits and then finds the task to
// cancel. Loading and remapping come before the task starts, so its first write-back sees records
// under their current drives.
void HeatService::Start() {
  MutexLock lk(state_mu_);
  if (started_ || stopped_) return;
  if (!config().Enabled) {
    if (!idle_logged_) {
      logger_->Info("[Heat] disabled by config, service idle");
      idle_logged_ = true;
    }
    return;
  }
  load();
  remapVolumes();
  auto [ctx, cancel] = WithCancel(Context::Background());
  stop_ = cancel;
  task_ = std::jthread([this, ctx = ctx] { runFlushTask(ctx); });
  started_ = true;
  logger_->Info("[Heat] service started");
}

void HeatService::Stop() {
  std::jthread task;
  {
    MutexLock lk(state_mu_);
    stopped_ = true;
    if (stop_) stop_();
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
  // Runs after the join so that no periodic write-back competes with it. On a service that never
  // loaded, nothing is dirty and this returns at once.
  flush(true);
}

void HeatService::runFlushTask(Context ctx) {
  Ticker ticker(clock_, options_.flush_tick);
  // Ends when the wait reports that the context was cancelled, so a write-back already running is
  // completed first.
  while (ticker.Wait(ctx)) {
    flush(false);
    if (options_.after_tick) options_.after_tick();
  }
}

void HeatService::load() {
  const MonoTime start = clock_.Monotonic();
  auto scan = repo_->ScanAll();
  // A failed scan does not stop the start: whatever entries it delivered are still loaded.
  if (scan.error) logger_->Warnf("[Heat] scan heat entries failed: {}", *scan.error);
  // The map is built without the lock and moved in whole, so readers see either no records or the
  // full set.
  std::unordered_map<Id, Mem, IdHash> loaded;
  loaded.reserve(scan.entries.size());
  for (auto& e : scan.entries) {
    // Only keys of the repository's own form can ever be asked for; anything else under the prefix
    // is a damaged record, passed over like a damaged value.
    Id id;
    if (e.Key.empty() || !storage::ParseDigestHex(e.Key, id)) continue;
    loaded.insert_or_assign(id, fromEntry(std::move(e)));
  }
  const size_t count = loaded.size();
  {
    WriterLock lk(mu_);
    records_ = std::move(loaded);
    dirty_ = 0;
    // Opens the door for record(). Events taken earlier would have been wiped by the replacement
    // of records_ above.
    loaded_ = true;
  }
  logger_->Infof("[Heat] loaded {} entries in {}", count, format::FormatDuration(clock_.Monotonic() - start));
}

// ---- Records ----

void HeatService::markDirty(Mem& m) {
  // The version rises even when the record is already dirty; that is how a write-back notices an
  // event that arrived during its disk write. dirty_ counts records, not changes, so it rises just
  // on the clean-to-dirty step.
  ++m.version;
  if (!m.dirty) {
    m.dirty = true;
    ++dirty_;
  }
}

void HeatService::markClean(Mem& m) {
  if (m.dirty) {
    m.dirty = false;
    --dirty_;
  }
}

// A full copy, so the store write can use it after the lock is released.
HeatEntry HeatService::toEntry(const Mem& m) {
  HeatEntry e;
  e.Key = m.key;
  e.Paths = m.paths;
  e.Drive = m.drive;
  e.VolumeSerial = m.serial;
  e.RelPath = m.rel_path;
  e.Times = m.times;
  e.Weights = m.weights;
  e.Score = m.score;
  e.UpdatedAt = m.updated_at;
  e.Offline = m.offline;
  return e;
}

HeatService::Mem HeatService::fromEntry(HeatEntry e) {
  Mem m;
  m.key = std::move(e.Key);
  m.paths = std::move(e.Paths);
  m.drive = std::move(e.Drive);
  m.serial = std::move(e.VolumeSerial);
  m.rel_path = std::move(e.RelPath);
  m.times = std::move(e.Times);
  m.weights = std::move(e.Weights);
  m.score = e.Score;
  m.updated_at = e.UpdatedAt;
  m.offline = e.Offline;
  // The summary is not part of the stored entry and has to be rebuilt here.
  summarize(m);
  return m;
}

size_t HeatService::Size() {
  ReaderLock lk(mu_);
  return records_.size();
}

size_t HeatService::DirtyCount() {
  ReaderLock lk(mu_);
  return dirty_;
}

void HeatService::RecordExposure(const std::vector<std::string>& paths) {
  const auto cfg = config();
  if (!cfg.Enabled) return;
  record(paths, cfg.ExposureWeight, "", cfg);
}

void HeatService::RecordOpen(const std::string& path, const std::string& volume_serial) {
  const auto cfg = config();
  if (!cfg.Enabled) return;
  record({path}, cfg.OpenWeight, volume_serial, cfg);
}

// Adds one event per usable path, all with the same time. A path listed twice in one call gets two
// events.
void HeatService::record(const std::vector<std::string>& paths, double weight, const std::string& serial,
                         const foundation::HeatConfig& cfg) {
  const size_t k = cfg.K > 0 ? static_cast<size_t>(cfg.K) : 10;
  // The key rule is pure: work it out before taking the lock.
  std::vector<Id> ids(paths.size());
  std::vector<uint8_t> has_key(paths.size(), 0);
  for (size_t i = 0; i < paths.size(); ++i) {
    has_key[i] = !paths[i].empty() && storage::CanonicalDigest(paths[i], ids[i], options_.style);
  }

  struct Overflow {
    std::string key;
    size_t n;
    std::string path;
  };
  // Collected under the lock and logged after it, so logging does not hold up readers.
  std::vector<Overflow> overflows;
  {
    WriterLock lk(mu_);
    if (!loaded_) return;
    const int64_t now = clock_.NowUnixMillis();
    for (size_t i = 0; i < paths.size(); ++i) {
      if (!has_key[i]) continue;
      const std::string& path = paths[i];
      auto [it, inserted] = records_.try_emplace(ids[i]);
      Mem& m = it->second;
      if (inserted) m.key = storage::DigestHex(ids[i]);
      const auto variant = AppendHeatVariant(m.paths, path);
      // The first path variant decides the record's drive and relative path; later variants leave
      // them alone.
      if (variant.added && m.paths.size() == 1) {
        std::tie(m.drive, m.rel_path) = SplitVolumePath(path, options_.style);
      } else if (variant.full) {
        overflows.push_back({m.key, m.paths.size(), path});
      }
      m.times.push_back(now);
      m.weights.push_back(toWeight(weight));
      // With K = 10, the eleventh event pushes out the first, which also shortens or shifts the
      // span that the score divides by.
      keepLast(m.times, m.weights, k);
      summarize(m);
      // The first known serial stays; later events with another serial do not replace it.
      if (!serial.empty() && m.serial.empty()) m.serial = serial;
      if (!m.serial.empty() && m.drive.empty() && !m.paths.empty()) {
        std::tie(m.drive, m.rel_path) = SplitVolumePath(m.paths.front(), options_.style);
      }
      m.updated_at = now;
      // A snapshot as of this event. It is what gets stored and what eviction compares;
      // HeatScoresOf and HotFiles compute their own.
      m.score = scoreOf(m, now, cfg.HalfLifeDays);
      m.offline = false;
      markDirty(m);
    }
  }
  for (const auto& o : overflows) {
    logger_->Warnf("[Heat] path variants overflow key={} n={}, drop {}", o.key, o.n, o.path);
  }
}

// ---- Reads ----

std::unordered_map<std::string, double> HeatService::HeatScores(const std::vector<std::string>& paths) {
  // The views borrow from `paths`, which outlives the call.
  const std::vector<std::string_view> views(paths.begin(), paths.end());
  return HeatScoresOf(views);
}

std::unordered_map<std::string, double> HeatService::HeatScoresOf(std::span<const std::string_view> paths) {
  std::unordered_map<std::string, double> out;
  const auto cfg = config();
  if (!cfg.Enabled || paths.empty()) return out;
  {
    // Without records no path can score: the keys of up to 10,000 paths per search are not worth
    // working out.
    ReaderLock lk(mu_);
    if (records_.empty()) return out;
  }
  // The key rule is pure: work it out before taking the lock.
  std::vector<Id> ids(paths.size());
  std::vector<uint8_t> has_key(paths.size(), 0);
  for (size_t i = 0; i < paths.size(); ++i) has_key[i] = storage::CanonicalDigest(paths[i], ids[i], options_.style);

  struct Candidate {
    // Used as an identity once the lock below is released: a write-back may evict the record by
    // then, so it must not be dereferenced outside the lock.
    const Mem* mem;
    size_t index;  // position of the path among those given
    double score;
  };
  std::vector<Candidate> candidates;
  {
    ReaderLock lk(mu_);
    if (records_.empty()) return out;
    const int64_t now = clock_.NowUnixMillis();
    for (size_t i = 0; i < paths.size(); ++i) {
      if (!has_key[i]) continue;
      auto it = records_.find(ids[i]);
      if (it == records_.end() || it->second.events == 0) continue;
      const Mem& m = it->second;
      const double s = scoreOf(m, now, cfg.HalfLifeDays);
      if (s > 0) candidates.push_back({&m, i, s});
    }
  }
  // Only the first path given of each record counts (paths without a record count for nothing, so
  // only found records need this).
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // std::less gives a total order for pointers to unrelated objects, which a plain < does not
    // promise. Sorting by index within a record leaves its earliest path first for unique to keep.
    return a.mem != b.mem ? std::less<const Mem*>()(a.mem, b.mem) : a.index < b.index;
  });
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const Candidate& a, const Candidate& b) { return a.mem == b.mem; }),
                   candidates.end());
  double top = 0;
  for (const auto& c : candidates) top = std::max(top, c.score);
  if (candidates.empty() || top <= 0) return out;
  // Rounded up: 10 candidates at a quantile of 0.75 give 2.5, so 3 paths are returned. The clamps
  // below keep the count between 1 and the number of candidates.
  const double want = std::ceil(static_cast<double>(candidates.size()) * (1.0 - cfg.HotQuantile));
  size_t n = want < 1 ? 1 : static_cast<size_t>(want);
  n = std::min(n, candidates.size());
  // Highest score first, equal scores by path text; only the first n are needed in order.
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n), candidates.end(),
                    [&paths](const Candidate& a, const Candidate& b) {
                      if (a.score != b.score) return a.score > b.score;
                      return paths[a.index] < paths[b.index];
                    });
  out.reserve(n);
  // Dividing by the top score makes the results relative to this call's paths, so values from
  // different calls are not comparable.
  for (size_t i = 0; i < n; ++i) out.emplace(paths[candidates[i].index], candidates[i].score / top);
  return out;
}

std::vector<HeatHotFile> HeatService::HotFiles(int64_t limit, double quantile) {
  std::vector<HeatHotFile> out;
  const auto cfg = config();
  if (!cfg.Enabled) return out;
  if (limit <= 0) limit = cfg.HotListLimit;
  // Written as a negated range so that NaN also falls back to the setting.
  if (!(quantile >= 0.5 && quantile <= 0.99)) quantile = cfg.HotQuantile;
  struct Scored {
    const Mem* mem;
    double score;
  };
  // Held to the end, because the sort and the final copy read through the record pointers.
  ReaderLock lk(mu_);
  const int64_t now = clock_.NowUnixMillis();
  std::vector<Scored> scored;
  scored.reserve(records_.size());
  for (const auto& [id, m] : records_) {
    if (m.events == 0) continue;
    const double s = scoreOf(m, now, cfg.HalfLifeDays);
    if (s > 0) scored.push_back({&m, s});
  }
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    // Map iteration order is arbitrary; the key makes equal scores come out in the same order each
    // time.
    return a.mem->key < b.mem->key;
  });
  size_t keep = scored.size();
  if (scored.size() >= kHeatQuantileMinEntries) {
    // With 201 scored records and a quantile of 0.75, the position is 0.25 × 200 = 50, so the
    // score at index 50 is the threshold. Records 0 to 50 stay, plus later ones that tie with it.
    const double pos = (1.0 - quantile) * static_cast<double>(scored.size() - 1);
    size_t t = pos <= 0 ? 0 : static_cast<size_t>(pos);
    t = std::min(t, scored.size() - 1);
    const double threshold = scored[t].score;
    keep = 0;
    while (keep < scored.size() && scored[keep].score >= threshold) ++keep;
  }
  // When the configured limit is also 0 or less, no cap applies.
  if (limit > 0) keep = std::min(keep, static_cast<size_t>(limit));
  // Only the entries handed out copy their variants.
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back({scored[i].mem->key, scored[i].mem->paths, scored[i].score});
  return out;
}

// ---- Write-back ----

Status HeatService::write(const std::vector<HeatEntry>& entries, const std::vector<std::string>& deletes) {
  if (options_.write_fault) TRY(options_.write_fault());
  return repo_->Apply(entries, deletes);
}

// Removes the surplus with the lowest stored scores and returns their keys for deletion from the
// store: 1003 records with a limit of 1000 lose 3. A limit of 0 or less turns eviction off. Stored
// scores date from each record's last event or load, so they are not aged to now.
std::vector<std::string> HeatService::collectOverflow(int64_t max_entries) {
  std::vector<std::string> evicted;
  if (max_entries <= 0 || records_.size() <= static_cast<size_t>(max_entries)) return evicted;
  const size_t excess = records_.size() - static_cast<size_t>(max_entries);
  std::vector<std::pair<double, Id>> order;
  order.reserve(records_.size());
  for (const auto& [id, m] : records_) order.emplace_back(m.score, id);
  // Moves the `excess` lowest scores to the front without sorting the rest; which of several equal
  // scores goes is unspecified.
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(excess - 1), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  evicted.reserve(excess);
  for (size_t i = 0; i < excess; ++i) {
    auto it = records_.find(order[i].second);
    if (it == records_.end()) continue;
    evicted.push_back(it->second.key);
    // Takes the record out of the dirty count before it disappears; otherwise dirty_ would stay
    // too high.
    markClean(it->second);
    records_.erase(it);
  }
  return evicted;
}

// Copies dirty records under the lock, writes them without it, then clears the flags of those
// unchanged since. flush_mu_ spans all three steps, so two write-backs cannot overlap.
void HeatService::flush(bool force) {
  MutexLock flush_lk(flush_mu_);
  const auto cfg = config();
  const MonoTime start = clock_.Monotonic();
  std::vector<HeatEntry> copies;
  std::vector<uint64_t> versions;
  std::vector<Id> copied;
  std::vector<std::string> evicted;
  {
    WriterLock lk(mu_);
    if (dirty_ == 0) return;
    // With a threshold of 50 and an interval of 300 s, 12 dirty records 100 s after the last write
    // are left waiting; reaching either 50 records or 300 s lets the write through. The first
    // write-back has no last time and is not held back.
    if (!force && dirty_ < static_cast<size_t>(std::max<int64_t>(cfg.FlushDirtyThreshold, 0)) && last_flush_ &&
        start - *last_flush_ < std::chrono::seconds(cfg.FlushIntervalSec)) {
      return;
    }
    copies.reserve(dirty_);
    versions.reserve(dirty_);
    copied.reserve(dirty_);
    for (const auto& [id, m] : records_) {
      if (!m.dirty) continue;
      copies.push_back(toEntry(m));
      versions.push_back(m.version);
      copied.push_back(id);
    }
    evicted = collectOverflow(cfg.MaxEntries);
  }
  if (auto st = write(copies, evicted); !st) {
    logger_->Warnf("[Heat] flush {} entries failed: {}", copies.size(), st.error());
    // The copied records keep their dirty flags and last_flush_ is unchanged, so a later
    // write-back takes them again.
    return;
  }
  {
    WriterLock lk(mu_);
    for (size_t i = 0; i < copies.size(); ++i) {
      auto it = records_.find(copied[i]);
      // A record changed after its copy was taken keeps its flag: its newest events are not on disk.
      if (it != records_.end() && it->second.version == versions[i]) markClean(it->second);
    }
  }
  last_flush_ = clock_.Monotonic();
  logger_->Debugf("[Heat] flushed {} entries ({} evicted) in {}", copies.size(), evicted.size(),
                  format::FormatDuration(clock_.Monotonic() - start));
}

// ---- Drive-letter remap ----

void HeatService::remapVolumes() {
  {
    // Asking for the mounted volumes is skipped unless some record has both a serial and a path.
    ReaderLock lk(mu_);
    const bool any = std::any_of(records_.begin(), records_.end(),
                                 [](const auto& kv) { return !kv.second.serial.empty() && !kv.second.paths.empty(); });
    if (!any) return;
  }
  const foundation::VolumeMap volumes = options_.volume_map ? options_.volume_map() : foundation::GetVolumeToDriveMap();
  // An empty map tells nothing about the drives, so the records are not marked offline on the
  // strength of it.
  if (volumes.empty()) return;

  size_t scanned = 0;
  int64_t rewritten = 0;
  int64_t offline = 0;
  std::vector<std::string> deletes;
  std::vector<HeatEntry> copies;
  std::vector<uint64_t> versions;
  std::vector<Id> copied;
  {
    WriterLock lk(mu_);
    scanned = records_.size();
    // The loop below erases and inserts records, which would upset a direct walk over the map, so
    // the ids are gathered first.
    std::vector<Id> visit;
    visit.reserve(records_.size());
    for (const auto& [id, m] : records_) {
      if (!m.serial.empty() && !m.paths.empty()) visit.push_back(id);
    }
    for (const auto& id : visit) {
      auto it = records_.find(id);
      // An earlier step may have moved or merged records, so each id is looked up and checked
      // again.
      if (it == records_.end()) continue;
      Mem& m = it->second;
      if (m.serial.empty() || m.paths.empty()) continue;
      auto vol = volumes.find(m.serial);
      if (vol == volumes.end()) {
        ++offline;
        // An absent volume keeps its records. They become dirty on first going offline, not again
        // while they stay so.
        if (!m.offline) {
          m.offline = true;
          markDirty(m);
        }
        continue;
      }
      const bool was_offline = m.offline;
      m.offline = false;
      const std::string moved = foundation::RemapPath(m.paths.front(), m.serial, vol->second, options_.style);
      Id new_id;
      // The same key means the file is still where it was; the record needs writing just when its
      // offline mark was cleared.
      if (!storage::CanonicalDigest(moved, new_id, options_.style) || new_id == id) {
        if (was_offline) markDirty(m);
        continue;
      }
      Mem rec = std::move(m);
      // Drops the record from the dirty count before it leaves the map. If it is merged, it no
      // longer exists on its own; if it is re-keyed, markDirty below counts it again.
      markClean(rec);
      records_.erase(it);
      deletes.push_back(rec.key);
      ++rewritten;
      if (auto target = records_.find(new_id); target != records_.end()) {
        Mem& t = target->second;
        t.times.insert(t.times.end(), rec.times.begin(), rec.times.end());
        t.weights.insert(t.weights.end(), rec.weights.begin(), rec.weights.end());
        keepLast(t.times, t.weights, kHeatMergedEventCap);
        summarize(t);
        AppendHeatVariant(t.paths, moved);
        markDirty(t);
      } else {
        rec.key = storage::DigestHex(new_id);
        // The moved path becomes the sole variant; the spellings under the old drive are dropped.
        rec.paths = {moved};
        std::tie(rec.drive, rec.rel_path) = SplitVolumePath(moved, options_.style);
        markDirty(rec);
        records_.emplace(new_id, std::move(rec));
      }
    }
    // `offline` includes records that were already offline, so their presence alone leads to a
    // write. Records that merely came back online stay dirty for the flush task.
    if (rewritten == 0 && offline == 0) return;
    copies.reserve(records_.size());
    versions.reserve(records_.size());
    copied.reserve(records_.size());
    // Takes every record, dirty or not, so this write covers the whole set.
    for (const auto& [rid, m] : records_) {
      copies.push_back(toEntry(m));
      versions.push_back(m.version);
      copied.push_back(rid);
    }
  }
  if (auto st = write(copies, deletes); !st) {
    logger_->Warnf("[Heat] remap flush failed: {}", st.error());
  } else {
    WriterLock lk(mu_);
    for (size_t i = 0; i < copies.size(); ++i) {
      auto it = records_.find(copied[i]);
      // Events can already arrive during the write, since load() has opened recording; a record
      // they changed stays dirty.
      if (it != records_.end() && it->second.version == versions[i]) markClean(it->second);
    }
  }
  logger_->Infof("[Heat] remap done: scanned={} rewritten={} offline={}", scanned, rewritten, offline);
}

}  // namespace pelora::search
