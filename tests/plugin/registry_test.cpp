/*
 * Checks the plugin registry with stub plugins: registering, looking up, changing state and
 * removing rows. Keys may be a plugin's ID or its internal ID, and both must lead to the same row.
 * StateOf is held against Get, first after single steps on one thread and then with readers
 * running beside a writer. The remaining tests fix the exact JSON and log text produced for a
 * plugin.
 */
#include "plugin/registry.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "runtime/json.h"
#include "support/temp_dir.h"

namespace pelora::plugin {
namespace {

namespace fs = std::filesystem;

// A plugin whose Stop may call back into the registry.
class StubPlugin final : public Plugin {
 public:
  // Without a callback Stop succeeds. A test passes one to make Stop fail or to call the registry
  // from inside it.
  explicit StubPlugin(std::string id, std::function<Status()> on_stop = {})
      : id_(std::move(id)), on_stop_(std::move(on_stop)) {}
  std::string Author() const override { return "a"; }
  std::string Category() const override { return "c"; }
  std::vector<std::string> Dependencies() const override { return {}; }
  std::string Description() const override { return "d"; }
  std::string ID() const override { return id_; }
  Status Init(std::shared_ptr<PluginContext>, const ConfigMap&) override { return Ok(); }
  std::string Name() const override { return id_ + "-name"; }
  void RegisterHooks(HookManager&) override {}
  Status Start() override { return Ok(); }
  Status Stop() override {
    ++stops;
    return on_stop_ ? on_stop_() : Ok();
  }
  std::string Version() const override { return "1.0"; }
  int stops = 0;

 private:
  std::string id_;
  std::function<Status()> on_stop_;
};

// Wraps the info in a shared object, so a change made through one holder shows up in the
// registry's row. An empty internal_id means the plugin is found by its ID alone.
std::shared_ptr<SharedPluginInfo> Info(std::string id, std::string internal_id = "") {
  PluginInfo i;
  i.ID = std::move(id);
  i.InternalID = std::move(internal_id);
  return std::make_shared<SharedPluginInfo>(i);
}

class RegistryTest : public ::testing::Test {
 protected:
  std::string Logs() {
    std::string out;
    for (const auto& e : fs::directory_iterator(tmp_ / "logs")) out += testing::ReadFile(e.path());
    return out;
  }
  // The order of these members matters: the logger writes below tmp_, and reg_ is built from
  // logger_.
  testing::TempDir tmp_;
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
  Registry reg_{logger_};
};

TEST_F(RegistryTest, ADuplicateIsRefusedAndTheFirstRowStays) {
  auto first = std::make_shared<StubPlugin>("p");
  ASSERT_TRUE(reg_.Register(first, Info("p")));
  reg_.SetStateWithReason("p", search::PluginState::kRunning, "");
  // The refused plugin is a different object with the same ID, so the pointer comparison below
  // shows which of the two the row holds. The running state must survive as well.
  auto st = reg_.Register(std::make_shared<StubPlugin>("p"), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "plugin already registered: p");
  auto row = reg_.Get("p");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Plugin, first);
  EXPECT_EQ(row->State, search::PluginState::kRunning);
  // The text in brackets comes from the stub: its name is the ID plus "-name" and its version is
  // 1.0.
  EXPECT_NE(Logs().find("[Registry] Plugin registered: p (p-name v1.0)"), std::string::npos);
}

TEST_F(RegistryTest, KeysResolveThroughInternalIds) {
  ASSERT_TRUE(reg_.Register(std::make_shared<StubPlugin>("notes"), Info("notes", "notes-pro")));
  EXPECT_EQ(reg_.ResolveKey("notes-pro"), "notes");
  // An unknown key comes back unchanged, so getting a result from ResolveKey does not mean that a
  // row exists. Get is what tells.
  EXPECT_EQ(reg_.ResolveKey("other"), "other");
  ASSERT_TRUE(reg_.Get("notes-pro"));
  EXPECT_EQ(reg_.Get("notes-pro")->Plugin->ID(), "notes");
  EXPECT_FALSE(reg_.Get("other"));

  // Set through the internal ID and read back through the plain one, so both reach the same row.
  reg_.SetConfig("notes-pro", ConfigMap{{"k", 1}});
  EXPECT_EQ(reg_.Get("notes")->Config, (ConfigMap{{"k", 1}}));
  reg_.SetStateWithReason("other", search::PluginState::kError, "ignored");  // no row: nothing
  // An init reply that changes the shared record is what the registry shows.
  reg_.Get("notes")->Info->Update([](PluginInfo& i) { i.AliasOf = "vector"; });
  EXPECT_EQ(reg_.ListAllDTO()[0].Info->AliasOf, "vector");
}

TEST_F(RegistryTest, UnregisterKeepsTheOrderAndStopsOutsideTheLock) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(reg_.Register(std::make_shared<StubPlugin>(id), Info(id)));
  // b's Stop reads the registry: it must not deadlock.
  auto b = std::make_shared<StubPlugin>("b2", [&] {
    (void)reg_.ListAll();
    // A failing Stop does not keep the plugin registered: Unregister still succeeds, and the error
    // appears in the log.
    return Fail("busy");
  });
  ASSERT_TRUE(reg_.Register(b, Info("b2")));
  ASSERT_TRUE(reg_.Unregister("b"));
  ASSERT_TRUE(reg_.Unregister("b2"));
  // The test's own pointer keeps the plugin alive after its row is gone, so the counter can still
  // be read.
  EXPECT_EQ(b->stops, 1);
  std::vector<std::string> ids;
  for (const auto& e : reg_.ListAll()) ids.push_back(e.Plugin->ID());
  // Removing "b" from the middle and "b2" from the end leaves the others in the order they were
  // registered.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
  auto st = reg_.Unregister("b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "plugin not found: b");
  const std::string logs = Logs();
  EXPECT_NE(logs.find("[Registry] Failed to stop plugin b2: busy"), std::string::npos);
  EXPECT_NE(logs.find("[Registry] Plugin unregistered: b2"), std::string::npos);
}

TEST_F(RegistryTest, DTOsAndStateLines) {
  // A row may have no info, and its DTO then shows "Info" as null instead of leaving the key out.
  ASSERT_TRUE(reg_.Register(std::make_shared<StubPlugin>("bare"), nullptr));
  reg_.SetStateWithReason("bare", search::PluginState::kRunning, "ready");
  reg_.SetStateWithReason("bare", search::PluginState::kError, "circuit broken");
  auto dtos = reg_.ListAllDTO();
  ASSERT_EQ(dtos.size(), 1u);
  EXPECT_EQ(json::Dump(ToJson(dtos[0])),
            R"({"Plugin":{"id":"bare","name":"bare-name","version":"1.0"},"Info":null,"State":3,"Config":{}})");
  const std::string logs = Logs();
  // The newline straight after "running" matters: the reason "ready" was given, but it is left out
  // for this state. The error line does show its reason.
  EXPECT_NE(logs.find("[Registry] Plugin state changed: bare -> running\n"), std::string::npos);
  EXPECT_NE(logs.find("[错误] [Registry] Plugin state changed: bare -> error (reason: circuit broken)"),
            std::string::npos);
}

// StateOf answers from an index kept beside the rows; after every step of a table of operations it
// answers what the rows themselves (Get) answer, for ids, internal ids and unknown keys.
TEST_F(RegistryTest, StateOfAnswersAsTheRowsAfterEveryChange) {
  using search::PluginState;
  struct Step {
    const char* op;  // "reg", "unreg", "state"
    const char* id;
    const char* internal_id;
    PluginState state;
  };
  // Eleven steps, checked with five keys after each. Removing "notes" through "notes-pro" and
  // registering it again with "notes-x" catches an index that still resolves the old internal ID.
  // Removing "vector" in the error state and adding it again catches a state left over from the
  // old row. The last step names a key without a row, which must not create one.
  const Step steps[] = {
      {"reg", "notes", "notes-pro", {}},          {"state", "notes", "", PluginState::kLoaded},
      {"state", "notes-pro", "", PluginState::kRunning}, {"reg", "vector", "", {}},
      {"state", "vector", "", PluginState::kError},      {"unreg", "notes-pro", "", {}},
      {"reg", "notes", "notes-x", {}},            {"state", "notes-x", "", PluginState::kRunning},
      {"unreg", "vector", "", {}},                {"reg", "vector", "", {}},
      {"state", "other", "", PluginState::kRunning},
  };
  for (const Step& s : steps) {
    const std::string op = s.op;
    if (op == "reg") {
      ASSERT_TRUE(reg_.Register(std::make_shared<StubPlugin>(s.id), Info(s.id, s.internal_id)));
    } else if (op == "unreg") {
      ASSERT_TRUE(reg_.Unregister(s.id));
    } else {
      reg_.SetState(s.id, s.state);
    }
    for (const char* key : {"notes", "notes-pro", "notes-x", "vector", "other"}) {
      SCOPED_TRACE(op + " " + s.id + " / " + key);
      // A marker value: StateOf must leave the output untouched when it finds no row.
      std::string id = "unset";
      const auto state = reg_.StateOf(key, &id);
      const auto row = reg_.Get(key);
      ASSERT_EQ(state.has_value(), row.has_value());
      if (!row) {
        EXPECT_EQ(id, "unset");
        continue;
      }
      EXPECT_EQ(*state, row->State);
      // The reported ID is the plugin's own, even when the key was an internal ID.
      EXPECT_EQ(id, row->Plugin->ID());
    }
  }
}

// Readers on several threads ask StateOf while another thread registers, changes and removes rows:
// every answer is one the writer made (never torn, never a freed row), and the last one holds.
TEST_F(RegistryTest, StateOfReadsWhileRowsComeAndGo) {
  using search::PluginState;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<long> seen{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        for (const char* key : {"p0", "p1", "p2", "p3"}) {
          std::string id;
          if (auto st = reg_.StateOf(key, &id)) {
            // A reader may catch a row between Register and SetState, so kUnloaded is as valid as
            // kRunning. Another state, or an ID that differs from the key, counts as a bad answer.
            if (id != key || (*st != PluginState::kUnloaded && *st != PluginState::kRunning)) ++bad;
            ++seen;
          }
        }
        // A key with no row takes the rows' lock, whose readers go first: leave the writer room.
        std::this_thread::yield();
      }
    });
  }
  // Each of the four IDs comes up 75 times and alternates between being added and removed,
  // starting with an add. 75 is odd, so all four rows exist when the loop ends, and the wait below
  // for 1000 sightings can finish.
  for (int round = 0; round < 300; ++round) {
    const std::string id = "p" + std::to_string(round % 4);
    if (reg_.StateOf(id)) {
      ASSERT_TRUE(reg_.Unregister(id));
    } else {
      ASSERT_TRUE(reg_.Register(std::make_shared<StubPlugin>(id), Info(id)));
      reg_.SetState(id, PluginState::kRunning);
    }
  }
  // The readers must have seen rows before they stop.
  while (seen.load() < 1000) std::this_thread::yield();
  stop = true;
  for (auto& r : readers) r.join();
  // Read after the joins, so no reader can still add to it.
  EXPECT_EQ(bad.load(), 0);
  for (int i = 0; i < 4; ++i) {
    const std::string id = "p" + std::to_string(i);
    // With the writer done, the index and the rows must agree, with nullopt standing for a missing
    // row.
    EXPECT_EQ(reg_.StateOf(id), reg_.Get(id) ? std::optional(reg_.Get(id)->State) : std::nullopt) << id;
  }
}

// The manifest's settings and data scopes are filled in on purpose: neither appears in the
// expected JSON, so the "api_key" value does not reach this view. Empty dependencies are written
// as null, and the empty internal ID is left out.
TEST(PluginInfoTest, JsonViewAndCopyFromManifest) {
  PluginConfigFile c;
  c.ID = "notes";
  c.Name = "笔记";
  c.Config = nlohmann::json{{"api_key", "x"}};
  c.DataScopes = {"notes"};
  c.Window = AppWindowConfig{800, 600, 0, 0, true, false};
  PluginInfo i = PluginInfoFromConfig(c);
  EXPECT_EQ(json::Dump(ToJson(i)),
            R"({"id":"notes","name":"笔记","version":"","description":"","author":"","category":"",)"
            R"("dependencies":null,"ui_component":"","binary":"","enabled":false,"ui_mode":"","auto_start":false,)"
            R"("default_resident":false,"window":{"width":800,"height":600,"min_width":0,"min_height":0,)"
            R"("resizable":true,"always_on_top":false}})");
}

}  // namespace
}  // namespace pelora::plugin
