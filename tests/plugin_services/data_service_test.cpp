// The plugin data service over a real app.db: validation order and texts, the push limiter on a
// manual clock, pulls and acks, and the audit lines it writes.
#include "plugin_services/data/service.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/errors/codes.h"
#include "support/temp_dir.h"

namespace pelora::plugin_services {
namespace {

// Runs one service on a repository in a temporary directory, both reading a clock that moves when
// a test advances it. Requests go through the Push helper or straight to the service, which
// answers with a result or with an error's text and code; pushes and acks also append a line to
// the audit log. Audit reads that log back whole, so its last entry belongs to the latest audited
// call, and a test must read it before making another.
Record Note(std::string id) {
  Record r;
  r.LocalID = std::move(id);
  r.UpdatedAt = "2024-01-01T00:00:00Z";
  return r;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RepositoryOptions ro;
    ro.clock = &clock_;
    // Open hands over a sole owner; release moves the repository into a shared pointer because the
    // service and the fixture both hold it.
    repo_ = std::shared_ptr<Repository>(Repository::Open(tmp_.str() + "/app.db", ro).value().release());
    ServiceOptions so;
    so.clock = &clock_;
    so.data_dir = tmp_.str();
    service_ = std::make_unique<Service>(repo_, nullptr, so);
  }
  // The defaults make a push that passes validation, so a test names only the plugin and key and
  // changes the one part it is about.
  Result<PushResult> Push(std::string plugin, std::string key, std::vector<Record> recs = {Note("a")},
                          std::vector<std::string> scopes = {"notes"}, std::string entity = "note") {
    return service_->Push({plugin, entity, key, std::move(recs)}, scopes);
  }
  // If no log exists yet the stream fails to open and the list is empty. A line that is not JSON
  // makes parse throw, which fails the test.
  std::vector<nlohmann::json> Audit() {
    std::vector<nlohmann::json> out;
    std::ifstream in(tmp_.str() + "/logs/skill_audit.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Members are destroyed in reverse order, so the service and repository go before the clock they
  // point to and the directory they write in.
  testing::TempDir tmp_;
  ManualClock clock_;
  std::shared_ptr<Repository> repo_;
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceTest, PushValidationOrderAndTexts) {
  struct Case {
    PushRequest req;
    std::vector<std::string> scopes;
    std::string text;
    int64_t code;
  };
  std::vector<Record> many(101, Note("same"));
  // Several rows break more than one rule, and the expected text shows which check comes first:
  // "notes" with key "k#" reports the entity, and link_category with only links:r reports the
  // scope, not the key. The last row's padded fields are trimmed, so it gets as far as the
  // record's id.
  const Case cases[] = {
      {{"Bad", "todo", "k", {}}, {}, R"(invalid plugin_id "Bad")", 42905},
      {{std::string(65, 'a'), "x", "k", {}}, {}, "invalid plugin_id \"" + std::string(65, 'a') + "\"", 42905},
      {{"p", "notes", "k#", {}}, {"notes"}, R"(unknown entity "notes")", 42905},
      {{"p", "link_category", "k#", {}}, {"links:r"}, "插件 p 未声明 links:rw，拒绝写入 link_category", 42905},
      {{"p", "note", "k#", {}}, {"notes"}, R"(invalid idempotency_key "k#")", 42905},
      {{"p", "note", "k", many}, {"notes"}, "101 records exceeds batch limit 100", 42902},
      {{" p ", " note ", " k ", {Note("a b")}}, {"notes"}, R"(invalid local_id "a b")", 42905},
  };
  for (const auto& c : cases) {
    auto r = service_->Push(c.req, c.scopes);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_EQ(foundation::GetCode(r.error()), c.code) << c.text;
  }
  auto audit = Audit();
  // Refused pushes are audited too, one line each: seven cases, seven lines.
  ASSERT_EQ(audit.size(), std::size(cases));
  EXPECT_EQ(audit.back()["category"], "plugin_data");
  EXPECT_EQ(audit.back()["skill"], "p");
  EXPECT_EQ(audit.back()["action"], "data.push");
  EXPECT_EQ(audit.back()["detail"], "entity=note key=k records=1 applied=0 skipped=0 conflicts=0");
  EXPECT_EQ(audit.back()["result"], "denied");
}

TEST_F(ServiceTest, LimiterRefusesTheTwentyFirstPushInOneInstant) {
  // Distinct keys keep these from being replays, and the clock stands still, so they use up the
  // whole burst of 20.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Push("p", "k" + std::to_string(i))) << i;
  EXPECT_FALSE(Push("p", "bad key#"));  // refused by validation: takes no token
  auto refused = Push("p", "k20");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "插件 p 写入频率超过 20 次/秒");
  EXPECT_EQ(foundation::GetCode(refused.error()), foundation::ErrRateLimited);
  EXPECT_TRUE(Push("q", "other-plugin"));  // another plugin is not affected
  // At 20 a second, 50 ms gives back 0.05 * 20 = 1 token: k21 takes it and k22 is refused.
  clock_.Advance(std::chrono::milliseconds(50));
  EXPECT_TRUE(Push("p", "k21"));
  EXPECT_FALSE(Push("p", "k22"));
  clock_.Advance(std::chrono::seconds(1));
  // A replay takes a token and is audited "ok" with the stored counts.
  auto replay = Push("p", "k0", {Note("zzz")});
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->Applied, 1);
  auto audit = Audit();
  EXPECT_EQ(audit.back()["result"], "ok");
  EXPECT_EQ(audit.back()["detail"], "entity=note key=k0 records=1 applied=1 skipped=0 conflicts=0");
}

TEST_F(ServiceTest, PullAndAckRules) {
  ASSERT_TRUE(Push("p", "k1", {Note("a"), Note("b")}));
  auto denied = service_->Pull({"p", "note", "", 0, {}}, {"notes:w"});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Text(), "插件 p 未声明 notes 读权限，拒绝读取 note");
  std::vector<std::string> ids(101, "a");
  auto too_many = service_->Pull({"p", "note", "", 0, ids}, {"notes"});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().Text(), "101 local ids exceeds limit 100");
  EXPECT_EQ(foundation::GetCode(too_many.error()), foundation::ErrDataBatchTooLarge);
  // The id is trimmed before it is checked, so the text quotes an empty string.
  auto blank = service_->Pull({"p", "note", "", 0, {" "}}, {"notes"});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), R"(invalid local_id "")");
  auto long_cursor = service_->Pull({"p", "note", std::string(513, 'a'), 0, {}}, {"notes"});
  ASSERT_FALSE(long_cursor);
  EXPECT_EQ(long_cursor.error().Text(), "pull cursor exceeds 512 runes");
  auto page = service_->Pull({" p ", " note ", "", 0, {}}, {"notes:r"}).value();
  EXPECT_EQ(page.Records.size(), 2u);
  auto bad_entity = service_->Ack({"p", "links", {}, ""});
  ASSERT_FALSE(bad_entity);
  EXPECT_EQ(bad_entity.error().Text(), R"(unknown entity "links")");
  // Ack takes an empty entity but refuses an unknown one. Two records went in under one key and
  // Removed is 1, so it does not count records.
  EXPECT_EQ(service_->Ack({"p", "", {}, ""}).value().Removed, 1);
  auto audit = Audit();
  EXPECT_EQ(audit.back()["action"], "data.ack");
  EXPECT_EQ(audit.back()["detail"], "entity= removed=1");
}

TEST_F(ServiceTest, MissingServiceAndClosedStore) {
  Service missing(nullptr, nullptr);
  auto r = missing.Push({"p", "note", "k", {}}, {"notes"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "插件数据服务未初始化");
  EXPECT_EQ(foundation::GetCode(r.error()), foundation::ErrParentRPCFail);
  EXPECT_EQ(PluginDataServiceMissing().Text(), "插件数据服务未初始化");
  ASSERT_TRUE(service_->Close());
  auto closed = Push("p", "k1");
  ASSERT_FALSE(closed);
  EXPECT_EQ(foundation::GetCode(closed.error()), foundation::ErrParentRPCFail);
  // A closed store is audited as "error", while a push refused by validation is "denied".
  EXPECT_EQ(Audit().back()["result"], "error");
}

}  // namespace
}  // namespace pelora::plugin_services
