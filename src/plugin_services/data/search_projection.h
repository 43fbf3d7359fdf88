// How plugin records become rows of the store's search projection ("plugin_items_fts"): the item of a
// record, the row id, and writing or removing one record's row inside the caller's transaction.
//
// Pure apart from the writes into the given connection; safe for concurrent use on distinct
// connections.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/model/search.h"
#include "runtime/error.h"
#include "runtime/sqlite.h"
#include "plugin_services/data/models.h"

namespace pelora::plugin_services {

// Longest title, subtitle, icon (and projected payload) kept, in characters.
inline constexpr size_t kMaxSearchRunes = 2048;

// FNV-1a 64 over source, one 0x1F byte and key, as the signed rowid.
int64_t SearchRowID(std::string_view source, std::string_view key);

// The first `max` characters of `s`.
std::string CapRunes(std::string_view s, size_t max = kMaxSearchRunes);

// The search item of a record of `entity` ("link", "note", "todo"); nullopt when it has none (blank
// local id, a delete, a link without URL, another entity).
std::optional<foundation::SearchItem> SearchItemForRecord(std::string_view plugin_id, std::string_view entity,
                                                          const Record& record);

// The projection table's definition (also used to recreate it empty).
inline constexpr std::string_view kProjectionTableDDL =
    "CREATE VIRTUAL TABLE IF NOT EXISTS plugin_items_fts USING fts5(\n"
    "  title, subtitle, source UNINDEXED, local_id UNINDEXED, payload UNINDEXED, type UNINDEXED,\n"
    "  icon UNINDEXED, action UNINDEXED, tokenize='unicode61'\n"
    ")";

// Writes records' projection rows into one connection, preparing its statements once: a batch or a
// rebuild pays for parsing them once, not per row. Lives inside the caller's transaction.
//
// A row that touches only its own rowid (a note's or to-do's, a removal) is held back and written
// by Flush in rowid order: the full-text index writes its pending terms out as a new segment
// whenever a row id comes below the one before, and projection row ids are hashes, so writing a
// batch in record order would cut it into a segment per row or two. Rows on distinct rowids do not
// touch each other, and those on one rowid keep their order, so the table ends as writing in
// record order leaves it. A link whose URL other rows may hold writes what is held back first and
// then itself, in order.
class ProjectionWriter {
 public:
  // `hold_back` false writes every row at once, in record order.
  explicit ProjectionWriter(sqlite::Connection& db, bool hold_back = true) : db_(db), hold_back_(hold_back) {}
  // Writes (or keeps, when the record has no item) the record's projection row; a payload the plugin
  // holds under another local id loses that other row. Answers whether the record has an item.
  // Errors carry no code.
  Result<bool> Upsert(std::string_view plugin_id, std::string_view entity, const Record& record);
  // Removes the projection row of one record.
  Status Delete(std::string_view plugin_id, std::string_view local_id);
  // Writes what is held back. Must run before the transaction commits.
  Status Flush();

 private:
  struct Pending {
    int64_t rowid = 0;
    bool remove = false;
    std::string title, subtitle, source, local_id, payload, type, icon, action;
  };

  Result<sqlite::Statement*> statement(sqlite::Statement& slot, std::string_view sql);
  Status write(const Pending& p);

  sqlite::Connection& db_;
  bool hold_back_;
  std::vector<Pending> pending_;
  sqlite::Statement clean_by_rowid_;
  sqlite::Statement clean_links_;
  sqlite::Statement insert_;
  sqlite::Statement delete_;
};

// A live note, to-do or link as the projection sees it: its plugin, entity and record (op "upsert",
// content from the long-text table, "" when it has none).
struct IndexableRow {
  std::string PluginID;
  std::string Entity;
  Record Rec;
};

// One row of the projection table (rowid aside).
struct ProjectedRow {
  std::string Title, Subtitle, Source, LocalID, Payload, Type, Icon, Action;
  bool operator==(const ProjectedRow&) const = default;
};

// The projection that writing `rows` in order through a ProjectionWriter into an empty table leaves,
// by rowid, worked out in memory: a rebuild then writes it in rowid order, which the full-text index
// appends without flushing its pending terms at every out-of-order rowid. `with_item` receives the
// number of rows that gave an item (some may since have been replaced by later ones).
std::map<int64_t, ProjectedRow> PlanProjection(const std::vector<IndexableRow>& rows, int64_t* with_item);

// Every live row of the notes, to-dos and links, in that order and the tables' own order. Errors:
// "scan %s: ...", "scan %s row: ...", "iterate %s: ..." with the table name.
Result<std::vector<IndexableRow>> LoadIndexableRows(sqlite::Connection& db);

}  // namespace pelora::plugin_services
