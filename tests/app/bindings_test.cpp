// The bound services as the shell sees them, over real services on a temporary data root: each
// method decodes its JSON arguments, answers JSON text, refuses a wrong count or type without
// calling the service, and passes the service's own errors through unchanged.
#include "app/bindings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "foundation/event/bus.h"
#include "foundation/governor/resource_manager.h"
#include "foundation/log/logger.h"
#include "runtime/json.h"
#include "indexing/watcher_service/watcher_service.h"
#include "kernel/kernel.h"
#include "kernel/notification/shell_bridge.h"
#include "search/service/search_service.h"
#include "storage/database/db.h"
#include "storage/repository/config_repo.h"
#include "storage/repository/index_repo.h"
#include "storage/repository/search_repo.h"
#include "storage/service/settings_service.h"
#include "support/recording_shell.h"
#include "support/fixed_sampler.h"
#include "support/temp_dir.h"

namespace pelora::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The kernel is built by another part of the program; the bound index service needs only these.
class NoWindowKernel final : public IndexKernelPort {
 public:
  // Hands out the one bus made with this object, so a subscriber and a publisher that both ask the
  // kernel meet on the same bus.
  std::shared_ptr<foundation::Bus> EventBus() override { return bus; }
  std::shared_ptr<foundation::Logger> Logger() override { return nullptr; }
  bool IsInitialScanning() override { return false; }
  bool IsInitialScanDone() override { return false; }
  int64_t NavSiteCount() override { return 0; }
  // The empty text stands for a dialog closed without a choice; it is a success, not an error, and
  // it is why the SelectFolder case below expects an empty JSON text.
  Result<std::string> SelectFolderDialog(std::string_view) override { return std::string(); }
  // Public, so that SetUp can give this same bus to the bound search service without going through
  // the port.
  std::shared_ptr<foundation::Bus> bus = foundation::NewBus();
};

// The index service's view of the search service, as the kernel gives it.
class SearchCountPort final : public indexing::IndexSearchPort {
 public:
  // Shares ownership of the search service, so the port stays usable for as long as the index
  // service holds it.
  explicit SearchCountPort(std::shared_ptr<search::SearchService> ss) : ss_(std::move(ss)) {}
  Result<int64_t> GetFileCount() override { return ss_->GetFileCount(); }
  bool IsIndexBuilding() override { return ss_->IsIndexBuilding(); }

 private:
  std::shared_ptr<search::SearchService> ss_;
};

// Builds the core services over databases and logs under root_, wraps them in the bound services,
// and lets the tests reach them by service and method name through Call. The privacy service is
// not in the list, because it is bound over a real kernel in a test of its own.
class BindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory must exist first: both database files are opened inside it.
    fs::create_directories(root_ / "data");
    auto db = storage::DB::NewDB((root_ / "data" / "pebble.db").string());
    // A fatal failure here leaves SetUp at once; the test body is then skipped, but TearDown still
    // runs, with the later members still null.
    ASSERT_TRUE(db) << db.error().Text();
    // The handle is moved out of the result into shared ownership, because the config, index and
    // search repositories all work on this one database.
    db_ = std::shared_ptr<storage::DB>(std::move(*db));
    logger_ = foundation::Logger::NewLoggerWithDir((root_ / "logs").string());
    config_ = std::make_shared<storage::ConfigService>(std::make_shared<storage::ConfigRepo>(db_), logger_);
    index_repo_ = std::make_shared<storage::IndexRepo>(db_);
    search_repo_ = std::make_shared<storage::SearchRepo>(db_);

    auto core_search = search::SearchService::NewSearchService(search_repo_, config_, logger_);
    ASSERT_TRUE(core_search) << core_search.error().Text();
    core_search_ = *core_search;
    auto kernel = std::make_shared<NoWindowKernel>();
    auto index_search = std::make_shared<SearchCountPort>(core_search_);

    indexing::IndexServiceOptions io;
    // Fixed figures, 4 processors and 8192 MB, are used in place of those of the machine that runs
    // the test.
    foundation::MachineFacts facts;
    facts.NumCPU = 4;
    facts.TotalMemoryMB = 8192;
    io.governor = std::make_shared<foundation::ResourceManager>(logger_, facts);
    // The callback reads root_ through this, so the fixture must outlive the index service. It is
    // a different list from the one the bound service reports: GetDrives answers "/" from the
    // callback given to that service below.
    io.drives = [this] { return std::vector<std::string>{(root_ / "tree").string()}; };
    core_index_ = std::make_shared<indexing::IndexService>(index_repo_, search_repo_, config_, logger_, index_search,
                                                          std::move(io));

    indexing::WatcherServiceOptions wo;
    wo.app_data_root = root_.str();
    // The sampler reports a present user at all times, so the watcher's view of activity does not
    // depend on the machine.
    wo.new_sampler = [] { return std::make_shared<pelora::testing::FixedSampler>(pelora::testing::UserPresent()); };
    core_watcher_ = std::make_shared<indexing::WatcherService>(config_, index_repo_, nullptr, nullptr, nullptr, wo);

    // Notifications have a database file of their own, opened and closed apart from the main one.
    auto notify_repo = kernel::Repository::Open((root_ / "data" / "notifications.db").string());
    ASSERT_TRUE(notify_repo) << notify_repo.error().Text();
    notify_repo_ = std::shared_ptr<kernel::Repository>(std::move(*notify_repo));
    // The recording shell is started before the bridge is given its provider.
    shell_.Start();
    // One bridge serves as both the native side and the emitter of the notification service, so
    // both kinds of output go through the same object.
    auto bridge = std::make_shared<kernel::ShellBridge>(shell_.Provider(),
                                                              std::make_shared<pelora::testing::RecordingNotifier>());
    notify_ = std::make_shared<kernel::Service>(kernel::ServiceDeps{
        .repo = notify_repo_,
        .native = bridge,
        .emitter = bridge,
        .settings = kernel::SettingsFromConfig(config_),
        .limiter = std::make_shared<kernel::Limiter>(),
        .logger = logger_});

    search_ = std::make_shared<SearchService>(core_search_, kernel->bus);
    // The watcher service gets no kernel-side object and the briefing service no core; the tests
    // expect usable answers from them all the same. The index and search services share the
    // kernel's bus.
    services_ = {
        BindIndexService(std::make_shared<IndexService>(kernel, core_index_, index_search, nullptr, config_,
                                                        [] { return std::vector<std::string>{"/"}; })),
        BindSearchService(search_),
        BindWatcherService(std::make_shared<WatcherService>(nullptr, core_watcher_, config_)),
        BindBriefingService(std::make_shared<BriefingService>(nullptr)),
        BindNotificationService(std::make_shared<NotificationService>(notify_, config_)),
    };
  }
  // The bound functions go first, since they hold the app services, which in turn share the core
  // services. The fixture's search, index and watcher references are dropped before the databases
  // close under them.
  void TearDown() override {
    services_.clear();
    search_.reset();
    core_watcher_.reset();
    core_index_.reset();
    core_search_.reset();
    // The pointers are null when SetUp stopped early, hence the checks; a failed close is ignored
    // because the test has already given its verdict.
    if (notify_repo_) (void)notify_repo_->Close();
    if (db_) (void)db_->Close();
  }

  // Finds a bound service by name. An unknown name marks the test as failed but still has to
  // return a reference, so the first service is given; services_ must therefore not be empty.
  const BoundService& Service(std::string_view name) {
    for (const auto& s : services_) {
      if (s.Name == name) return s;
    }
    ADD_FAILURE() << "not bound: " << name;
    return services_.front();
  }
  // Passes the argument text on untouched, so the decoding inside the bound function is what the
  // tests exercise. An unbound method comes back as an error of its own wording, which cannot be
  // mistaken for a refusal of the arguments.
  Result<std::string> Call(std::string_view service, std::string_view method, std::string_view args) {
    const auto& s = Service(service);
    auto it = s.Methods.find(method);
    if (it == s.Methods.end()) return Failf("method not bound: {}.{}", service, method);
    return it->second(args);
  }

  // Declared first and so destroyed last, after the members whose files lie beneath it.
  pelora::testing::TempDir root_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<foundation::Logger> logger_;
  std::shared_ptr<storage::ConfigService> config_;
  std::shared_ptr<storage::IndexRepo> index_repo_;
  std::shared_ptr<storage::SearchRepo> search_repo_;
  std::shared_ptr<search::SearchService> core_search_;
  std::shared_ptr<indexing::IndexService> core_index_;
  std::shared_ptr<indexing::WatcherService> core_watcher_;
  std::shared_ptr<kernel::Repository> notify_repo_;
  // Declared before notify_, so the notification service and its bridge are destroyed before the
  // shell they talk to.
  pelora::testing::RecordingShellContext shell_;
  std::shared_ptr<kernel::Service> notify_;
  // Kept apart from services_ so that a test can call the very object that is bound and compare
  // the two answers.
  std::shared_ptr<SearchService> search_;
  std::vector<BoundService> services_;
};

// Compares whole sets of names, so a method that is missing, renamed or bound in excess fails the
// test. Adding a public method means adding it here.
TEST_F(BindingsTest, EveryPublicMethodIsBoundUnderItsOwnName) {
  const std::map<std::string, std::set<std::string>> want = {
      {"IndexService",
       {"ExecuteIndex", "ForceRebuild", "GetIndexStatus", "GetVectorPreIndexInfo", "GetDrives", "SelectFolder"}},
      {"SearchService",
       {"Search", "SearchMedia", "GetHistory", "RecordSearchFeedback", "ClearHistory", "RemoveHistory", "OpenFile",
        "OpenFolder", "ActivateSearchItem", "CopyPath", "CopyFileName", "ClassifyIntent"}},
      {"WatcherService",
       {"Start", "Stop", "AddWatch", "GetWatcherLogs", "SetWatcherExcludes", "CleanupInvalidIndexes", "SelectFile",
        "SelectFolderWithTitle"}},
      {"BriefingService", {"GetBriefing"}},
      {"NotificationService",
       {"GetNotifications", "MarkNotificationRead", "MarkAllNotificationsRead", "DismissNotification",
        "GetNotifySettings", "SetNotifySettings", "GetBriefingEnabled", "SetBriefingEnabled"}},
  };
  // The loop walks only the services that are bound; the size check is what notices one that is
  // listed here but missing from them.
  ASSERT_EQ(services_.size(), want.size());
  for (const auto& s : services_) {
    std::set<std::string> got;
    for (const auto& [name, fn] : s.Methods) got.insert(name);
    // A service name that is not in the table makes at() throw, which also fails the test.
    EXPECT_EQ(got, want.at(s.Name)) << s.Name;
  }
}

// One call and what it must answer: the exact JSON of the result, or the exact error text.
struct Case {
  std::string service;
  std::string method;
  // The raw argument text as the shell would send it; an empty text counts as an empty list, as
  // the GetDrives case shows.
  std::string args;
  std::string want_json;   // compared as parsed JSON when want_error is empty
  std::string want_error;  // the whole error text
};

// All cases run in table order on one fixture, so what one case stores is still there for the
// next. A method without a result answers null.
TEST_F(BindingsTest, GoodArgumentsWrongCountsAndWrongTypes) {
  // Integers may be written with a zero fraction: 10.0 passes, 1.5 is refused, and 3000000000 is
  // refused because it exceeds 2147483647. Arguments are numbered from 1 but list items from 0, so
  // in [["a",1]] the bad value is item 1 of argument 1. A blank payload has the right type, so it
  // gets past the decoder and is refused by the service in its own words.
  const std::vector<Case> cases = {
      // Good arguments: scalars, lists and maps as JSON.
      {"SearchService", "ClassifyIntent", R"(["https://example.com"])", R"("url")", ""},
      {"SearchService", "GetHistory", "[10]", "[]", ""},
      {"SearchService", "GetHistory", "[10.0]", "[]", ""},
      {"SearchService", "CopyPath", R"(["/home/u/报告.docx"])", R"("/home/u/报告.docx")", ""},
      {"SearchService", "CopyFileName", R"(["/home/u/报告.docx"])", R"("报告.docx")", ""},
      {"SearchService", "ClearHistory", "[]", "null", ""},
      {"SearchService", "RemoveHistory", R"([null])", "null", ""},
      {"IndexService", "GetDrives", "", R"(["/"])", ""},
      {"IndexService", "SelectFolder", "[]", R"("")", ""},
      {"WatcherService", "SetWatcherExcludes", R"([["*.tmp","node_modules"]])", "null", ""},
      {"WatcherService", "CleanupInvalidIndexes", "[]", R"({"cleaned":0,"failed":0,"scanned":0})", ""},
      {"WatcherService", "Stop", "[]", "null", ""},
      {"NotificationService", "GetNotifications", "[]", "[]", ""},
      {"NotificationService", "MarkNotificationRead", R"(["no-such-id"])", "null", ""},
      // Consent gates answer in the Response or as the service's error, unchanged.
      {"IndexService", "ExecuteIndex", R"([{"scope":"all"}])",
       R"({"code":6,"msg":"尚未同意隐私政策，索引/扫描功能不可用，请先在设置中同意隐私政策","data":null,"took":0})", ""},
      {"WatcherService", "Start", "[]", "", "尚未同意隐私政策，目录监控不可用，请先在设置中同意隐私政策"},
      {"SearchService", "ActivateSearchItem", R"([{"type":"web","action":"open_url","payload":"  "}])", "",
       "条目标识为空"},
      // Wrong counts.
      {"SearchService", "GetHistory", "[]", "", "invalid arguments for SearchService.GetHistory: want 1 argument, got 0"},
      {"SearchService", "ClearHistory", "[1]", "",
       "invalid arguments for SearchService.ClearHistory: want 0 arguments, got 1"},
      {"WatcherService", "SelectFile", R"(["选择文件"])", "",
       "invalid arguments for WatcherService.SelectFile: want 2 arguments, got 1"},
      {"BriefingService", "GetBriefing", "[null]", "",
       "invalid arguments for BriefingService.GetBriefing: want 0 arguments, got 1"},
      // Wrong types.
      {"SearchService", "GetHistory", R"(["10"])", "",
       "invalid arguments for SearchService.GetHistory: argument 1: want an integer, got string"},
      {"SearchService", "GetHistory", "[1.5]", "",
       "invalid arguments for SearchService.GetHistory: argument 1: want an integer, got 1.5"},
      {"SearchService", "GetHistory", "[3000000000]", "",
       "invalid arguments for SearchService.GetHistory: argument 1: integer 3000000000 out of range"},
      {"SearchService", "OpenFile", "[42]", "",
       "invalid arguments for SearchService.OpenFile: argument 1: want a text, got number"},
      {"WatcherService", "SetWatcherExcludes", R"([["a",1]])", "",
       "invalid arguments for WatcherService.SetWatcherExcludes: argument 1: item 1: want a text, got number"},
      {"WatcherService", "SelectFile", R"(["t",false])", "",
       "invalid arguments for WatcherService.SelectFile: argument 2: want a text, got boolean"},
      {"NotificationService", "SetBriefingEnabled", R"(["yes"])", "",
       "invalid arguments for NotificationService.SetBriefingEnabled: argument 1: want a boolean, got string"},
      {"SearchService", "Search", R"(["query"])", "", ""},  // record from a text: checked below by prefix
      // Not an argument list at all.
      {"SearchService", "ClassifyIntent", R"({"query":"x"})", "",
       "invalid arguments for SearchService.ClassifyIntent: want an array of arguments, got object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + "." + c.method + " " + c.args);
    auto got = Call(c.service, c.method, c.args);
    // Both fields empty means that only the start of the message is fixed. This must be tested
    // first: such a case would otherwise fall through to the success branch and fail there.
    if (c.want_json.empty() && c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Text().starts_with("invalid arguments for " + c.service + "." + c.method +
                                                 ": argument 1: "))
          << got.error().Text();
      continue;
    }
    if (!c.want_error.empty()) {
      // An ASSERT leaves the whole test, so the cases after a failure of this kind are not run,
      // while a wrong text below only marks the failure and goes on.
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    // Both sides are parsed, so key order and spacing do not matter here; the tests further down
    // check those on the raw text.
    EXPECT_EQ(json::parse(*got), json::parse(c.want_json)) << *got;
  }
}

TEST_F(BindingsTest, ARefusedCallDoesNotReachTheService) {
  // The value is set to true first: if the refused call below were stored as false, the next read
  // would show it.
  ASSERT_TRUE(Call("NotificationService", "SetBriefingEnabled", "[true]"));
  EXPECT_EQ(*Call("NotificationService", "GetBriefingEnabled", "[]"), "true");
  // A wrong type must not be read as false and stored.
  EXPECT_FALSE(Call("NotificationService", "SetBriefingEnabled", R"(["false"])"));
  EXPECT_EQ(*Call("NotificationService", "GetBriefingEnabled", "[]"), "true");
  // A proper false does get through, which shows that the unchanged value above came from the
  // refusal and not from a setter that does nothing.
  ASSERT_TRUE(Call("NotificationService", "SetBriefingEnabled", "[false]"));
  EXPECT_EQ(*Call("NotificationService", "GetBriefingEnabled", "[]"), "false");
}

TEST_F(BindingsTest, RecordsTravelBothWays) {
  // A settings record goes in and comes back normalised.
  auto before = Call("NotificationService", "GetNotifySettings", "[]");
  ASSERT_TRUE(before) << before.error().Text();
  // The current record is taken as the base and one field changed, so the other fields keep values
  // the service itself gave.
  json settings = json::parse(*before);
  ASSERT_TRUE(settings.is_object());
  settings["daily_cap_per_plugin"] = 0;  // normalised to 200 on save
  // The record is wrapped in an array because the call takes a list of arguments; sent bare, the
  // object would be refused as not being one.
  auto set = Call("NotificationService", "SetNotifySettings", json::array({settings}).dump());
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(*set, "null");
  auto after = Call("NotificationService", "GetNotifySettings", "[]");
  ASSERT_TRUE(after);
  EXPECT_EQ(json::parse(*after)["daily_cap_per_plugin"], 200);

  // A search request in, a Response with the result out, keys in field order.
  auto found = Call("SearchService", "Search", R"([{"query":"报告","limit":20}])");
  ASSERT_TRUE(found) << found.error().Text();
  // Needs the ordered type: plain json sorts its keys and would give code, data, msg, took
  // whatever the service wrote.
  auto r = nlohmann::ordered_json::parse(*found);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "msg", "data", "took"}));
  EXPECT_EQ(r["code"], 0) << *found;
  EXPECT_TRUE(r["data"].is_object());

  // Status with the start-up flags, the briefing of a service without a core, the pre-index info.
  auto status = Call("IndexService", "GetIndexStatus", "[]");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_TRUE(json::parse(*status).is_object());
  auto briefing = Call("BriefingService", "GetBriefing", "[]");
  ASSERT_TRUE(briefing) << briefing.error().Text();
  // Without a core the date is an empty text, yet the call succeeds and the record is complete.
  EXPECT_EQ(json::parse(*briefing)["date"], "");
  auto pre = Call("IndexService", "GetVectorPreIndexInfo", "[]");
  ASSERT_TRUE(pre) << pre.error().Text();
  // With no files and no measured speed the estimate is -1 rather than 0, so "unknown" can be told
  // from "done at once".
  EXPECT_EQ(json::parse(*pre), json::parse(R"({"total_files":0,"has_speed_baseline":false,"speed_per_min":0,
                                                "estimated_seconds":-1})"));
}

TEST_F(BindingsTest, AServiceErrorPassesThroughUnchanged) {
  // Not even the parent directory exists, so opening fails without starting any program.
  const std::string missing = (root_ / "nowhere" / "gone.txt").string();
  const auto direct = search_->OpenFile(missing);
  ASSERT_FALSE(direct);
  // Building the list with the JSON library escapes whatever characters the temporary path
  // contains.
  auto bound = Call("SearchService", "OpenFile", json::array({missing}).dump());
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().Text(), direct.error().Text());
}

TEST_F(BindingsTest, ResultTextEscapesMarkupAndKeepsUnicode) {
  auto got = Call("SearchService", "CopyPath", R"(["<a&b>/文件.txt"])");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"("\u003ca\u0026b\u003e/文件.txt")");
}

// The privacy service over a real kernel that has done its synchronous boot (nothing in the
// background runs).
TEST(PrivacyBindingTest, StatusFeatureConsentAndRefusal) {
  // Declared before the kernel and so destroyed after it; the data, working and executable
  // directories all lie beneath it.
  pelora::testing::TempDir root;
  kernel::KernelOptions o;
  o.data_root = root.str();
  o.working_dir = (root / "wd").string();
  o.executable_dir = (root / "exe").string();
  fs::create_directories(root / "drive");
  // The path is copied into the callback, so the callback does not depend on any local of this
  // test.
  o.index_drives = [d = (root / "drive").string()] { return std::vector<std::string>{d}; };
  o.monitor_drives = [] { return std::vector<foundation::DriveInfo>{}; };
  auto notifier = std::make_shared<pelora::testing::RecordingNotifier>();
  notifier->SetAvailable(false);
  o.notifier = notifier;
  auto k = kernel::Kernel::NewKernel(o);
  // Only the minimal start is run; the privacy calls below need nothing beyond it.
  ASSERT_TRUE(k->InitializeMinimal());
  BoundService bound = BindPrivacyService(std::make_shared<PrivacyService>(k));
  auto call = [&](std::string_view method, std::string_view args) { return bound.Methods.at(std::string(method))(args); };

  std::set<std::string> names;
  for (const auto& [name, fn] : bound.Methods) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"GetStatus", "AcceptAgreement", "ConsentGlobal", "DeclineAgreement",
                                          "ConsentFeature"}));

  auto status = call("GetStatus", "[]");
  ASSERT_TRUE(status) << status.error().Text();
  auto st = nlohmann::ordered_json::parse(*status);
  // On a fresh data root nobody has agreed yet, so the program starts restricted.
  EXPECT_EQ(st["global_consented"], false);
  EXPECT_EQ(st["restricted"], true);
  EXPECT_EQ(st["policy_version"], "1.0");

  // The argument is a text, so it passes the decoder; the service refuses the unknown name, and
  // its message arrives without the "invalid arguments" prefix.
  auto bogus = call("ConsentFeature", R"(["bogus"])");
  ASSERT_FALSE(bogus);
  EXPECT_EQ(bogus.error().Text(), "未知的授权类型: bogus");
  auto wrong = call("AcceptAgreement", "[1]");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "invalid arguments for PrivacyService.AcceptAgreement: argument 1: want a text, got number");
  // One argument too many: had it been ignored, the decline would have been stored and the next
  // check would see it.
  EXPECT_FALSE(call("DeclineAgreement", R"(["now"])"));
  EXPECT_EQ(nlohmann::json::parse(*call("GetStatus", "[]"))["declined"], false);  // the refused calls stored nothing

  // One feature is consented before the agreement is declined; the status read afterwards must
  // show both, so declining does not erase the feature's consent.
  EXPECT_EQ(*call("ConsentFeature", R"(["ai"])"), "null");
  EXPECT_EQ(*call("DeclineAgreement", "[]"), "null");
  auto after = nlohmann::json::parse(*call("GetStatus", "[]"));
  EXPECT_EQ(after["ai_consented"], true);
  EXPECT_EQ(after["declined"], true);
  // Shut down explicitly, while the data root still exists, so that a failing shutdown is
  // reported.
  EXPECT_TRUE(k->Shutdown());
}

}  // namespace
}  // namespace pelora::app
