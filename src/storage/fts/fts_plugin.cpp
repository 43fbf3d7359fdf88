// Plugins' searchable items (site links, notes) in plugin_items_fts, and the one query over them that
// also serves the plugin data store's own copy in app.db.
#include <algorithm>
#include <optional>

#include <sqlite3.h>

#include "runtime/format.h"
#include "runtime/text.h"
#include "storage/fts/fts_index.h"
#include "storage/fts/fts_rank.h"

namespace pelora::storage {

namespace {

// The first `max_chars` characters of `s` (an invalid byte counts as one character).
std::string_view CutChars(std::string_view s, size_t max_chars) {
  // The limit counts characters while i walks bytes, so the cut never splits a multi-byte
  // character: "éab" cut to 2 gives the 3 bytes of "éa". The result is a view into s and lives
  // only as long as its text.
  size_t i = 0;
  size_t n = 0;
  while (i < s.size() && n < max_chars) {
    auto [c, len] = text::DecodeRune(s.substr(i));
    (void)c;
    // A decoded length of 0 still moves one byte on; otherwise the same position would be counted
    // until n reached the limit and the text would end there.
    i += len == 0 ? 1 : len;
    ++n;
  }
  return s.substr(0, i);
}

// Reads by position, so the order here must stay that of kItemColumns. Score is left to the
// caller, which knows the rank.
foundation::SearchItem ReadItem(const sqlite::Statement& st) {
  foundation::SearchItem it;
  it.Provider = st.ColumnText(0);
  it.Payload = st.ColumnText(1);
  it.Type = st.ColumnText(2);
  it.Title = st.ColumnText(3);
  it.Subtitle = st.ColumnText(4);
  it.Icon = st.ColumnText(5);
  it.Action = st.ColumnText(6);
  return it;
}

// Ends without a WHERE so that it serves both uses: runItemQuery appends a row id condition,
// PluginItemsSnapshot runs it as it stands.
constexpr std::string_view kItemColumns = "SELECT source, payload, type, title, subtitle, icon, action FROM plugin_items_fts";

// The best `limit` rows of `expression` by bm25, in two steps: the ranking reads only row ids, and
// the stored columns are read for the rows kept. Every row of a broad query (a prefix common to all
// items) is ranked; reading each one's title and text only to drop all but a few would cost as much
// again as the ranking. Both steps see one snapshot of the table.
Result<std::vector<foundation::SearchItem>> runItemQuery(sqlite::Connection& db, std::string_view expression, int limit) {
  auto snapshot = sqlite::Transaction::ReadSnapshot(db);
  if (!snapshot) return Fail(Wrap(snapshot.error(), "plugin_items_fts search"));
  // bm25 itself where the quicker copy cannot be installed.
  const bool quick = static_cast<bool>(InstallPluginItemRank(db));
  // ?1 is bound once and used twice, as the MATCH expression and as an argument of the quick rank
  // function. bm25 gives better matches smaller values, so the plain ascending order puts the best
  // first. The weights go to the table's first two columns, the first counting ten times the
  // second.
  auto st = db.Prepare(
      quick ? fmt::format("SELECT rowid FROM plugin_items_fts WHERE plugin_items_fts MATCH ?1 ORDER BY "
                          "{}(plugin_items_fts, ?1, 10.0, 1.0) LIMIT ?2",
                          kPluginItemRankFunction)
            : std::string("SELECT rowid FROM plugin_items_fts WHERE plugin_items_fts MATCH ?1 ORDER BY "
                          "bm25(plugin_items_fts, 10.0, 1.0) LIMIT ?2"));
  if (!st) return Fail(Wrap(st.error(), "plugin_items_fts search"));
  TRY(st->Bind(1, expression));
  TRY(st->Bind(2, limit));
  std::vector<int64_t> ranked;
  while (true) {
    auto row = st->Step();
    if (!row) return Fail(Wrap(row.error(), ranked.empty() ? "plugin_items_fts search" : "plugin_items_fts scan"));
    if (!*row) break;
    ranked.push_back(st->ColumnInt64(0));
  }
  std::vector<foundation::SearchItem> items;
  // An empty list is a normal answer here; SearchPluginItemsDB takes it as the sign to try the
  // prefix expression.
  if (ranked.empty()) return items;
  auto read = db.Prepare(std::string(kItemColumns) + " WHERE rowid = ?");
  if (!read) return Fail(Wrap(read.error(), "plugin_items_fts scan"));
  for (int64_t id : ranked) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    read->Reset();
    TRY(read->Bind(1, id));
    auto row = read->Step();
    if (!row) return Fail(Wrap(row.error(), "plugin_items_fts scan"));
    if (!*row) continue;
    foundation::SearchItem it = ReadItem(*read);
    // The position is that among the items kept, so a skipped row leaves no gap in the scores:
    // 1.0, 0.95, 0.9 and so on, down to 0.1 from the 19th item on.
    it.Score = std::max(0.1, 1.0 - 0.05 * static_cast<double>(items.size()));
    items.push_back(std::move(it));
  }
  return items;
}

// Halves the score of every item whose title holds neither the whole query nor one of its tokens of
// more than one character, and re-sorts (stably) when any was halved.
void demoteTitleMissItems(std::string_view query, std::vector<foundation::SearchItem>& items) {
  if (items.empty()) return;
  const std::string lq = text::ToLower(query);
  std::vector<std::string> tokens;
  for (auto& t : TokenizeToSlice(lq)) {
    std::string lt = text::ToLower(t);
    // A token equal to the whole query is dropped because the title is tested for lq anyway.
    if (lt != lq && text::RuneCount(lt) > 1) tokens.push_back(std::move(lt));
  }
  bool halved = false;
  for (auto& it : items) {
    const std::string title = text::ToLower(it.Title);
    // Plain substring tests, not token matches: the query "art" is found in the title "Start".
    bool match = title.find(lq) != std::string::npos;
    for (size_t i = 0; !match && i < tokens.size(); ++i) match = title.find(tokens[i]) != std::string::npos;
    if (!match) {
      // Halving can go below the 0.1 floor of runItemQuery, down to 0.05. With scores 1.0, 0.95
      // and 0.9 and a miss on the first, that item falls to 0.5 and goes last.
      it.Score /= 2;
      halved = true;
    }
  }
  if (halved) {
    // Stability matters for equal scores, such as the tail of items all at 0.1, which keep their
    // bm25 order.
    std::stable_sort(items.begin(), items.end(),
                     [](const foundation::SearchItem& a, const foundation::SearchItem& b) { return a.Score > b.Score; });
  }
}

}  // namespace

Result<std::vector<foundation::SearchItem>> SearchPluginItemsDB(PluginItemQuerier* db, std::string_view query, int limit) {
  if (!db) return std::vector<foundation::SearchItem>{};
  const std::string q(text::TrimSpace(query));
  if (q.empty()) return std::vector<foundation::SearchItem>{};
  const std::string prefix = escapeFTS(q) + "*";
  std::string expr = buildFTSQuery(q);
  // When the query yields no expression the prefix form becomes the first try, and the comparison
  // below then keeps it from running twice.
  if (expr.empty()) expr = prefix;
  // SQLite would read a limit of 0 as no rows and a negative one as no limit at all.
  if (limit <= 0) limit = 10;

  std::vector<foundation::SearchItem> items;
  TRY(db->WithReadConnection([&](sqlite::Connection& conn) -> Status {
    items = TRY(runItemQuery(conn, expr, limit));
    if (items.empty() && expr != prefix) items = TRY(runItemQuery(conn, prefix, limit));
    return Ok();
  }));
  // Runs after the limit was applied, so it only reorders the rows already chosen and brings in no
  // others.
  demoteTitleMissItems(q, items);
  return items;
}

Result<std::vector<foundation::SearchItem>> FTSIndex::SearchPluginItems(std::string_view query, int limit) {
  return SearchPluginItemsDB(&Querier(), query, limit);
}

Result<std::vector<foundation::SearchItem>> FTSIndex::PluginItemsSnapshot() {
  // Declared before the statement, so the statement is gone before the connection returns to the
  // pool. The lease is held while the whole table is read.
  auto lease = TRY(reader());
  auto st = lease->Prepare(kItemColumns);
  if (!st) return Fail(Wrap(st.error(), "snapshot plugin items"));
  std::vector<foundation::SearchItem> items;
  bool first = true;
  while (true) {
    auto row = st->Step();
    if (!row) return Fail(first ? Wrap(row.error(), "snapshot plugin items") : row.error());
    first = false;
    if (!*row) break;
    foundation::SearchItem it = ReadItem(*st);
    it.Score = 1.0;
    items.push_back(std::move(it));
  }
  return items;
}

Status FTSIndex::SyncPluginItems(std::string_view plugin_id_in, const std::vector<foundation::SearchItem>& items) {
  const std::string plugin_id(text::TrimSpace(plugin_id_in));
  if (plugin_id.empty()) return Fail("sync plugin items: empty plugin id");
  // An empty list changes nothing: a sync adds or replaces items and removes none, which is left
  // to ClearPluginItems.
  if (items.empty()) return Ok();
  if (items.size() > kPluginSyncBatchLimit) {
    return Failf("sync plugin items: batch size {} exceeds limit {}", items.size(), kPluginSyncBatchLimit);
  }

  MutexLock lock(mu_);
  auto* db = TRY(writer());
  auto tx = sqlite::Transaction::Begin(*db);
  if (!tx) return Fail(Wrap(tx.error(), "begin sync plugin items tx"));

  // Counted under the writer lock and inside the transaction, so no other write of this index
  // comes between the count and the inserts. A plugin with 19999 items passes, one with 20000 is
  // refused.
  auto count = db->Prepare("SELECT COUNT(*) FROM plugin_items_fts WHERE source = ?");
  if (!count) return Fail(Wrap(count.error(), "count plugin items"));
  TRY(count->Bind(1, plugin_id));
  auto row = count->Step();
  if (!row) return Fail(Wrap(row.error(), "count plugin items"));
  if (*row && count->ColumnInt64(0) >= kPluginItemCapacity) {
    return Failf("plugin {} items reach capacity limit {}", format::Quote(plugin_id), kPluginItemCapacity);
  }

  // The column order differs from kItemColumns, so the bind numbers below are not ReadItem's
  // column numbers.
  auto ins = TRY(db->Prepare(
      "INSERT OR REPLACE INTO plugin_items_fts (rowid, title, subtitle, source, payload, type, icon, action) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    // The trimmed and cut payload is both stored and hashed into the row id, so syncing the same
    // item again replaces its row instead of adding a second.
    std::string_view payload = CutChars(text::TrimSpace(it.Payload), kPluginFieldMaxChars);
    if (payload.empty()) continue;
    ins.Reset();
    // The lambda catches what TRY returns, so that a failed bind also gets the item's index in its
    // error.
    auto s = [&]() -> Status {
      TRY(ins.Bind(1, PluginItemRowID(plugin_id, payload)));
      TRY(ins.Bind(2, CutChars(it.Title, kPluginFieldMaxChars)));
      TRY(ins.Bind(3, CutChars(it.Subtitle, kPluginFieldMaxChars)));
      TRY(ins.Bind(4, plugin_id));
      TRY(ins.Bind(5, payload));
      TRY(ins.Bind(6, it.Type));
      TRY(ins.Bind(7, CutChars(it.Icon, kPluginFieldMaxChars)));
      TRY(ins.Bind(8, it.Action));
      return ins.Run();
    }();
    if (!s) return Fail(Wrap(s.error(), fmt::format("upsert plugin item {}", i)));
  }
  // The only commit: a failure at any item returns before it, and no item of the batch is
  // committed.
  return tx->Commit();
}

Status FTSIndex::ClearPluginItems(std::string_view plugin_id_in) {
  // Trimmed as in SyncPluginItems, so that the id equals the stored source.
  const std::string plugin_id(text::TrimSpace(plugin_id_in));
  if (plugin_id.empty()) return Fail("clear plugin items: empty plugin id");
  MutexLock lock(mu_);
  auto* db = TRY(writer());
  if (auto s = db->Exec("DELETE FROM plugin_items_fts WHERE source = ?", plugin_id); !s) {
    return Fail(Wrap(s.error(), fmt::format("clear plugin items {}", format::Quote(plugin_id))));
  }
  return Ok();
}

}  // namespace pelora::storage
