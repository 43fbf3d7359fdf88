// The bound notification service over the real notification center and the real settings service.
#include "app/notification_service.h"

#include <gtest/gtest.h>

#include "kernel/notification/shell_bridge.h"
#include "storage/database/db.h"
#include "storage/repository/config_repo.h"
#include "storage/service/settings_service.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace pelora::app {
namespace {

using pelora::testing::RecordingNotifier;
using pelora::testing::RecordingShellContext;
using pelora::testing::TempDir;

// Members are destroyed in reverse order: bound_ and svc_ go before the settings and repository
// they were built over, and before the clock whose address svc_ holds. dir_ is declared first so
// that the folder goes last, after the databases in it.
class BoundNotificationService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings must be open first, since cs_ feeds both SettingsFromConfig and the bound
    // service. One bridge is both native and emitter, so update events end up in shell_, where
    // Updates() counts them.
    OpenConfig();
    auto repo = kernel::Repository::Open((dir_ / "data" / "notifications.db").string());
    ASSERT_TRUE(repo);
    repo_ = std::shared_ptr<kernel::Repository>(std::move(*repo));
    shell_.Start();
    auto bridge = std::make_shared<kernel::ShellBridge>(shell_.Provider(), std::make_shared<RecordingNotifier>());
    svc_ = std::make_shared<kernel::Service>(kernel::ServiceDeps{
        .repo = repo_,
        .native = bridge,
        .emitter = bridge,
        .settings = kernel::SettingsFromConfig(cs_),
        .limiter = std::make_shared<kernel::Limiter>(),
        .clock = &clock_});
    bound_ = std::make_unique<NotificationService>(svc_, cs_);
  }

  // Opens pebble.db, or reopens it. The settings service is dropped before the database because
  // its ConfigRepo was given db_; on the first call both are null and the resets do nothing.
  // Whoever else holds cs_ must let go before a reopen.
  void OpenConfig() {
    cs_.reset();
    db_.reset();
    auto db = storage::DB::NewDB((dir_ / "pebble.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::shared_ptr<storage::DB>(std::move(*db));
    cs_ = std::make_shared<storage::ConfigService>(std::make_shared<storage::ConfigRepo>(db_), nullptr, clock_);
  }

  // Counts the update events since the recording shell was last cleared.
  size_t Updates() { return shell_.shell().Events(kernel::kEventUpdated).size(); }

  TempDir dir_;
  ManualClock clock_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<storage::ConfigService> cs_;
  std::shared_ptr<kernel::Repository> repo_;
  RecordingShellContext shell_;
  std::shared_ptr<kernel::Service> svc_;
  std::unique_ptr<NotificationService> bound_;
};

TEST_F(BoundNotificationService, ListMarkAndDismiss) {
  auto a = svc_->Push(Context::Background(), {.Source = "system", .EventKey = "system.index.completed",
                                               .Title = "索引构建完成", .Content = "本次索引 3 个文件",
                                               .Link = "settings.index"});
  ASSERT_TRUE(a);
  // Makes the second push later than the first; the list comes newest first, so b is at index 0
  // and a at index 1.
  clock_.Advance(seconds(1));
  auto b = svc_->Push(Context::Background(), {.Source = "system", .EventKey = "system.index.failed",
                                               .Title = "索引构建失败", .Content = "disk gone"});
  ASSERT_TRUE(b);
  auto list = bound_->GetNotifications();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Title, "索引构建失败");
  EXPECT_EQ(list[1].Content, "本次索引 3 个文件");
  shell_.shell().Clear();

  // An unknown id is a success and still emits an update; with the mark of a, the mark of all and
  // the dismissal, that makes the four counted below.
  ASSERT_TRUE(bound_->MarkNotificationRead("no-row-has-this-id"));
  EXPECT_EQ(Updates(), 1u);
  ASSERT_TRUE(bound_->MarkNotificationRead(a->ID));
  EXPECT_TRUE(bound_->GetNotifications()[1].Read);
  ASSERT_TRUE(bound_->MarkAllNotificationsRead());
  EXPECT_TRUE(bound_->GetNotifications()[0].Read);
  ASSERT_TRUE(bound_->DismissNotification(b->ID));
  EXPECT_EQ(Updates(), 4u);
  list = bound_->GetNotifications();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, a->ID);
}

TEST_F(BoundNotificationService, SettingsAreNormalisedSavedAndObeyed) {
  foundation::NotifySettings s;  // not initialised: marked so by the save
  s.MasterEnabled = true;
  s.NativeEnabled = false;
  // A partial map: the sources left out come back as true and plugin stays false. In the same way
  // the empty quiet hours come back as 22:00 and 08:00, and the cap of 0 as 200.
  s.SourceSwitches = std::map<std::string, bool>{{"plugin", false}};
  s.QuietHours = {.Enabled = true, .Start = "", .End = "", .AllowStrong = false};
  s.DailyCapPerPlugin = 0;
  ASSERT_TRUE(bound_->SetNotifySettings(s));
  foundation::NotifySettings got = bound_->GetNotifySettings();
  EXPECT_TRUE(got.Initialized);
  EXPECT_TRUE(got.MasterEnabled);
  EXPECT_FALSE(got.NativeEnabled);
  EXPECT_EQ(*got.SourceSwitches, (std::map<std::string, bool>{
                                     {"official", true}, {"plugin", false}, {"system", true}, {"todo", true}}));
  EXPECT_EQ(got.QuietHours.Start, "22:00");
  EXPECT_EQ(got.QuietHours.End, "08:00");
  EXPECT_EQ(got.DailyCapPerPlugin, 200);

  // The center reads the same settings: plugin notifications are switched off.
  auto r = svc_->Push(Context::Background(), {.Source = "plugin:x", .Title = "t"});
  // The source plugin:x falls under the switch named plugin, so its push fails with
  // kErrSuppressed, while the system source still gets through.
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kernel::kErrSuppressed));
  EXPECT_TRUE(svc_->Push(Context::Background(), {.Source = "system", .Title = "t"}));

  // Saved in the settings document: a new settings service reads them back.
  ASSERT_TRUE(bound_->SetBriefingEnabled(true));
  EXPECT_TRUE(bound_->GetBriefingEnabled());
  // Both were built over cs_, so they go before OpenConfig replaces the settings service and its
  // database.
  bound_.reset();
  svc_.reset();
  OpenConfig();
  NotificationService reopened(nullptr, cs_);
  EXPECT_EQ(reopened.GetNotifySettings(), got);
  EXPECT_TRUE(reopened.GetBriefingEnabled());
  ASSERT_TRUE(reopened.SetBriefingEnabled(false));
  EXPECT_FALSE(reopened.GetBriefingEnabled());
}

// With null collaborators, reads give empty or default values and writes report success without
// keeping anything: the briefing switch set to true still reads false.
TEST(BoundNotificationServiceAbsent, WithoutCollaborators) {
  NotificationService bound(nullptr, nullptr);
  EXPECT_TRUE(bound.GetNotifications().empty());
  EXPECT_TRUE(bound.MarkNotificationRead("x"));
  EXPECT_TRUE(bound.MarkAllNotificationsRead());
  EXPECT_TRUE(bound.DismissNotification("x"));
  EXPECT_EQ(bound.GetNotifySettings(), foundation::DefaultNotifySettings());
  EXPECT_TRUE(bound.GetNotifySettings().MasterEnabled);
  EXPECT_EQ(bound.GetNotifySettings().DailyCapPerPlugin, 200);
  EXPECT_TRUE(bound.SetNotifySettings(foundation::NotifySettings{}));
  EXPECT_FALSE(bound.GetBriefingEnabled());
  EXPECT_TRUE(bound.SetBriefingEnabled(true));
  EXPECT_FALSE(bound.GetBriefingEnabled());
}

}  // namespace
}  // namespace pelora::app
