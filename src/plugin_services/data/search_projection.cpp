/*
 * Turns plugin records and directly pushed items into rows of the full-text table and keeps that
 * table in step with the stored records. A record first becomes an item, or none, then a row whose
 * id is a hash of plugin and local id, which lets it be replaced or removed without a scan. Pushes
 * go through a writer that queues rows until flushed, while a rebuild works out the same outcome
 * in memory and writes it to a fresh table. The two paths must apply the same replacement rules.
 * Repository operations run under the store's lock, and the multi-row ones each use one
 * transaction.
 */
#include "plugin_services/data/search_projection.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/json.h"
#include "runtime/text.h"
#include "plugin_services/data/repository.h"
#include "storage/fts/fts_index.h"

namespace pelora::plugin_services {

namespace {

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

bool Blank(std::string_view s) { return text::TrimSpace(s).empty(); }

// The keys of a link's meta that the projection reads.
struct LinkMeta {
  std::string URL;
  std::string Icon;
  std::string Favicon;
};

Status FromJson(const nlohmann::json& j, LinkMeta* out) {
  json::FieldReader r(j, "LinkMeta");
  r.Read("url", out->URL);
  r.Read("icon", out->Icon);
  r.Read("favicon", out->Favicon);
  return r.Finish();
}

// Meta that does not read as that record (not JSON, not an object, a key that is not text) has none
// of its keys.
LinkMeta ReadLinkMeta(const std::string& meta) {
  auto j = json::Parse(meta);
  LinkMeta out;
  // Returns a fresh record rather than `out`, which may already hold the url when a later key
  // fails to read. A link with a good url and a numeric icon therefore gives no url, and so no
  // search item.
  if (!j || !j->is_object() || !FromJson(*j, &out)) return {};
  return out;
}

// Items keyed by (source, payload) alone, written in rowid order: the full-text index writes its
// pending terms out as a segment whenever a row id comes below the one before, and these row ids
// are hashes. Items on one rowid keep their order, so the last of them stays, as in list order.
struct KeyedItem {
  int64_t rowid = 0;
  std::string title, subtitle, source, key, type, icon, action;
};

// Sorts the caller's vector in place and leaves its size alone. The statement is prepared on the
// first item, so an empty list does not touch the database. It opens no transaction, so the
// caller's must undo a batch that fails halfway.
Status WriteKeyedItems(sqlite::Connection& db, std::vector<KeyedItem>& items, std::string_view what) {
  std::stable_sort(items.begin(), items.end(), [](const KeyedItem& a, const KeyedItem& b) { return a.rowid < b.rowid; });
  sqlite::Statement q;
  for (const auto& it : items) {
    // The lambda gives each TRY a place to return to, so a failed prepare, bind or run gets the
    // same `what` prefix.
    auto st = [&]() -> Status {
      if (!q.Valid()) {
        q = TRY(db.Prepare(
            "INSERT OR REPLACE INTO plugin_items_fts(rowid, title, subtitle, source, local_id, payload, type, icon, "
            "action) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
      }
      q.Reset();
      TRY(q.Bind(1, it.rowid));
      TRY(q.Bind(2, it.title));
      TRY(q.Bind(3, it.subtitle));
      TRY(q.Bind(4, it.source));
      // The key fills both local_id and payload. A link pushed later with this URL can then find
      // the row by the hash of its payload and replace it, and a removal by local id finds it too.
      TRY(q.Bind(5, it.key));
      TRY(q.Bind(6, it.key));
      TRY(q.Bind(7, it.type));
      TRY(q.Bind(8, it.icon));
      TRY(q.Bind(9, it.action));
      return q.Run();
    }();
    if (!st) return Fail(Wrap(st.error(), what));
  }
  return Ok();
}

Error Plain(const Error& cause, std::string_view what) { return Wrap(cause, what); }

}  // namespace

// The result is stored as the rowid, so changing the hash would leave existing rows where no
// lookup finds them. Arithmetic is unsigned because it is meant to wrap; about half of the results
// come out negative after the cast, which SQLite accepts as rowids.
int64_t SearchRowID(std::string_view source, std::string_view key) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](unsigned char c) {
    h ^= c;
    h *= 0x100000001b3ull;
  };
  for (unsigned char c : source) mix(c);
  // The separator keeps the boundary in the hash: without it ("ab", "c") and ("a", "bc") would
  // feed the same bytes and share a row.
  mix(0x1F);
  for (unsigned char c : key) mix(c);
  return static_cast<int64_t>(h);
}

// Counts decoded characters but cuts by byte offset, so no character is split. With max 2, "aéb"
// moves i to 1, then 3, and gives "aé".
std::string CapRunes(std::string_view s, size_t max) {
  size_t i = 0, n = 0;
  while (i < s.size() && n < max) {
    auto [c, len] = text::DecodeRune(s.substr(i));
    (void)c;
    // A zero length still advances one byte, otherwise the loop would stand still until n reached
    // max.
    i += len == 0 ? 1 : len;
    ++n;
  }
  return std::string(s.substr(0, i));
}

std::optional<foundation::SearchItem> SearchItemForRecord(std::string_view plugin_id, std::string_view entity,
                                                          const Record& record) {
  if (Blank(record.LocalID) || record.Op == "delete") return std::nullopt;
  foundation::SearchItem item;
  item.Provider = std::string(plugin_id);
  if (entity == "link") {
    const LinkMeta meta = ReadLinkMeta(record.Meta);
    const std::string url = Trimmed(meta.URL);
    if (url.empty()) return std::nullopt;
    item.Type = "url";
    item.Action = "open_url";
    item.Payload = url;
    // Only an empty title gives way to the URL; one made of spaces is kept, whereas Content and
    // Subtitle below treat blank as missing.
    item.Title = record.Title.empty() ? url : record.Title;
    item.Subtitle = record.Body;
    item.Icon = meta.Favicon.empty() ? meta.Icon : meta.Favicon;
  } else if (entity == "note" || entity == "todo") {
    item.Type = "note";
    item.Action = "open_note";
    item.Payload = record.LocalID;
    item.Title = record.Title;
    item.Subtitle = Blank(record.Content) ? record.Body : record.Content;
  } else {
    return std::nullopt;
  }
  // A note with content "  " and body "milk" gets the subtitle "milk"; with both blank it gets its
  // local id, and a link without a body gets its URL.
  if (Blank(item.Subtitle)) item.Subtitle = item.Payload;
  return item;
}

// `sql` is read only while the slot is empty, so each slot must stay tied to one statement text.
// The reset makes a statement that has already run ready for new bindings. The pointer refers to
// the writer's own member and must not outlive it.
Result<sqlite::Statement*> ProjectionWriter::statement(sqlite::Statement& slot, std::string_view sql) {
  if (!slot.Valid()) slot = TRY(db_.Prepare(sql));
  slot.Reset();
  return &slot;
}

namespace {

// Binds the values in order from ?1 and runs the statement.
template <class... A>
Status RunWith(sqlite::Statement& q, const A&... values) {
  int i = 0;
  // The fold runs left to right and passes the first failure along: if ?2 of three values fails,
  // ?3 is not bound and the statement does not run.
  Status st = Ok();
  ((st = st ? q.Bind(++i, values) : st), ...);
  TRY(st);
  return q.Run();
}

}  // namespace

// A record without an item writes nothing and leaves an earlier row in place; taking that row out
// needs a call to Delete.
Result<bool> ProjectionWriter::Upsert(std::string_view plugin_id, std::string_view entity, const Record& record) {
  auto item = SearchItemForRecord(plugin_id, entity, record);
  if (!item) return false;
  // The rowid comes from the local id, not the payload, so a link keeps its row when its URL
  // changes. The payload is capped here because the deletes below must compare with the form this
  // writer stores.
  Pending row{SearchRowID(plugin_id, record.LocalID), false, CapRunes(item->Title), CapRunes(item->Subtitle),
              std::string(plugin_id), record.LocalID, CapRunes(item->Payload), std::move(item->Type),
              CapRunes(item->Icon), std::move(item->Action)};
  // A row of the plugin with the same payload under another local id goes. Items the plugin pushed
  // directly sit at the rowid of their payload, so they are found without a scan; a note's or to-do's
  // payload is its own local id, so only links can share a payload with another record's row, and
  // only they pay for the scan of the (unindexed) source and payload columns.
  if (!row.payload.empty() && row.payload != record.LocalID) {
    // Queued work has to land before this row. If Delete for link "7" is still queued when "7" is
    // written again, a later Flush would remove the new row.
    TRY(Flush());
    auto clean = [&]() -> Status {
      auto* q = TRY(statement(clean_by_rowid_,
                              "DELETE FROM plugin_items_fts WHERE rowid = ?1 AND source = ?2 AND payload = ?3"));
      TRY(RunWith(*q, SearchRowID(plugin_id, row.payload), plugin_id, std::string_view(row.payload)));
      // A note or to-do gets here only when the cap shortened its local id, making payload and id
      // differ; it needs no scan for other links.
      if (entity != "link") return Ok();
      // Say links "3" and "7" share a URL and "7" is being written: the row of "3" goes, while the
      // old row of "7" is spared here and replaced by the insert.
      q = TRY(statement(clean_links_, "DELETE FROM plugin_items_fts WHERE source = ?1 AND payload = ?2 AND local_id <> ?3"));
      return RunWith(*q, plugin_id, std::string_view(row.payload), std::string_view(record.LocalID));
    }();
    if (!clean) return Fail(Plain(clean.error(), "clean legacy plugin search row"));
    TRY(write(row));
    return true;
  }
  if (hold_back_) {
    pending_.push_back(std::move(row));
  } else {
    TRY(write(row));
  }
  return true;
}

// Fills only the fields the delete statement compares. While rows are held back, success means the
// removal is queued; a database error appears at the next Flush, including the one a link's Upsert
// runs.
Status ProjectionWriter::Delete(std::string_view plugin_id, std::string_view local_id) {
  Pending row;
  row.rowid = SearchRowID(plugin_id, local_id);
  row.remove = true;
  row.source = std::string(plugin_id);
  row.local_id = std::string(local_id);
  if (!hold_back_) return write(row);
  pending_.push_back(std::move(row));
  return Ok();
}

Status ProjectionWriter::Flush() {
  // The sort must be stable: an upsert followed by a removal of the same local id share a rowid,
  // and swapping them would bring the row back.
  std::stable_sort(pending_.begin(), pending_.end(),
                   [](const Pending& a, const Pending& b) { return a.rowid < b.rowid; });
  for (const Pending& p : pending_) {
    if (auto st = write(p); !st) {
      // The rest of the queue is dropped while rows written before the failure remain in the
      // transaction, so the caller must roll back rather than retry Flush.
      pending_.clear();
      return st;
    }
  }
  pending_.clear();
  return Ok();
}

Status ProjectionWriter::write(const Pending& p) {
  if (p.remove) {
    // Every row of a source and local id sits at SearchRowID(source, local id): projected records
    // are keyed by their local id, pushed and imported items by their payload, which is their local
    // id.
    auto st = [&]() -> Status {
      // The rowid finds the row directly; source and local_id are checked as well so that a
      // different pair with the same hash is not removed.
      auto* q = TRY(statement(delete_, "DELETE FROM plugin_items_fts WHERE rowid = ?1 AND source = ?2 AND local_id = ?3"));
      return RunWith(*q, p.rowid, std::string_view(p.source), std::string_view(p.local_id));
    }();
    if (!st) return Fail(Plain(st.error(), "delete plugin search row"));
    return Ok();
  }
  auto st = [&]() -> Status {
    auto* q = TRY(statement(
        insert_,
        "INSERT OR REPLACE INTO plugin_items_fts(rowid, title, subtitle, source, local_id, payload, type, icon, action) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
    return RunWith(*q, p.rowid, std::string_view(p.title), std::string_view(p.subtitle), std::string_view(p.source),
                   std::string_view(p.local_id), std::string_view(p.payload), std::string_view(p.type),
                   std::string_view(p.icon), std::string_view(p.action));
  }();
  if (!st) return Fail(Plain(st.error(), "upsert plugin search row"));
  return Ok();
}

Result<std::vector<IndexableRow>> LoadIndexableRows(sqlite::Connection& db) {
  static constexpr std::pair<std::string_view, std::string_view> kSources[] = {
      {"plugin_notes", "note"}, {"plugin_todos", "todo"}, {"plugin_links", "link"}};
  std::vector<IndexableRow> rows;
  for (const auto& [table, entity] : kSources) {
    // The left join keeps records that have no long text, and COALESCE gives them "" so that
    // SearchItemForRecord falls back to the body.
    auto q = db.Prepare(fmt::format(
        "SELECT t.plugin_id, t.local_id, t.title, t.body, t.tags, t.meta, COALESCE(b.content, '') "
        "FROM {} t LEFT JOIN plugin_bodies b ON b.gid = t.gid WHERE t.deleted_at = ''",
        table));
    if (!q) return Fail(Plain(q.error(), fmt::format("scan {}", table)));
    for (;;) {
      auto more = q->Step();
      if (!more) return Fail(Plain(more.error(), fmt::format("iterate {}", table)));
      if (!*more) break;
      IndexableRow row;
      row.PluginID = q->ColumnText(0);
      row.Entity = std::string(entity);
      row.Rec.Op = "upsert";
      row.Rec.LocalID = q->ColumnText(1);
      row.Rec.Title = q->ColumnText(2);
      row.Rec.Body = q->ColumnText(3);
      row.Rec.Tags = q->ColumnText(4);
      row.Rec.Meta = q->ColumnText(5);
      row.Rec.Content = q->ColumnText(6);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// Mirrors Upsert step by step on maps, so a change to the replacement rules there has to be made
// here too. Two links of one plugin with the same URL show it: the second finds the first through
// by_payload, erases it and remains alone.
std::map<int64_t, ProjectedRow> PlanProjection(const std::vector<IndexableRow>& rows, int64_t* with_item) {
  std::map<int64_t, ProjectedRow> out;
  // (source, payload) -> rows holding it, for the clean-up of a link's payload under other ids.
  std::map<std::pair<std::string, std::string>, std::set<int64_t>, std::less<>> by_payload;
  // Keeps both maps in step: an id listed in by_payload must exist in `out`, or the `out.at`
  // lookup below throws. The index entry goes first because its key is read from the row being
  // erased.
  auto erase = [&](std::map<int64_t, ProjectedRow>::iterator it) {
    auto holders = by_payload.find(std::pair(it->second.Source, it->second.Payload));
    if (holders != by_payload.end()) {
      holders->second.erase(it->first);
      if (holders->second.empty()) by_payload.erase(holders);
    }
    out.erase(it);
  };
  int64_t items = 0;
  for (const auto& row : rows) {
    auto item = SearchItemForRecord(row.PluginID, row.Entity, row.Rec);
    if (!item) continue;
    ++items;
    const std::string& plugin = row.PluginID;
    const std::string& local = row.Rec.LocalID;
    std::string payload = CapRunes(item->Payload);
    if (!payload.empty() && payload != local) {
      // Stands for the delete by rowid, source and payload in Upsert.
      if (auto it = out.find(SearchRowID(plugin, payload));
          it != out.end() && it->second.Source == plugin && it->second.Payload == payload) {
        erase(it);
      }
      if (row.Entity == "link") {
        if (auto holders = by_payload.find(std::pair(plugin, payload)); holders != by_payload.end()) {
          // The ids are copied out first, since erase changes the very set being walked and may
          // drop it altogether.
          std::vector<int64_t> others;
          for (int64_t id : holders->second) {
            if (out.at(id).LocalID != local) others.push_back(id);
          }
          for (int64_t id : others) erase(out.find(id));
        }
      }
    }
    const int64_t rowid = SearchRowID(plugin, local);
    // Goes through erase rather than overwriting, so the old payload's index entry goes too. If
    // note "7" is followed by link "7", the rowid would otherwise stay listed under payload "7".
    if (auto it = out.find(rowid); it != out.end()) erase(it);  // INSERT OR REPLACE
    // Must come before the emplace, which moves `payload` away.
    by_payload[std::pair(plugin, payload)].insert(rowid);
    out.emplace(rowid, ProjectedRow{CapRunes(item->Title), CapRunes(item->Subtitle), plugin, local, std::move(payload),
                                    item->Type, CapRunes(item->Icon), item->Action});
  }
  // Counts records, not rows: note "5" and link "5" of one plugin hash to the same rowid, giving a
  // count of 2 and one row.
  if (with_item != nullptr) *with_item = items;
  return out;
}

// ---- the repository's projection operations ----

Result<int64_t> Repository::RebuildSearchProjection() {
  pelora::MutexLock lk(mu_);
  if (!db_) return Fail("plugin data store closed");
  // Immediate mode takes SQLite's write lock at the start, so no other connection can change the
  // records between the load and the rewrite.
  auto tx = TRY(sqlite::Transaction::Begin(*db_, sqlite::Transaction::Mode::kImmediate));
  auto rows = TRY(LoadIndexableRows(*db_));
  // Every row goes: the table is made again empty rather than emptied row by row, which would read
  // back and untokenise each row's text. Same definition, same rows after.
  auto clear = [&db = *db_]() -> Status {
    // The definition says IF NOT EXISTS, so without the drop it would do nothing and the old rows
    // would stay. SQLite undoes both statements on rollback, which brings the old table back.
    TRY(db.Exec("DROP TABLE plugin_items_fts"));
    return db.Exec(kProjectionTableDDL);
  }();
  if (!clear) return Fail(Plain(clear.error(), "clear plugin search items"));
  int64_t written = 0;
  auto plan = PlanProjection(rows, &written);
  // A plain INSERT is enough: the table is empty and the map holds each rowid once. Walking the
  // map also gives the ascending order the index favours.
  auto q = db_->Prepare(
      "INSERT INTO plugin_items_fts(rowid, title, subtitle, source, local_id, payload, type, icon, action) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!q) return Fail(Plain(q.error(), "upsert plugin search row"));
  for (const auto& [rowid, r] : plan) {
    q->Reset();
    if (auto st = RunWith(*q, rowid, std::string_view(r.Title), std::string_view(r.Subtitle), std::string_view(r.Source),
                          std::string_view(r.LocalID), std::string_view(r.Payload), std::string_view(r.Type),
                          std::string_view(r.Icon), std::string_view(r.Action));
        !st) {
      return Fail(Plain(st.error(), "upsert plugin search row"));
    }
  }
  TRY(tx.Commit());
  return written;
}

// The trimmed plugin id becomes the source, whatever Provider an item names. Items from earlier
// calls that are absent from this list stay.
Result<int64_t> Repository::SyncPluginSearchItems(std::string_view plugin_id,
                                                  const std::vector<foundation::SearchItem>& items) {
  const std::string id = Trimmed(plugin_id);
  if (id.empty()) return Fail("sync plugin search items: empty plugin id");
  pelora::MutexLock lk(mu_);
  if (!db_) return Fail("plugin data store closed");
  auto tx = TRY(sqlite::Transaction::Begin(*db_, sqlite::Transaction::Mode::kImmediate));
  std::vector<KeyedItem> rows;
  for (const auto& item : items) {
    std::string payload = Trimmed(item.Payload);
    if (payload.empty()) continue;
    // Braced initialisers are evaluated left to right, so the hash reads `payload` before it is
    // moved.
    rows.push_back({SearchRowID(id, payload), CapRunes(item.Title), CapRunes(item.Subtitle), id, std::move(payload),
                    item.Type, CapRunes(item.Icon), item.Action});
  }
  TRY(WriteKeyedItems(*db_, rows, "sync plugin search item"));
  TRY(tx.Commit());
  // Repeats are counted: payloads "a" and " a " answer 2 though they share one rowid and only the
  // later item remains.
  return static_cast<int64_t>(rows.size());
}

Status Repository::ClearPluginSearchItems(std::string_view plugin_id) {
  const std::string id = Trimmed(plugin_id);
  if (id.empty()) return Fail("clear plugin search items: empty plugin id");
  pelora::MutexLock lk(mu_);
  if (!db_) return Fail("plugin data store closed");
  // Also takes the rows that came from the plugin's notes, to-dos and links; the records
  // themselves stay, and a rebuild brings their rows back. A single statement is atomic in SQLite,
  // so no explicit transaction is needed.
  if (auto st = db_->Exec("DELETE FROM plugin_items_fts WHERE source = ?1", id); !st) {
    return Fail(Plain(st.error(), "clear plugin search items"));
  }
  return Ok();
}

Result<int64_t> Repository::ImportLegacySearchItems(const std::vector<foundation::SearchItem>& items) {
  // Answered before the lock and the closed check, so an empty list succeeds even on a closed
  // store.
  if (items.empty()) return int64_t{0};
  pelora::MutexLock lk(mu_);
  if (!db_) return Fail("plugin data store closed");
  auto count = db_->QueryInt64("SELECT COUNT(*) FROM plugin_items_fts");
  if (!count) return Fail(Plain(count.error(), "count plugin search items"));
  // A single row from any plugin is enough to skip the import. If every item is passed over, the
  // projection stays empty and a later import can still run.
  if (count->value_or(0) > 0) return int64_t{0};
  auto tx = TRY(sqlite::Transaction::Begin(*db_, sqlite::Transaction::Mode::kImmediate));
  std::vector<KeyedItem> rows;
  for (const auto& item : items) {
    std::string provider = Trimmed(item.Provider);
    std::string payload = Trimmed(item.Payload);
    if (provider.empty() || payload.empty()) continue;
    const int64_t rowid = SearchRowID(provider, payload);
    rows.push_back({rowid, CapRunes(item.Title), CapRunes(item.Subtitle), std::move(provider), std::move(payload),
                    item.Type, CapRunes(item.Icon), item.Action});
  }
  TRY(WriteKeyedItems(*db_, rows, "import legacy search item"));
  TRY(tx.Commit());
  return static_cast<int64_t>(rows.size());
}

// Takes no lock itself: it hands over the repository as the querier, whose WithReadConnection
// takes mu_.
Result<std::vector<foundation::SearchItem>> Repository::SearchPluginItems(std::string_view query, int limit) {
  return storage::SearchPluginItemsDB(this, query, limit);
}

// `fn` runs with mu_ held, so it must not call a repository method that takes the lock again, and
// a slow one holds up pushes and pulls. The connection may be used only during the call. The
// status of `fn` is passed on unchanged.
Status Repository::WithReadConnection(const std::function<Status(sqlite::Connection&)>& fn) {
  pelora::MutexLock lk(mu_);
  if (!db_) return Fail("plugin data store closed");
  return fn(*db_);
}

}  // namespace pelora::plugin_services
