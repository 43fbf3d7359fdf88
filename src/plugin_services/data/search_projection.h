// How plugin records become rows of the store's search projection ("plugin_items_fts"): the item of a
// record, the row id, and writing or removing one record's row inside the caller's transaction.
//
// Pure apart from the writes into the given connection; safe for concurrent use on distinct
// connections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/model/search.h"
#include "foundation/runtime/error.h"
#include "foundation/runtime/sqlite.h"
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

// Writes (or keeps, when the record has no item) the record's projection row; a payload the plugin
// holds under another local id loses that other row. Errors carry no code.
Status UpsertSearchRow(sqlite::Connection& db, std::string_view plugin_id, std::string_view entity, const Record& record);
// Removes the projection row of one record.
Status DeleteSearchRow(sqlite::Connection& db, std::string_view plugin_id, std::string_view local_id);

// A live note, to-do or link as the projection sees it: its plugin, entity and record (op "upsert",
// content from the long-text table, "" when it has none).
struct IndexableRow {
  std::string PluginID;
  std::string Entity;
  Record Rec;
};

// Every live row of the notes, to-dos and links, in that order and the tables' own order. Errors:
// "scan %s: ...", "scan %s row: ...", "iterate %s: ..." with the table name.
Result<std::vector<IndexableRow>> LoadIndexableRows(sqlite::Connection& db);

}  // namespace pelora::plugin_services
