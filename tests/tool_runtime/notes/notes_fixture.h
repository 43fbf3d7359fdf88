// A notes store on real files under a fresh folder, with a manual clock and a second connection for
// setting up and reading what the store does not show.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/sqlite.h"
#include "support/temp_dir.h"
#include "tool_runtime/notes/notes_store.h"

namespace pelora::tool_runtime::notes {

struct NotesFixture {
  testing::TempDir dir;
  ManualClock clock;
  std::string folder = (dir / "runtime_cache").string();
  std::unique_ptr<NotesStore> store;
  int changes = 0;

  NotesFixture() { reopen(); }
  void reopen() {
    store.reset();
    auto s = NotesStore::Open(folder, {&clock, nullptr});
    if (!s) ADD_FAILURE() << s.error().Text();
    store = std::move(*s);
    store->SetChangeHook([this] { ++changes; });
  }
  std::filesystem::path base() const { return std::filesystem::path(folder) / "notes"; }
  std::unique_ptr<sqlite::Connection> raw() { return std::move(*sqlite::Connection::Open(store->Path())); }
  void exec(const std::string& sql) { ASSERT_TRUE(raw()->Exec(sql)); }
  int64_t num(const std::string& sql) { return raw()->QueryInt64(sql)->value_or(-1); }
  std::string str(const std::string& sql) { return raw()->QueryText(sql)->value_or("<none>"); }
  std::string create(const std::string& title, const std::string& body, const std::string& tags = "") {
    auto n = store->Create(title, body, tags);
    if (!n) {
      ADD_FAILURE() << n.error().Text();
      return {};
    }
    return n->id;
  }
  std::vector<NotesOutboxEntry> lines() { return *store->PendingNotesOutbox(); }
  // A note row with a chosen id, as an older version or another instance left it.
  void insertRaw(const std::string& id, const std::string& body, int trashed = 0) {
    auto c = raw();
    ASSERT_TRUE(c->Exec("INSERT INTO notes(id, title, content, created_at, updated_at, trashed)"
                        " VALUES(?1, 't', ?2, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', ?3)",
                        id, body, trashed));
  }
};

}  // namespace pelora::tool_runtime::notes
