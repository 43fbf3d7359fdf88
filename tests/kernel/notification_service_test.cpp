// The notification service end to end: a real store, the shell bridge over a recording shell, a
// manual clock in a fixed time zone.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "kernel/notification/service.h"
#include "kernel/notification/shell_bridge.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"
#include "support/local_time.h"

namespace pelora::kernel {
namespace {

using pelora::testing::RecordingNotifier;
using pelora::testing::RecordingShellContext;
using pelora::testing::TempDir;

using pelora::testing::LocalTime;

// Pushes requests through a service wired to a real store and checks what comes out at three
// points: rows in the repository, events on the recording shell and native notices at the
// recording notifier. Tests steer the outcome through the settings object, the notifier's
// availability and the clock, which moves only when a test sets or advances it, so merge windows
// and daily limits can be hit exactly. Settings are changed under the same mutex the provider
// locks when the service asks for them. The fixture's shell is started before the first push; a
// separate test covers a shell that was not.
class FixedSettings final : public SettingsProvider {
 public:
  foundation::NotifySettings GetNotifySettings() override {
    // The return value is copied while the lock is held, so a push on another thread sees one
    // whole set of settings and not a half-changed one.
    std::lock_guard lock(mu_);
    return s;
  }
  std::mutex mu_;
  // Tests that leave the settings alone run with the defaults.
  foundation::NotifySettings s = foundation::DefaultNotifySettings();
};

class NotificationService : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, because the expected quiet hours and midnights
  // are local times and must not depend on the machine's zone.
  static void SetUpTestSuite() {
    // POSIX counts the offset westwards, so CST-8 lies eight hours ahead of UTC: local 12:00 is
    // 04:00 UTC. The last argument replaces a TZ that is already set.
    setenv("TZ", "CST-8", 1);
    tzset();
  }

  void SetUp() override {
    // Noon lies inside the 11:00 to 13:00 quiet hours of the dispatch matrix, so changing this
    // time changes what that test means.
    clock_.SetWall(LocalTime(2024, 3, 5, 12, 0));
    auto repo = Repository::Open((dir_ / "notifications.db").string());
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs with an
    // empty repo_.
    ASSERT_TRUE(repo);
    // Ownership becomes shared because the fixture keeps using the store beside the service, and
    // some tests put a second service on it.
    repo_ = std::shared_ptr<Repository>(std::move(*repo));
    // Without the start the bridge shows nothing, as the test of an unstarted context checks.
    shell_ctx_.Start();
    notifier_ = std::make_shared<RecordingNotifier>();
    bridge_ = std::make_shared<ShellBridge>(shell_ctx_.Provider(), notifier_);
    settings_ = std::make_shared<FixedSettings>();
    logger_ = foundation::Logger::NewLoggerWithDir((dir_ / "logs").string(), clock_);
    Rebuild();
  }

  // One bridge takes both the native and the emitter role, so events and native notices come from
  // the same object. The clock goes in as a plain pointer to the fixture's member and must outlive
  // the service.
  void Rebuild() {
    svc_ = std::make_unique<Service>(ServiceDeps{.repo = repo_,
                                                 .native = bridge_,
                                                 .emitter = bridge_,
                                                 .settings = settings_,
                                                 .limiter = std::make_shared<Limiter>(),
                                                 .logger = logger_,
                                                 .clock = &clock_});
  }

  Result<foundation::Notification> Push(PushRequest req) { return svc_->Push(Context::Background(), req); }

  // Counts since the last ClearShell, or since the start of the test if there was none.
  size_t Toasts() { return shell_ctx_.shell().Events(kEventToast).size(); }
  size_t Updates() { return shell_ctx_.shell().Events(kEventUpdated).size(); }
  size_t Natives() { return notifier_->Sent().size(); }
  // Dereferences the result directly, so it is meant for an open store. The count covers the whole
  // table, whichever service wrote the rows.
  int64_t Rows() { return *repo_->Count(); }
  // Empties both recorders but leaves the stored rows, so a loop can check events per round and
  // rows over all rounds.
  void ClearShell() {
    shell_ctx_.shell().Clear();
    notifier_->Clear();
  }

  // Declared first and therefore destroyed last, so the directory outlives the store and the
  // logger that work in it.
  TempDir dir_;
  ManualClock clock_;
  std::shared_ptr<Repository> repo_;
  RecordingShellContext shell_ctx_;
  std::shared_ptr<RecordingNotifier> notifier_;
  std::shared_ptr<ShellBridge> bridge_;
  std::shared_ptr<FixedSettings> settings_;
  std::shared_ptr<foundation::Logger> logger_;
  // Declared last and therefore destroyed first, while the clock it was given a pointer to still
  // exists.
  std::unique_ptr<Service> svc_;
};

TEST_F(NotificationService, BlankTitleFailsAndStoresNothing) {
  // The title is not an empty string but only spaces and a tab, so the check has to look at the
  // trimmed text. It also has to come before the insert and the events.
  auto r = Push({.Source = "system", .EventKey = "system.index.failed", .Title = "  \t "});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "通知标题不能为空");
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(shell_ctx_.shell().Events().empty());
}

// Each row changes one setting of the defaults and pushes a request that this setting must stop.
// The error is checked by identity as well as text, since callers tell suppression from real
// failures by it.
TEST_F(NotificationService, SuppressionBySettings) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*tweak)(foundation::NotifySettings&);
    PushRequest req;
  };
  // The sources show how the switches are chosen: an empty source falls under the system switch,
  // and an unknown one such as backup under the plugin switch. The progress row needs both a group
  // key and a progress value.
  const Case cases[] = {
      {"master off", [](foundation::NotifySettings& s) { s.MasterEnabled = false; },
       {.Source = "system", .EventKey = "system.index.failed", .Title = "t"}},
      {"plugin switch off", [](foundation::NotifySettings& s) { (*s.SourceSwitches)["plugin"] = false; },
       {.Source = "plugin:x", .Title = "t"}},
      {"unknown source counts as plugin", [](foundation::NotifySettings& s) { (*s.SourceSwitches)["plugin"] = false; },
       {.Source = "backup", .Title = "t"}},
      {"system switch off", [](foundation::NotifySettings& s) { (*s.SourceSwitches)["system"] = false; },
       {.Source = "", .Title = "t"}},
      {"todo switch off", [](foundation::NotifySettings& s) { (*s.SourceSwitches)["todo"] = false; },
       {.Source = "todo", .Title = "t"}},
      {"progress off", [](foundation::NotifySettings& s) { s.ProgressEnabled = false; },
       {.Source = "system", .Title = "t", .GroupKey = "g", .Progress = 30}},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(settings_->mu_);
      // Back to the defaults first, otherwise the master switch turned off by the first row would
      // also suppress the later ones and hide what they test.
      settings_->s = foundation::DefaultNotifySettings();
      c.tweak(settings_->s);
    }
    auto r = Push(c.req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), kErrSuppressed)) << c.name;
    EXPECT_EQ(r.error().Text(), "notification suppressed");
    // Nothing is cleared between the rounds, so a row or event leaked by an earlier case would
    // still show here.
    EXPECT_EQ(Rows(), 0) << c.name;
    EXPECT_TRUE(shell_ctx_.shell().Events().empty()) << c.name;
    EXPECT_EQ(Natives(), 0u) << c.name;
  }
}

TEST_F(NotificationService, NoStoreSuppressesAndOtherOperationsDoNothing) {
  // Only an emitter and a clock are given. The missing store alone has to turn a push into a
  // suppression, and the other dependencies must not be needed to get that far.
  Service svc(ServiceDeps{.emitter = bridge_, .clock = &clock_});
  auto r = svc.Push(Context::Background(), {.Title = "t"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrSuppressed));
  EXPECT_TRUE(svc.List().empty());
  // Without a store, marking and removing count as done, and pruning reports zero rows.
  EXPECT_TRUE(svc.MarkRead("x"));
  EXPECT_TRUE(svc.MarkAllRead());
  EXPECT_TRUE(svc.Remove("x"));
  EXPECT_EQ(*svc.Prune(), 0);
  // An emitter is present, so this shows that no update is announced when there is no store to
  // change.
  EXPECT_TRUE(shell_ctx_.shell().Events().empty());
}

TEST_F(NotificationService, UninitialisedSettingsAndNoProviderUseDefaults) {
  {
    std::lock_guard lock(settings_->mu_);
    settings_->s = foundation::NotifySettings{};  // not initialised: master off as stored, defaults apply
  }
  ASSERT_TRUE(Push({.Source = "plugin:x", .Title = "t"}));
  // Has no shell, settings, limiter or logger, only the shared store and the clock; the push must
  // still be stored.
  Service bare(ServiceDeps{.repo = repo_, .clock = &clock_});
  ASSERT_TRUE(bare.Push(Context::Background(), {.Source = "todo", .Title = "t2"}));
  // One row from the fixture's service and one from the bare one, both in the same store.
  EXPECT_EQ(Rows(), 2);
}

// Crosses priority, window state, native switch, daemon and quiet hours. Two rows are easily
// confused: a minimised normal entry is dropped when native notices are switched off, but falls
// back to a toast when they are on and no daemon answers. A strong entry gets its toast in both
// cases.
TEST_F(NotificationService, DispatchMatrix) {
  struct Case {
    const char* name;
    int64_t priority;
    bool minimised;
    bool native_enabled;
    bool daemon;
    bool quiet;
    bool allow_strong;
    int toasts;
    bool strong;
    int natives;
  };
  const Case cases[] = {
      {"low: listed only", 1, false, true, true, false, true, 0, false, 0},
      {"normal in front: toast", 2, false, true, true, false, true, 1, false, 0},
      {"normal minimised: native", 2, true, true, true, false, true, 0, false, 1},
      {"normal minimised, native off: nothing", 2, true, false, true, false, true, 0, false, 0},
      {"normal minimised, no daemon: toast", 2, true, true, false, false, true, 1, false, 0},
      {"normal in quiet hours: nothing", 2, false, true, true, true, true, 0, false, 0},
      {"strong: native and strong toast", 3, false, true, true, false, true, 1, true, 1},
      {"strong minimised: native and strong toast", 3, true, true, true, false, true, 1, true, 1},
      {"strong, native off: strong toast", 3, true, false, true, false, true, 1, true, 0},
      {"strong, no daemon: strong toast", 3, true, true, false, false, true, 1, true, 0},
      {"strong in quiet hours, allowed", 3, false, true, true, true, true, 1, true, 1},
      {"strong in quiet hours, not allowed", 3, false, true, true, true, false, 0, false, 0},
  };
  // Numbers the event keys from matrix.0 to matrix.11.
  int i = 0;
  for (const Case& c : cases) {
    {
      std::lock_guard lock(settings_->mu_);
      settings_->s = foundation::DefaultNotifySettings();
      settings_->s.NativeEnabled = c.native_enabled;
      // The clock stands at noon, inside this window, so the Enabled flag alone decides whether a
      // case runs in quiet hours.
      settings_->s.QuietHours = {.Enabled = c.quiet, .Start = "11:00", .End = "13:00", .AllowStrong = c.allow_strong};
    }
    shell_ctx_.shell().SetMinimised(c.minimised);
    notifier_->SetAvailable(c.daemon);
    // Drops the events of the previous case, so the counts below belong to one push.
    ClearShell();
    // A fresh event key each time so that nothing merges.
    auto r = Push({.Source = "system", .EventKey = "matrix." + std::to_string(i++), .Title = c.name,
                   .Content = "正文", .Link = "settings.index", .Priority = c.priority});
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Priority, c.priority);
    // The list update goes out for each stored entry, even in the cases where nothing is
    // displayed.
    EXPECT_EQ(Updates(), 1u) << c.name;
    const auto toasts = shell_ctx_.shell().Events(kEventToast);
    EXPECT_EQ(toasts.size(), static_cast<size_t>(c.toasts)) << c.name;
    // Cases without a toast have no payload to look at; the size check above has already judged
    // them.
    if (!toasts.empty()) {
      EXPECT_NE(toasts[0].arg_json.find(c.strong ? R"("strong":true)" : R"("strong":false)"), std::string::npos)
          << c.name;
    }
    const auto sent = notifier_->Sent();
    EXPECT_EQ(sent.size(), static_cast<size_t>(c.natives)) << c.name;
    if (!sent.empty()) {
      // The native notice carries the entry's own ID, which ties it to the stored row.
      EXPECT_EQ(sent[0].id, r->ID);
      EXPECT_EQ(sent[0].title, c.name);
      EXPECT_EQ(sent[0].body, "正文");
      EXPECT_EQ(sent[0].subtitle, "");
      EXPECT_EQ(sent[0].category, "");
      // The link travels as data beside the visible text.
      EXPECT_EQ(sent[0].data, (std::map<std::string, std::string>{{"link", "settings.index"}}));
    }
  }
  // All twelve cases leave a row, including those shown nowhere: quiet hours and a missing daemon
  // affect display, not storage.
  EXPECT_EQ(Rows(), static_cast<int64_t>(std::size(cases)));
}

TEST_F(NotificationService, QuietHoursFollowTheLocalClock) {
  {
    std::lock_guard lock(settings_->mu_);
    // The start is later than the end, so the window runs over midnight.
    settings_->s.QuietHours = {.Enabled = true, .Start = "22:00", .End = "08:00", .AllowStrong = true};
  }
  // 23:30 local is 15:30 UTC. Compared in UTC it would fall outside the window and the toast would
  // wrongly appear.
  clock_.SetWall(LocalTime(2024, 3, 5, 23, 30));
  ASSERT_TRUE(Push({.EventKey = "a", .Title = "t", .Priority = 2}));
  EXPECT_EQ(Toasts(), 0u);
  // The end is exclusive: at exactly 08:00 the quiet hours are over. In UTC this is midnight,
  // which would still be inside.
  clock_.SetWall(LocalTime(2024, 3, 6, 8, 0));
  ASSERT_TRUE(Push({.EventKey = "b", .Title = "t", .Priority = 2}));
  EXPECT_EQ(Toasts(), 1u);
}

// Fixes the exact bytes of the payload: field order, escaping of angle brackets and ampersand, and
// which fields may be absent. The second half then checks that a real push sends this same text.
TEST_F(NotificationService, ToastPayload) {
  foundation::Notification n;
  n.ID = "1-abc";
  n.Title = "插件连续崩溃已停止自动重启";
  n.Content = "a<b>&c";
  n.Priority = 3;
  n.Category = "alert";
  n.Level = "error";
  // No link and no action are set, so neither key appears. The raw string keeps the backslash of
  // each escape as a character of the expected text.
  EXPECT_EQ(ToastPayloadJSON(n, true),
            R"({"id":"1-abc","title":"插件连续崩溃已停止自动重启","content":"a\u003cb\u003e\u0026c","priority":3,)"
            R"("category":"alert","level":"error","strong":true})");
  // With link and action set both keys follow after strong; the action's empty label is left out.
  n.Link = "settings.plugins";
  n.Action = foundation::NotificationAction{.Type = "open", .Target = "plugins"};
  EXPECT_EQ(ToastPayloadJSON(n, false),
            R"({"id":"1-abc","title":"插件连续崩溃已停止自动重启","content":"a\u003cb\u003e\u0026c","priority":3,)"
            R"("category":"alert","level":"error","strong":false,"link":"settings.plugins",)"
            R"("action":{"type":"open","target":"plugins"}})");

  auto r = Push({.Source = "system", .EventKey = "system.index.failed", .Title = "索引构建失败",
                 .Content = "disk", .Link = "settings.index"});
  ASSERT_TRUE(r);
  const auto toasts = shell_ctx_.shell().Events(kEventToast);
  ASSERT_EQ(toasts.size(), 1u);
  // The request gave no priority, yet a toast that is not strong appears, so the event key
  // supplied one that is displayed.
  EXPECT_EQ(toasts[0].arg_json, ToastPayloadJSON(*r, false));
  const auto updates = shell_ctx_.shell().Events(kEventUpdated);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].arg_json, "null");
}

// The request names only source, event key and texts. Category, priority, lifecycle and level come
// from what the service knows about the event key, and the blanks around source and title are cut
// off.
TEST_F(NotificationService, StoredEntryAndId) {
  auto r = Push({.Source = " plugin:vector ", .EventKey = "system.plugin.crash_loop", .Title = " 插件连续崩溃已停止自动重启 ",
                 .Content = "插件 vector 连续多次致命崩溃", .Link = "settings.plugins"});
  ASSERT_TRUE(r);
  // The clock has not moved since the push, so this is the very time the entry was stamped with.
  const int64_t now_ms = clock_.NowUnixMillis();
  // The ID is the push time, a dash and twelve lower-case hex digits; noon on this day gives
  // 1709611200000 before the dash.
  EXPECT_TRUE(r->ID.starts_with(std::to_string(now_ms) + "-")) << r->ID;
  const std::string hex = r->ID.substr(r->ID.find('-') + 1);
  EXPECT_EQ(hex.size(), 12u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Read back through the store, since the returned value alone would not show what was saved.
  auto list = svc_->List();
  ASSERT_EQ(list.size(), 1u);
  const foundation::Notification& n = list[0];
  EXPECT_EQ(n.ID, r->ID);
  EXPECT_EQ(n.Source, "plugin:vector");
  EXPECT_EQ(n.Category, "alert");
  EXPECT_EQ(n.Priority, 3);
  EXPECT_EQ(n.Lifecycle, "actionable");
  EXPECT_EQ(n.Title, "插件连续崩溃已停止自动重启");
  EXPECT_EQ(n.Level, "error");
  EXPECT_EQ(n.Occurrences, 1);
  EXPECT_EQ(n.CreatedAt, now_ms);
  EXPECT_EQ(n.UpdatedAt, now_ms);
  EXPECT_EQ(n.Status, "sent");
  EXPECT_FALSE(n.Read);
}

TEST_F(NotificationService, RepeatsMergeWithinTheWindow) {
  const PushRequest req{.Source = "system", .EventKey = "system.index.completed", .Title = "索引构建完成",
                        .Content = "本次索引 10 个文件", .Priority = 2};
  auto first = Push(req);
  ASSERT_TRUE(first);
  // Three seconds after the first push is still inside the merge window.
  clock_.Advance(seconds(3));
  PushRequest again = req;
  again.Content = "本次索引 12 个文件";
  auto second = Push(again);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->Content, "本次索引 12 个文件");
  EXPECT_EQ(second->Source, "system");
  EXPECT_EQ(second->EventKey, "system.index.completed");
  EXPECT_EQ(second->Priority, 2);
  EXPECT_EQ(second->CreatedAt, 0);  // a merged answer carries only its identity and texts
  EXPECT_EQ(Rows(), 1);
  auto list = svc_->List();
  EXPECT_EQ(list[0].Occurrences, 2);
  EXPECT_EQ(list[0].Content, "本次索引 12 个文件");
  EXPECT_EQ(list[0].UpdatedAt, clock_.NowUnixMillis());
  EXPECT_EQ(Updates(), 2u);
  EXPECT_EQ(Toasts(), 1u);  // a merged repeat is never shown again

  // A read entry becomes unread again on a repeat; an empty content keeps the stored one.
  ASSERT_TRUE(svc_->MarkAllRead());
  // Seven seconds after the first push but four after the latest occurrence, and the repeat still
  // merges.
  clock_.Advance(seconds(4));
  PushRequest blank = req;
  blank.Content = "";
  ASSERT_TRUE(Push(blank));
  // Occurrences go from 2 to 3, and the read mark set just before is gone.
  list = svc_->List();
  EXPECT_EQ(list[0].Occurrences, 3);
  EXPECT_FALSE(list[0].Read);
  EXPECT_EQ(list[0].Content, "本次索引 12 个文件");

  // 6 s after the last occurrence: a new entry.
  clock_.Advance(seconds(6));
  auto third = Push(req);
  ASSERT_TRUE(third);
  // The request is the same as the first one, so only the elapsed time can have caused the new ID.
  EXPECT_NE(third->ID, first->ID);
  EXPECT_EQ(Rows(), 2);
  EXPECT_EQ(Toasts(), 2u);

  // Another group key is another merge key.
  PushRequest grouped = req;
  // No time passes after the previous push, so the group key alone keeps this one from merging.
  grouped.GroupKey = "other";
  ASSERT_TRUE(Push(grouped));
  EXPECT_EQ(Rows(), 3);
}

TEST_F(NotificationService, ProgressSteps) {
  {
    std::lock_guard lock(settings_->mu_);
    // Needed because a progress push is suppressed while this switch is off.
    settings_->s.ProgressEnabled = true;
  }
  const PushRequest step{.Source = "system", .EventKey = "system.backup.completed", .Title = "备份",
                         .GroupKey = "backup-1", .Progress = 10};
  auto first = Push(step);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Category, "progress");
  EXPECT_EQ(first->Lifecycle, "progress");
  const size_t toasts_after_first = Toasts();  // priority 2 of the rule: shown once
  EXPECT_EQ(toasts_after_first, 1u);
  EXPECT_EQ(Updates(), 1u);

  // 2 s later and 5 points further: not written.
  clock_.Advance(seconds(2));
  PushRequest s2 = step;
  // Five points and two seconds are both too little. The push still succeeds, but its answer shows
  // the stored 10 and not the 15 that was offered.
  s2.Progress = 15;
  s2.Content = "15%";
  auto r2 = Push(s2);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->ID, first->ID);
  EXPECT_EQ(r2->Progress, 10);
  EXPECT_EQ(Updates(), 1u);

  // 12 points further at once: written.
  PushRequest s3 = step;
  // The skipped 15 was not written, so the distance counts from 10.
  s3.Progress = 22;
  s3.Content = "22%";
  s3.Action = foundation::NotificationAction{.Type = "cancel"};
  auto r3 = Push(s3);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->Progress, 22);
  // Only the first push and this one count; the skipped step leaves no occurrence.
  EXPECT_EQ(r3->Occurrences, 2);
  EXPECT_EQ(Updates(), 2u);
  auto list = svc_->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Progress, 22);
  EXPECT_EQ(list[0].Content, "22%");
  EXPECT_EQ(list[0].Action->Type, "cancel");
  EXPECT_EQ(list[0].UpdatedAt, clock_.NowUnixMillis());
  EXPECT_EQ(list[0].Occurrences, 2);

  // 5 s later with the same progress: written (time alone is enough).
  clock_.Advance(seconds(5));
  ASSERT_TRUE(Push(s3));
  EXPECT_EQ(Updates(), 3u);
  EXPECT_EQ(Toasts(), toasts_after_first);  // a progress step is never displayed again
  EXPECT_EQ(Rows(), 1);

  // After 24 h without an update the group starts a new entry.
  clock_.Advance(hours(25));
  auto fresh = Push(s3);
  ASSERT_TRUE(fresh);
  // The group key is unchanged, so the old entry was passed over for its age and left in the
  // store.
  EXPECT_NE(fresh->ID, first->ID);
  EXPECT_EQ(Rows(), 2);
}

TEST_F(NotificationService, DailyCapPerPluginSinceLocalMidnight) {
  {
    std::lock_guard lock(settings_->mu_);
    settings_->s.DailyCapPerPlugin = 3;
  }
  clock_.SetWall(LocalTime(2024, 3, 5, 23, 0));
  // 23:00 local and 00:30 the next morning are 15:00 and 16:30 UTC on one and the same UTC day. A
  // cap counted by UTC days would include this row and stop the pushes below too early.
  ASSERT_TRUE(Push({.Source = "plugin:x", .EventKey = "k1", .Title = "yesterday"}));
  clock_.SetWall(LocalTime(2024, 3, 6, 0, 30));  // a new local day
  ASSERT_TRUE(Push({.Source = "plugin:x", .EventKey = "k1", .Title = "t"}));
  clock_.Advance(seconds(1));
  ASSERT_TRUE(Push({.Source = "plugin:x", .EventKey = "k1", .Title = "t"}));  // merged: no new row
  ASSERT_TRUE(Push({.Source = "plugin:x", .EventKey = "k2", .Title = "t"}));
  ASSERT_TRUE(Push({.Source = "x", .EventKey = "k3", .Title = "t"}));  // normalised to plugin:x
  // k1, k2 and k3 make three: the merged repeat added no row and yesterday's entry lies before
  // midnight. The cap is now reached.
  EXPECT_EQ(*repo_->CountBySourceSince("plugin:x", LocalMidnightMillis(clock_.Now())), 3);
  auto over = Push({.Source = "plugin:x", .EventKey = "k4", .Title = "t"});
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), kErrSuppressed));
  // Other plugins and the system are not capped by plugin:x.
  ASSERT_TRUE(Push({.Source = "plugin:y", .EventKey = "k4", .Title = "t"}));
  // Five entries exceed the cap of three, with distinct keys so that they do not merge.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Push({.Source = "system", .EventKey = fmt::format("s{}", i), .Title = "t"}));
  // The next local day starts afresh.
  clock_.SetWall(LocalTime(2024, 3, 7, 0, 0, 1));
  // k4 was refused the day before and is accepted one second after midnight.
  ASSERT_TRUE(Push({.Source = "plugin:x", .EventKey = "k4", .Title = "t"}));

  // The logger is closed before its files are read, so the search runs over finished files.
  logger_->Close();
  std::string logs;
  // All files in the directory are joined, which keeps the test independent of how log files are
  // named or split.
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "logs")) logs += pelora::testing::ReadFile(e.path());
  EXPECT_NE(logs.find("[Notification] daily cap reached for plugin:x, suppressed: k4"), std::string::npos) << logs;
}

TEST_F(NotificationService, ScheduledSkipsCapMergeAndDisplay) {
  {
    std::lock_guard lock(settings_->mu_);
    settings_->s.DailyCapPerPlugin = 1;
  }
  // Three identical requests would normally merge, run into the cap of one and show a strong
  // toast, as this event key has priority 3. The time one minute ahead must prevent all of that.
  const PushRequest req{.Source = "plugin:x", .EventKey = "system.plugin.crash_loop", .Title = "later",
                        .ScheduledAt = clock_.NowUnixMillis() + 60000};
  for (int i = 0; i < 3; ++i) {
    auto r = Push(req);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->Status, "scheduled");
  }
  EXPECT_EQ(Rows(), 3);
  EXPECT_EQ(Updates(), 3u);
  EXPECT_EQ(Toasts(), 0u);
  EXPECT_EQ(Natives(), 0u);
}

TEST_F(NotificationService, BeforeTheStartHookStoresAndShowsNothing) {
  // Start is deliberately not called on this context.
  RecordingShellContext not_started;
  auto notifier = std::make_shared<RecordingNotifier>();
  auto bridge = std::make_shared<ShellBridge>(not_started.Provider(), notifier);
  EXPECT_FALSE(bridge->Foreground());
  Service svc(ServiceDeps{.repo = repo_, .native = bridge, .emitter = bridge, .settings = settings_,
                          .limiter = std::make_shared<Limiter>(), .clock = &clock_});
  // Priority 1 is listed only, 2 normally gives a toast and 3 a native notice as well, so each
  // display path is tried.
  for (int64_t p : {1, 2, 3}) {
    ASSERT_TRUE(svc.Push(Context::Background(), {.EventKey = fmt::format("k{}", p), .Title = "t", .Priority = p}));
  }
  EXPECT_EQ(Rows(), 3);
  // This covers list updates as well as toasts: before the start no event of either kind is sent.
  EXPECT_TRUE(not_started.shell().Events().empty());
  EXPECT_TRUE(notifier->Sent().empty());
}

// The shell throws on use and the notifier fails to deliver. The entries must be stored and the
// calls succeed all the same, and a foreground query that cannot be answered counts as not in
// front.
TEST_F(NotificationService, FailingShellNeverReachesTheCaller) {
  shell_ctx_.shell().SetThrowing(true);
  notifier_->SetDelivering(false);
  for (int64_t p : {2, 3}) {
    ASSERT_TRUE(Push({.EventKey = fmt::format("k{}", p), .Title = "t", .Priority = p}));
  }
  EXPECT_EQ(Rows(), 2);
  EXPECT_TRUE(svc_->MarkAllRead());
  EXPECT_FALSE(bridge_->Foreground());
}

TEST_F(NotificationService, ListMarkRemovePrune) {
  ASSERT_TRUE(Push({.EventKey = "a", .Title = "first"}));
  // Gives the entries different creation times, so that newest first is a definite order.
  clock_.Advance(seconds(1));
  auto second = Push({.EventKey = "b", .Title = "second"});
  ASSERT_TRUE(second);
  auto list = svc_->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Title, "second");
  // The update count below starts from zero here.
  ClearShell();

  // An unknown id is no error, and the update is announced even though no row changed.
  ASSERT_TRUE(svc_->MarkRead("no-such-id"));
  EXPECT_EQ(Updates(), 1u);
  ASSERT_TRUE(svc_->MarkRead(second->ID));
  EXPECT_EQ(svc_->List()[0].ReadAt, clock_.NowUnixMillis());
  ASSERT_TRUE(svc_->MarkAllRead());
  ASSERT_TRUE(svc_->Remove(second->ID));
  // Two MarkRead calls, MarkAllRead and Remove announce one update each.
  EXPECT_EQ(Updates(), 4u);
  EXPECT_EQ(svc_->List().size(), 1u);

  // Read 31 days later: pruned.
  clock_.Advance(hours(24 * 31));
  // The entry left over is the first one, which MarkAllRead had marked as read.
  EXPECT_EQ(*svc_->Prune(), 1);
  EXPECT_TRUE(svc_->List().empty());
}

// An unavailable store is a real failure and not a suppression, so the push has to return the
// repository error. List has no way to report it and comes back empty.
TEST_F(NotificationService, ClosedStoreFailsPushAndListIsEmpty) {
  ASSERT_TRUE(repo_->Close());
  auto r = Push({.Title = "t"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrRepositoryUnavailable));
  EXPECT_TRUE(svc_->List().empty());
  EXPECT_FALSE(svc_->MarkRead("x"));
  // Failed operations must not tell the shell that something changed.
  EXPECT_EQ(Updates(), 0u);
}

// Eight threads push the same request 25 times each. The clock stands still, so all 200 fall into
// one merge window: one creates the row and is shown, the other 199 raise its count. Two threads
// that both found no entry would show up as a second row.
TEST_F(NotificationService, ConcurrentRepeatsFoldIntoOneEntry) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(Push({.Source = "system", .EventKey = "system.index.completed", .Title = "t", .Priority = 2}));
      }
    });
  }
  // Destroying a jthread joins it, so the checks below start only after the last push.
  threads.clear();
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(svc_->List()[0].Occurrences, 200);
  EXPECT_EQ(Toasts(), 1u);
  EXPECT_EQ(Updates(), 200u);
}

}  // namespace
}  // namespace pelora::kernel
