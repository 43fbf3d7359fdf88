#include "storage/fts/fts_rank.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "runtime/sqlite.h"
#include "storage/fts/fts5_api.h"

namespace pelora::storage {

namespace {

// The state of the database the cached figures belong to.
struct Generation {
  int64_t changes = -1;        // changes made through this connection
  unsigned int version = 0;    // bumped by commits of other connections
  bool operator==(const Generation&) const = default;
};

// bm25's per-query figures for one match expression.
struct PhraseStats {
  double avgdl = 0;
  std::vector<double> idf;
};

// Expressions whose figures one connection keeps at most; typing through many queries starts over.
constexpr size_t kMaxKeptExpressions = 256;

// Rows a query looks up one by one before it reads every row's size at once. Each write drops the
// sizes; a search that finds a few items right after one would otherwise read all of them (20,000
// rows, some milliseconds) to rank those few, and a broad search pays these lookups once.
constexpr int kLookupsBeforeSizes = 64;

// Tokens in each row, all columns, by ascending rowid (the size records' order, and the order in
// which a query visits its rows).
struct RowSizes {
  std::vector<int64_t> ids;
  std::vector<int> sizes;
};

// One per connection, owned by the function's registration.
struct Cache {
  Generation gen;
  std::shared_ptr<const RowSizes> sizes;  // null until read
  std::unordered_map<std::string, PhraseStats> stats;
};

// What one query keeps between its rows: its own copies, so that a query started meanwhile on the
// connection may drop the cache.
struct QueryState {
  PhraseStats stats;
  std::shared_ptr<const RowSizes> sizes;
  std::vector<double> freq;
  size_t next = 0;  // where the row after the last one looked up would be
  Generation gen;   // the state of the database when the query began
  int lookups = 0;  // rows whose size was read alone
};

// The size of `rowid` from the cache, looked for from where the previous row was found; false when
// the cache does not hold it.
bool CachedSize(QueryState& q, int64_t rowid, int* out) {
  if (!q.sizes) return false;
  const auto& ids = q.sizes->ids;
  auto from = ids.begin();
  if (q.next < ids.size() && ids[q.next] <= rowid) from += static_cast<std::ptrdiff_t>(q.next);
  auto it = from != ids.end() && *from == rowid ? from : std::lower_bound(from, ids.end(), rowid);
  if (it == ids.end() || *it != rowid) return false;
  const auto i = static_cast<size_t>(it - ids.begin());
  *out = q.sizes->sizes[i];
  q.next = i + 1;
  return true;
}

// Connections each function is installed on.
std::mutex g_installed_mu;
std::set<std::pair<sqlite3*, std::string>> g_installed;

struct Registration {
  sqlite3* db;
  std::string name;
  const char* sizes_sql;  // every row's size record of the function's table, by id
  Cache cache;
};

Generation CurrentGeneration(sqlite3* db) {
  Generation g;
  g.changes = sqlite3_total_changes64(db);
  unsigned int version = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version) == SQLITE_OK) g.version = version;
  return g;
}

// FTS5's 32-bit varint, as its size records hold them.
const unsigned char* ReadVarint32(const unsigned char* p, const unsigned char* end, uint32_t* out) {
  uint64_t v = 0;
  for (int i = 0; i < 9 && p < end; ++i) {
    const unsigned char b = *p++;
    if (i == 8) {
      v = (v << 8) | b;
      *out = static_cast<uint32_t>(v);
      return p;
    }
    v = (v << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) {
      *out = static_cast<uint32_t>(v);
      return p;
    }
  }
  return nullptr;
}

// Every row's length from the size records; false when they cannot be read as expected.
std::shared_ptr<const RowSizes> LoadSizes(sqlite3* db, const char* sizes_sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sizes_sql, -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return nullptr;
  }
  auto out = std::make_shared<RowSizes>();
  bool ok = true;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, 1));
    const int n = sqlite3_column_bytes(st, 1);
    const unsigned char* end = p + n;
    int total = 0;
    while (p != nullptr && p < end) {
      uint32_t v = 0;
      p = ReadVarint32(p, end, &v);
      total += static_cast<int>(v);
    }
    if (p == nullptr) {
      ok = false;
      break;
    }
    out->ids.push_back(sqlite3_column_int64(st, 0));
    out->sizes.push_back(total);
  }
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) ok = false;
  sqlite3_finalize(st);
  if (!ok) return nullptr;
  return out;
}

int CountRow(const Fts5ExtensionApi*, Fts5Context*, void* n) {
  ++*static_cast<int64_t*>(n);
  return SQLITE_OK;
}

// bm25's average row length and phrase IDFs, computed as it computes them.
int ComputeStats(const Fts5ExtensionApi* api, Fts5Context* fts, PhraseStats* out) {
  sqlite3_int64 rows = 0, tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  out->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  const int phrases = api->xPhraseCount(fts);
  out->idf.assign(static_cast<size_t>(phrases), 0.0);
  for (int i = 0; i < phrases; ++i) {
    int64_t hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, CountRow);
    if (rc != SQLITE_OK) return rc;
    double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    out->idf[static_cast<size_t>(i)] = idf;
  }
  return SQLITE_OK;
}

void DeleteQueryState(void* p) { delete static_cast<QueryState*>(p); }

// plugin_items_bm25(table, expression, weights...).
void Rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_val, sqlite3_value** val) {
  auto* state = static_cast<QueryState*>(api->xGetAuxdata(fts, 0));
  if (state == nullptr) {
    auto* reg = static_cast<Registration*>(api->xUserData(fts));
    Cache& cache = reg->cache;
    const Generation now = CurrentGeneration(reg->db);
    if (!(now == cache.gen)) {
      cache.gen = now;
      cache.sizes.reset();
      cache.stats.clear();
    }
    std::string key;
    if (n_val > 0 && sqlite3_value_type(val[0]) == SQLITE_TEXT) {
      key.assign(reinterpret_cast<const char*>(sqlite3_value_text(val[0])), static_cast<size_t>(sqlite3_value_bytes(val[0])));
    }
    auto it = cache.stats.find(key);
    if (it == cache.stats.end()) {
      if (cache.stats.size() >= kMaxKeptExpressions) cache.stats.clear();
      PhraseStats stats;
      if (const int rc = ComputeStats(api, fts, &stats); rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
      }
      it = cache.stats.emplace(key, std::move(stats)).first;
    }
    state = new QueryState{it->second, cache.sizes, std::vector<double>(it->second.idf.size()), 0, now};
    if (const int rc = api->xSetAuxdata(fts, state, DeleteQueryState); rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
  }
  const PhraseStats& stats = state->stats;
  std::vector<double>& freq = state->freq;
  std::fill(freq.begin(), freq.end(), 0.0);
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  int instances = 0;
  int rc = api->xInstCount(fts, &instances);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK) {
      // The weights follow the expression argument.
      const double w = (n_val - 1 > column) ? sqlite3_value_double(val[column + 1]) : 1.0;
      freq[static_cast<size_t>(phrase)] += w;
    }
  }
  double d = 0.0;
  if (rc == SQLITE_OK) {
    int tokens = 0;
    const int64_t rowid = api->xRowid(fts);
    if (!state->sizes && ++state->lookups > kLookupsBeforeSizes) {
      auto* reg = static_cast<Registration*>(api->xUserData(fts));
      // Only sizes of the state the query began on: a write through this connection since then
      // would hand it other rows' lengths.
      if (CurrentGeneration(reg->db) == state->gen) {
        if (!reg->cache.sizes) reg->cache.sizes = LoadSizes(reg->db, reg->sizes_sql);
        state->sizes = reg->cache.sizes;
      }
      state->lookups = std::numeric_limits<int>::min();  // one try per query
    }
    if (!CachedSize(*state, rowid, &tokens)) rc = api->xColumnSize(fts, -1, &tokens);
    d = static_cast<double>(tokens);
  }
  double score = 0.0;
  for (size_t i = 0; rc == SQLITE_OK && i < freq.size(); ++i) {
    score += stats.idf[i] * ((freq[i] * (k1 + 1.0)) / (freq[i] + k1 * (1 - b + b * d / stats.avgdl)));
  }
  if (rc == SQLITE_OK) {
    sqlite3_result_double(ctx, -1.0 * score);
  } else {
    sqlite3_result_error_code(ctx, rc);
  }
}

void Unregister(void* p) {
  auto* reg = static_cast<Registration*>(p);
  {
    std::lock_guard lk(g_installed_mu);
    g_installed.erase({reg->db, reg->name});
  }
  delete reg;
}

}  // namespace

namespace {

Status InstallRank(sqlite::Connection& conn, const char* name, const char* sizes_sql) {
  sqlite3* db = conn.raw();
  {
    std::lock_guard lk(g_installed_mu);
    if (g_installed.count({db, name}) != 0) return Ok();
  }
  fts5_api* api = Fts5Api(db);
  if (api == nullptr) return Fail(Error::New(fmt::format("install {}: no FTS5 on this connection", name)));
  auto* reg = new Registration{db, name, sizes_sql, {}};
  if (api->xCreateFunction(api, name, reg, Rank, Unregister) != SQLITE_OK) {
    delete reg;
    return Fail(Error::New(fmt::format("install {}: register failed", name)));
  }
  std::lock_guard lk(g_installed_mu);
  g_installed.insert({db, name});
  return Ok();
}

}  // namespace

Status InstallPluginItemRank(sqlite::Connection& conn) {
  return InstallRank(conn, kPluginItemRankFunction, "SELECT id, sz FROM plugin_items_fts_docsize ORDER BY id");
}

Status InstallChunkRank(sqlite::Connection& conn) {
  return InstallRank(conn, kChunkRankFunction, "SELECT id, sz FROM file_chunks_fts_docsize ORDER BY id");
}

}  // namespace pelora::storage
