// FTS5's extension interface, through which this layer adds its tokenizer and ranking function.
#pragma once

#include <sqlite3.h>

namespace pelora::storage {

// FTS5's interface on `db`, or nullptr when the connection has no FTS5.
fts5_api* Fts5Api(sqlite3* db);

}  // namespace pelora::storage
