// The ranking of plugin items and of text chunks: FTS5's bm25 over plugin_items_fts and
// file_chunks_fts, answered from what the connection has already learnt about the table's current
// state.
#pragma once

#include "runtime/error.h"

namespace pelora::sqlite {
class Connection;
}  // namespace pelora::sqlite

namespace pelora::storage {

// The name of the ranking function that InstallPluginItemRank adds.
inline constexpr const char* kPluginItemRankFunction = "plugin_items_bm25";

// Makes kPluginItemRankFunction(plugin_items_fts, expression, weights...) available on the
// connection (once; later calls do nothing). It answers what bm25(plugin_items_fts, weights...)
// answers, bit for bit, for a query whose MATCH expression is `expression`. bm25 looks up every
// matched row's length in the table's size records and counts, for every query, the rows of each
// of its phrases all over again; a query that most items match (a word in every note) spends most
// of its time there. This one reads the lengths of all rows once and keeps the phrase counts of
// each expression, both for as long as the database stays unchanged: any change made through the
// connection, or committed by another, drops them.
Status InstallPluginItemRank(sqlite::Connection& conn);

// The name of the ranking function that InstallChunkRank adds.
inline constexpr const char* kChunkRankFunction = "file_chunks_bm25";

// The same for file_chunks_fts: kChunkRankFunction(file_chunks_fts, expression) answers what
// bm25(file_chunks_fts) answers, bit for bit. A keyword common to every passage of thousands of
// documents is the case it is there for.
Status InstallChunkRank(sqlite::Connection& conn);

}  // namespace pelora::storage
