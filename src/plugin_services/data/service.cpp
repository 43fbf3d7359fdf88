/*
 * Stands between plugin requests and the plugin data store. Push and Pull trim a request's texts,
 * check them against the known entities, the caller's scopes and the configured limits, and only
 * then call the repository; Ack checks just the plugin id and the entity. A valid push must also
 * win a token from its plugin's bucket, and with data_dir set its outcome is audited. The buckets
 * are the only state changed here, under limiter_mu_. The search calls go straight to the
 * repository.
 */
#include "plugin_services/data/service.h"

#include <fmt/format.h>

#include "foundation/audit/audit_log.h"
#include "foundation/errors/codes.h"
#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/text.h"

namespace pelora::plugin_services {

namespace {

Error Coded(std::string text, int64_t code) { return foundation::WrapWithCode(Error::New(std::move(text)), code); }
Error Invalid(std::string text) { return Coded(std::move(text), foundation::ErrDataSchemaInvalid); }

}  // namespace

Error PluginDataServiceMissing() { return Coded("插件数据服务未初始化", foundation::ErrParentRPCFail); }

// Both repo and logger may be null: calls then fail with the missing-service error, or skip their
// log lines. options_.clock is held as a plain pointer, so that clock must outlive the service.
Service::Service(std::shared_ptr<Repository> repo, std::shared_ptr<foundation::Logger> logger, ServiceOptions options)
    : repo_(std::move(repo)), logger_(std::move(logger)), options_(std::move(options)) {}

// Token bucket, refilled on demand and not by a timer. At a push_rate of 20, twenty pushes at one
// instant pass and the next is refused; 0.1 s later 0.1 * 20 = 2 tokens are back.
bool Service::allow(const std::string& plugin_id) {
  const MonoTime now = clock().Monotonic();
  pelora::MutexLock lk(limiter_mu_);
  // try_emplace leaves an existing bucket alone. A plugin seen for the first time starts with a
  // full one, so its burst is available at once.
  auto [it, fresh] = buckets_.try_emplace(plugin_id, Bucket{options_.push_rate, now});
  Bucket& b = it->second;
  if (!fresh) {
    const double elapsed = std::chrono::duration<double>(now - b.last).count();
    // The cap keeps idle time from piling up: 15 tokens and 1 s at a rate of 20 give min(20, 35) =
    // 20. b.last has to move with the refill, or the same time would be credited twice.
    b.tokens = std::min(options_.push_rate, b.tokens + elapsed * options_.push_rate);
    b.last = now;
  }
  // A refused push costs nothing, and fractions stay in the bucket: 0.5 tokens become 1 after
  // another 25 ms at a rate of 20.
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

// A null result, as for a denied or failed push, is written with zero counts.
void Service::audit(const PushRequest& req, const PushResult* result, std::string_view outcome) {
  if (options_.data_dir.empty()) return;
  foundation::Append(options_.data_dir,
                     foundation::PluginDataPushEntry(req.PluginID, req.Entity, req.IdempotencyKey,
                                                     static_cast<int64_t>(req.Records.size()),
                                                     result ? result->Applied : 0, result ? result->Skipped : 0,
                                                     result ? result->Conflicts : 0, outcome),
                     clock());
}

Result<PushResult> Service::Push(PushRequest req, const std::vector<std::string>& scopes) {
  if (!repo_) return Fail(PluginDataServiceMissing());
  // Keeping the checks in one lambda sends a failure of any of them through a single audit call.
  // req is captured by reference, so the limiter, the repository and the audit entry see the
  // trimmed fields.
  auto validate = [&]() -> Status {
    req.PluginID = std::string(text::TrimSpace(req.PluginID));
    if (!ValidPluginID(req.PluginID)) return Fail(Invalid(fmt::format("invalid plugin_id {}", format::Quote(req.PluginID))));
    req.Entity = std::string(text::TrimSpace(req.Entity));
    // An empty table name marks an unknown entity, which is refused before the scopes are looked
    // at.
    if (TableForEntity(req.Entity).empty()) return Fail(Invalid(fmt::format("unknown entity {}", format::Quote(req.Entity))));
    if (!HasWriteScope(scopes, req.Entity)) {
      return Fail(Invalid(fmt::format("插件 {} 未声明 {}:rw，拒绝写入 {}", req.PluginID, ScopeForEntity(req.Entity), req.Entity)));
    }
    req.IdempotencyKey = std::string(text::TrimSpace(req.IdempotencyKey));
    if (!ValidIdempotencyKey(req.IdempotencyKey)) {
      return Fail(Invalid(fmt::format("invalid idempotency_key {}", format::Quote(req.IdempotencyKey))));
    }
    // The limit itself is allowed: with max_batch at 100, 100 records pass and 101 fail, with a
    // code of their own and not the schema one.
    if (req.Records.size() > options_.max_batch) {
      return Fail(Coded(fmt::format("{} records exceeds batch limit {}", req.Records.size(), options_.max_batch),
                        foundation::ErrDataBatchTooLarge));
    }
    // Runs last, so it is never given more than max_batch records.
    return NormalizeRecords(req.Records, clock().Now());
  };
  if (auto st = validate(); !st) {
    audit(req, nullptr, "denied");
    return Fail(st.error());
  }
  // Comes after validation, so a malformed push uses up no token. A replay, or a push that the
  // repository then fails, does use one.
  if (!allow(req.PluginID)) {
    audit(req, nullptr, "denied");
    return Fail(Coded(fmt::format("插件 {} 写入频率超过 {} 次/秒", req.PluginID, static_cast<int64_t>(options_.push_rate)),
                      foundation::ErrRateLimited));
  }
  auto pushed = repo_->Push(req);
  if (!pushed) {
    audit(req, nullptr, "error");
    return Fail(pushed.error());
  }
  // Both names refer into pushed. replayed changes only the log line: a replay is audited as "ok"
  // too, with the counts the repository returned.
  auto& [result, replayed] = *pushed;
  audit(req, &result, "ok");
  if (logger_) {
    if (replayed) {
      logger_->Debugf("[PluginData] push replay: plugin={} entity={} key={}", req.PluginID, req.Entity, req.IdempotencyKey);
    } else {
      logger_->Debugf("[PluginData] push: plugin={} entity={} applied={} skipped={} conflicts={}", req.PluginID,
                      req.Entity, result.Applied, result.Skipped, result.Conflicts);
    }
  }
  // result names a part of pushed and is not a local variable, so without std::move it would be
  // copied.
  return std::move(result);
}

// Makes checks like those of Push, with the read scope in place of the write scope, but takes no
// limiter token. They all finish before the repository is called, so one bad id fails the whole
// pull.
Result<PullResult> Service::Pull(PullRequest req, const std::vector<std::string>& scopes) {
  if (!repo_) return Fail(PluginDataServiceMissing());
  req.PluginID = std::string(text::TrimSpace(req.PluginID));
  if (!ValidPluginID(req.PluginID)) return Fail(Invalid(fmt::format("invalid plugin_id {}", format::Quote(req.PluginID))));
  req.Entity = std::string(text::TrimSpace(req.Entity));
  if (TableForEntity(req.Entity).empty()) return Fail(Invalid(fmt::format("unknown entity {}", format::Quote(req.Entity))));
  if (!HasReadScope(scopes, req.Entity)) {
    return Fail(Invalid(fmt::format("插件 {} 未声明 {} 读权限，拒绝读取 {}", req.PluginID, ScopeForEntity(req.Entity), req.Entity)));
  }
  req.Cursor = std::string(text::TrimSpace(req.Cursor));
  // Counted in characters, not bytes: a cursor of 512 two-byte letters still passes the default
  // limit.
  if (text::RuneCount(req.Cursor) > options_.max_cursor_runes) {
    return Fail(Invalid(fmt::format("pull cursor exceeds {} runes", options_.max_cursor_runes)));
  }
  if (req.LocalIDs.size() > options_.max_pull_ids) {
    return Fail(Coded(fmt::format("{} local ids exceeds limit {}", req.LocalIDs.size(), options_.max_pull_ids),
                      foundation::ErrDataBatchTooLarge));
  }
  // Taken by reference, so that the repository gets the trimmed ids. The count was checked first,
  // which bounds this loop.
  for (auto& id : req.LocalIDs) {
    id = std::string(text::TrimSpace(id));
    if (!ValidLocalID(id) || text::RuneCount(id) > kMaxLocalIDRunes) {
      return Fail(Invalid(fmt::format("invalid local_id {}", format::Quote(id))));
    }
  }
  auto out = TRY(repo_->Pull(req));
  if (logger_) {
    logger_->Debugf("[PluginData] pull: plugin={} entity={} records={} has_more={}", req.PluginID, req.Entity,
                    out.Records.size(), out.HasMore);
  }
  return out;
}

// Takes no scopes. An empty entity is passed on to the repository as it is, while a non-empty one
// must be known.
Result<AckResult> Service::Ack(AckRequest req) {
  if (!repo_) return Fail(PluginDataServiceMissing());
  req.PluginID = std::string(text::TrimSpace(req.PluginID));
  if (!ValidPluginID(req.PluginID)) return Fail(Invalid(fmt::format("invalid plugin_id {}", format::Quote(req.PluginID))));
  req.Entity = std::string(text::TrimSpace(req.Entity));
  if (!req.Entity.empty() && TableForEntity(req.Entity).empty()) {
    return Fail(Invalid(fmt::format("unknown entity {}", format::Quote(req.Entity))));
  }
  auto out = TRY(repo_->Ack(req));
  // Reached only when the repository succeeded, since TRY returns its error before this point.
  if (!options_.data_dir.empty()) {
    foundation::Append(options_.data_dir, foundation::PluginDataAckEntry(req.PluginID, req.Entity, out.Removed), clock());
  }
  return out;
}

// Like the search calls below, this adds only the check for a repository and returns the
// repository's own answer.
Status Service::ClearPluginSearchItems(std::string_view plugin_id) {
  if (!repo_) return Fail(PluginDataServiceMissing());
  return repo_->ClearPluginSearchItems(plugin_id);
}

Result<int64_t> Service::SyncPluginSearchItems(std::string_view plugin_id,
                                               const std::vector<foundation::SearchItem>& items) {
  if (!repo_) return Fail(PluginDataServiceMissing());
  return repo_->SyncPluginSearchItems(plugin_id, items);
}

Result<std::vector<foundation::SearchItem>> Service::SearchPluginItems(std::string_view query, int limit) {
  if (!repo_) return Fail(PluginDataServiceMissing());
  return repo_->SearchPluginItems(query, limit);
}

Result<int64_t> Service::ImportLegacySearchItems(const std::vector<foundation::SearchItem>& items) {
  if (!repo_) return Fail(PluginDataServiceMissing());
  return repo_->ImportLegacySearchItems(items);
}

Result<int64_t> Service::RebuildSearchProjection() {
  if (!repo_) return Fail(PluginDataServiceMissing());
  return repo_->RebuildSearchProjection();
}

// Without a repository there is nothing to close, so this succeeds where the other calls fail.
Status Service::Close() {
  if (!repo_) return Ok();
  return repo_->Close();
}

}  // namespace pelora::plugin_services
