/*
 * Turns each push request into a stored row and, at most once per new row, a toast or native
 * notification. Push runs its checks from cheap to costly: store, title and settings first, then
 * the daily count in the store, then the lookup of a progress group. What passes ends in one of
 * four ways: a scheduled insert, a progress update, a bump of an earlier row, or a fresh insert
 * followed by dispatch. The remaining methods pass list, read, remove and ageing calls to the
 * store.
 */
#include "kernel/notification/service.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "runtime/text.h"

namespace pelora::kernel {

namespace {

Error suppressed() { return kErrSuppressed; }

// Forwards to the config service without a null check, so it must be built through
// SettingsFromConfig, which refuses a null service.
class ConfigSettings final : public SettingsProvider {
 public:
  explicit ConfigSettings(std::shared_ptr<storage::ConfigServicePort> cs) : cs_(std::move(cs)) {}
  foundation::NotifySettings GetNotifySettings() override { return cs_->GetNotifySettings(); }

 private:
  std::shared_ptr<storage::ConfigServicePort> cs_;
};

}  // namespace

// Answering null instead of a wrapper around nothing lets settingsOrDefault see that no provider
// exists and use the defaults.
std::shared_ptr<SettingsProvider> SettingsFromConfig(std::shared_ptr<storage::ConfigServicePort> cs) {
  if (!cs) return nullptr;
  return std::make_shared<ConfigSettings>(std::move(cs));
}

// Takes the local calendar date of `now`, clears the time of day and converts back. For example,
// 15:30 at UTC+2 becomes 00:00 local, which is 22:00 UTC of the day before.
int64_t LocalMidnightMillis(WallTime now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // Midnight may lie on the other side of a clock change from `now`; -1 makes mktime work out the
  // offset for midnight itself instead of reusing the one localtime_r found.
  local.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&local)) * 1000;
}

// clock_ is bound from deps_, not from the moved-from parameter, so deps_ must stay declared
// before clock_ in the class.
Service::Service(ServiceDeps deps) : deps_(std::move(deps)), clock_(deps_.clock ? *deps_.clock : RealClock()) {}

int64_t Service::nowMillis(WallTime now) const {
  return std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
}

// Settings from a provider pass through Normalize on every call, so a change by the user takes
// effect with the next push.
foundation::NotifySettings Service::settingsOrDefault() {
  if (!deps_.settings) return foundation::DefaultNotifySettings();
  return foundation::Normalize(deps_.settings->GetNotifySettings());
}

void Service::signalUpdated() {
  if (deps_.emitter) deps_.emitter->Updated();
}

// Applies to sources starting with "plugin:"; others pass at once. Rows created since local
// midnight are counted before the new one is stored: with a cap of 20, a count of 19 lets the push
// go on and 20 holds it back. A cap below 1 means no limit. Because Push asks this before merging,
// a repeat that would merely bump a row is held back too.
bool Service::overDailyCap(const Event& ev, const foundation::NotifySettings& settings, WallTime now) {
  if (!text::HasPrefix(ev.Source, "plugin:")) return false;
  auto count = deps_.repo->CountBySourceSince(ev.Source, LocalMidnightMillis(now));
  if (!count) return false;  // a failed count lets the push go on
  if (settings.DailyCapPerPlugin >= 1 && *count >= settings.DailyCapPerPlugin) {
    if (deps_.logger) {
      deps_.logger->Infof("[Notification] daily cap reached for {}, suppressed: {}", ev.Source, ev.EventKey);
    }
    return true;
  }
  return false;
}

Result<foundation::Notification> Service::Push(const Context& /*ctx*/, const PushRequest& req) {
  if (!deps_.repo) return Fail(suppressed());
  if (text::TrimSpace(req.Title).empty()) return Fail(std::string(kEmptyTitleText));

  const Event ev = Resolve(req);
  const foundation::NotifySettings settings = settingsOrDefault();
  if (!settings.MasterEnabled) return Fail(suppressed());
  const std::string switch_key = foundation::SourceSwitchKey(ev.Source);
  if (!settings.SourceSwitches) return Fail(suppressed());
  const auto sw = settings.SourceSwitches->find(switch_key);
  // A source needs an entry that is true: a missing key suppresses the push just as a false one
  // does.
  if (sw == settings.SourceSwitches->end() || !sw->second) return Fail(suppressed());
  if (ev.Lifecycle == kLifecycleProgress && !settings.ProgressEnabled) return Fail(suppressed());

  const WallTime now = clock_.Now();
  const int64_t now_ms = nowMillis(now);

  // Scheduled entries are stored and signalled here but not shown, and they skip the cap and the
  // merging. They still obey the switches above, and their rows count towards the cap of later
  // pushes from the same plugin.
  if (ev.ScheduledAt > 0) {
    foundation::Notification n = ev.ToNotification();
    n.ID = NewNotificationID(now);
    n.CreatedAt = now_ms;
    n.UpdatedAt = now_ms;
    TRY(deps_.repo->Insert(n));
    signalUpdated();
    return n;
  }

  if (overDailyCap(ev, settings, now)) return Fail(suppressed());

  // A progress step with a group key updates the group's recent entry in place. When there is
  // none, it falls through and is stored below like any other event.
  if (ev.Lifecycle == kLifecycleProgress && !ev.GroupKey.empty()) {
    const int64_t since = now_ms - std::chrono::duration_cast<milliseconds>(kProgressLookback).count();
    auto found = TRY(deps_.repo->FindActiveByGroup(ev.GroupKey, since));
    if (found) {
      foundation::Notification entry = std::move(*found);
      bool written = false;
      {
        std::lock_guard lock(mu_);
        const int64_t min_interval = std::chrono::duration_cast<milliseconds>(kProgressMinInterval).count();
        // Thins out frequent steps. With the last update 3 seconds ago, a move from 40 to 45 is
        // skipped and the entry is answered as it was read; a move from 40 to 50 is written, as is
        // any step once 5 seconds have passed. llabs makes a drop in progress count like a rise.
        if (now_ms - entry.UpdatedAt >= min_interval || std::llabs(ev.Progress - entry.Progress) >= kProgressMinDelta) {
          entry.Title = ev.Title;
          entry.Content = ev.Content;
          entry.Progress = ev.Progress;
          entry.Action = ev.Action;
          entry.UpdatedAt = now_ms;
          TRY(deps_.repo->UpdateProgress(entry));
          // As the row now stands.
          entry.Occurrences = std::max<int64_t>(entry.Occurrences, 1) + 1;
          entry.Read = false;
          entry.ReadAt = 0;
          written = true;
        }
      }
      // Signals after the block above has released the lock, and not for a skipped step, since the
      // list did not change.
      if (written) signalUpdated();
      return entry;
    }
  }

  const std::string key = ev.Source + "|" + ev.EventKey + "|" + ev.GroupKey;
  // Held from the merge test until Remember, so that a second push with the same key cannot run
  // its test between this one's insert and its remembering and insert a duplicate row.
  std::unique_lock lock(mu_);
  const Limiter::MergeResult merged =
      deps_.limiter ? deps_.limiter->Merge(key, now, ev.DedupeWindow) : Limiter::MergeResult{};
  // A repeat raises the earlier row's occurrences by 1 and replaces its content when the new one
  // is not empty. It returns before dispatch, so it shows no second toast or native notification.
  if (merged.merged) {
    lock.unlock();
    TRY(deps_.repo->Bump(merged.id, ev.Content, 1, now_ms));
    signalUpdated();
    foundation::Notification n;
    n.ID = merged.id;
    n.Source = ev.Source;
    n.EventKey = ev.EventKey;
    n.Title = ev.Title;
    n.Content = ev.Content;
    n.Priority = ev.Priority;
    return n;
  }

  foundation::Notification n = ev.ToNotification();
  n.ID = NewNotificationID(now);
  n.CreatedAt = now_ms;
  n.UpdatedAt = now_ms;
  if (auto s = deps_.repo->Insert(n); !s) return Fail(s.error());
  // Remembered only after the insert succeeded; otherwise later repeats would merge into an id
  // that has no row.
  if (deps_.limiter) deps_.limiter->Remember(key, n.ID, now);
  lock.unlock();
  signalUpdated();
  dispatch(now, n, settings);
  return n;
}

// Chooses the display by priority. Normal uses one channel: a toast in front, else a native
// notification, and nothing during quiet hours. Strong uses both channels, and quiet hours hold it
// back unless AllowStrong is set. With NativeEnabled off, a normal notification behind another
// window stays in the list unseen.
void Service::dispatch(WallTime now, const foundation::Notification& n, const foundation::NotifySettings& settings) {
  const bool quiet = WithinQuietHours(settings.QuietHours, now);
  if (n.Priority == kPriorityNormal) {
    if (quiet) return;
    const bool foreground = deps_.native ? deps_.native->Foreground() : true;
    if (foreground) {
      if (deps_.emitter) deps_.emitter->Toast(n, false);
    } else if (settings.NativeEnabled && deps_.native) {
      deps_.native->Send(n);
    }
    return;
  }
  if (n.Priority == kPriorityStrong) {
    if (quiet && !settings.QuietHours.AllowStrong) return;
    if (settings.NativeEnabled && deps_.native) deps_.native->Send(n);
    if (deps_.emitter) deps_.emitter->Toast(n, true);
  }
  // Low priority: listed only.
}

std::vector<foundation::Notification> Service::List() {
  if (!deps_.repo) return {};
  auto list = deps_.repo->List(kMaxRows);
  if (!list) {
    if (deps_.logger) deps_.logger->Warnf("[Notification] list failed: {}", list.error().Text());
    return {};
  }
  return std::move(*list);
}

Status Service::MarkRead(const std::string& id) {
  if (!deps_.repo) return Ok();
  // TRY returns on a store error, so the signal below follows a successful call. An unknown id
  // counts as success and still signals.
  TRY(deps_.repo->MarkRead(id, clock_.NowUnixMillis()));
  signalUpdated();
  return Ok();
}

Status Service::MarkAllRead() {
  if (!deps_.repo) return Ok();
  TRY(deps_.repo->MarkAllRead(clock_.NowUnixMillis()));
  signalUpdated();
  return Ok();
}

Status Service::Remove(const std::string& id) {
  if (!deps_.repo) return Ok();
  TRY(deps_.repo->Remove(id));
  signalUpdated();
  return Ok();
}

Result<int64_t> Service::Prune() {
  if (!deps_.repo) return 0;
  // Passes the full time rather than milliseconds, because the store reckons its age limits in
  // local calendar days.
  return deps_.repo->Prune(clock_.Now());
}

}  // namespace pelora::kernel
