// The bound data maintenance service over a real app.db, a real maintenance component and a real
// notification center: the guard, the notices with their exact texts, and replies through the binding.
#include "app/data_maintenance_service.h"

#include <gtest/gtest.h>

#include "app/bindings.h"
#include "kernel/notification/service.h"
#include "plugin_services/data/service.h"
#include "support/temp_dir.h"

namespace pelora::app {
namespace {

// Wires a real store, its maintenance component and a notification center to one service, reached
// either directly through svc_ or as JSON through bound_. Both routes lead to the same object, so
// notices from either end up in notify_.
class DataMaintenanceServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The wall clock is fixed and does not advance by itself, so two snapshots taken in one test
    // fall into the same second.
    clock_.SetWall(WallTime(std::chrono::seconds(1'700'000'000)));
    auto repo = plugin_services::Repository::Open((root_ / "data" / "app.db").string());
    ASSERT_TRUE(repo);
    data_ = std::make_shared<plugin_services::Service>(std::shared_ptr<plugin_services::Repository>(std::move(*repo)),
                                                       nullptr);
    m_ = std::make_shared<plugin_services::Maintenance>(data_, (root_ / "data" / "app.db").string(), root_.str(),
                                                        nullptr, &clock_);
    auto notes = kernel::Repository::Open((root_ / "data" / "notifications.db").string());
    ASSERT_TRUE(notes);
    notify_repo_ = std::shared_ptr<kernel::Repository>(std::move(*notes));
    notify_ = std::make_shared<kernel::Service>(kernel::ServiceDeps{.repo = notify_repo_, .clock = &clock_});
    svc_ = std::make_shared<DataMaintenanceService>(m_, notify_);
    bound_ = BindDataMaintenanceService(svc_);
  }
  // Calls a bound method with JSON array text, by default an empty list. An unknown method name
  // throws from at() instead of returning an error.
  Result<std::string> Call(std::string_view method, std::string_view args = "[]") {
    return bound_.Methods.at(std::string(method))(args);
  }

  pelora::testing::TempDir root_;
  // The maintenance component and the notification services keep a pointer to this clock, so it is
  // declared before them and outlives them.
  ManualClock clock_;
  std::shared_ptr<plugin_services::Service> data_;
  std::shared_ptr<plugin_services::Maintenance> m_;
  std::shared_ptr<kernel::Repository> notify_repo_;
  std::shared_ptr<kernel::Service> notify_;
  std::shared_ptr<DataMaintenanceService> svc_;
  BoundService bound_;
};

TEST_F(DataMaintenanceServiceTest, WithoutTheStoreEveryMethodRejectsAndNothingIsNoticed) {
  auto none = BindDataMaintenanceService(std::make_shared<DataMaintenanceService>(nullptr, notify_));
  ASSERT_EQ(none.Methods.size(), 7u);
  for (const auto& [name, fn] : none.Methods) {
    // The restore method is given a name because it takes one argument; the others are called with
    // an empty list. All seven must then fail with the same text from the service.
    auto r = fn(name == "ScheduleStorageRestore" ? R"(["x.db"])" : "[]");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Text(), "插件数据服务未初始化") << name;
  }
  EXPECT_TRUE(notify_->List().empty());
}

TEST_F(DataMaintenanceServiceTest, SnapshotsAndRestoresLeaveTheirNotices) {
  EXPECT_EQ(Call("PendingStorageRestore").value(), "null");
  EXPECT_EQ(Call("CancelStorageRestore").value(), "null");

  auto first = svc_->CreateStorageSnapshot();
  ASSERT_TRUE(first) << first.error().Text();
  // The clock has not moved, so this snapshot collides with the first one and fails. That gives
  // the test a real failure to be noticed.
  auto second = Call("CreateStorageSnapshot");  // the same second
  ASSERT_FALSE(second);
  ASSERT_TRUE(second.error().Text().starts_with("vacuum into snapshot: ")) << second.error().Text();

  // Blanks around the name are ignored when the snapshot is looked up, so the pending restore
  // points at the first snapshot's path. The notice, however, repeats the name as it was passed
  // in, blanks included.
  const std::string padded = "  " + first->Name + "  ";
  ASSERT_TRUE(Call("ScheduleStorageRestore", R"([")" + padded + R"("])"));
  auto pending = Call("PendingStorageRestore").value();
  EXPECT_NE(pending.find(R"("snapshot":")" + first->Path + R"(")"), std::string::npos) << pending;
  auto bad = Call("ScheduleStorageRestore", R"(["../app.db"])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "非法快照名: ../app.db");
  EXPECT_EQ(Call("RebuildStorageSearchIndex").value(), "0");  // no notice on success

  auto list = notify_->List();  // newest first
  // Four calls left a notice: the snapshot, its failed repeat, the queued restore and the refused
  // name. Asking for or cancelling a pending restore left none. The size is asserted because the
  // loop below indexes the expected rows by it.
  ASSERT_EQ(list.size(), 4u);
  struct Want {
    std::string key, title, content;
  };
  const Want want[] = {
      {"system.maintenance.failed", "存储回滚排队失败", "非法快照名: ../app.db"},
      {"system.backup.pending_reboot", "存储回滚已排队", "快照 " + padded + " 将在下次启动时恢复，请重启应用。"},
      {"system.maintenance.failed", "存储快照创建失败", second.error().Text()},
      {"system.backup.completed", "存储快照已创建", "快照 " + first->Name + " 已生成，可在设置-索引中管理。"},
  };
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].EventKey, want[i].key) << i;
    EXPECT_EQ(list[i].Title, want[i].title) << i;
    EXPECT_EQ(list[i].Content, want[i].content) << i;
    EXPECT_EQ(list[i].Source, "system") << i;
    EXPECT_EQ(list[i].Link, "settings.index") << i;
  }

  // Closing the store is what makes the rebuild fail. Unlike the successful rebuild above, this
  // one is noticed, and its notice comes first in the list with the error's own text.
  ASSERT_TRUE(data_->Close());
  auto rebuild = svc_->RebuildStorageSearchIndex();
  ASSERT_FALSE(rebuild);
  EXPECT_EQ(notify_->List().front().Title, "搜索投影重建失败");
  EXPECT_EQ(notify_->List().front().Content, rebuild.error().Text());
}

TEST_F(DataMaintenanceServiceTest, AFailingNotificationCenterChangesNoReply) {
  auto quiet = std::make_shared<kernel::Service>(kernel::ServiceDeps{.clock = &clock_});  // no store: every push fails
  // Built on the same maintenance component, so only the notices differ. Success and failure are
  // both tried, since each pushes a notice: the snapshot and the valid restore must still succeed,
  // and the unknown name must still be refused.
  DataMaintenanceService svc(m_, quiet);
  auto made = svc.CreateStorageSnapshot();
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(svc.ScheduleStorageRestore(made->Name));
  EXPECT_FALSE(svc.ScheduleStorageRestore("nope.db"));
  auto report = svc.AuditStorage();
  ASSERT_TRUE(report) << report.error().Text();
  EXPECT_TRUE(report->Warnings.empty());
}

}  // namespace
}  // namespace pelora::app
