// The text chunk store: document text cut into chunks (pages, time ranges) in file_chunks, found by
// keyword through file_chunks_fts, which the triggers keep in step.
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "runtime/text.h"
#include "storage/fts/fts_index.h"
#include "storage/fts/fts_rank.h"
#include "storage/fts/fts_tokenizer.h"

namespace pelora::storage {

namespace {

constexpr size_t kChunkBatch = 500;
constexpr int kChunkDefaultLimit = 20;
constexpr int kChunkMaxLimit = 200;

bool IsBlank(std::string_view s) { return text::TrimSpace(s).empty(); }

// The text_seg of a chunk: its segmented text, or the trimmed text itself when segmenting leaves
// nothing (a chunk of punctuation stays findable by its row).
std::string SegmentChunkText(std::string_view text) {
  std::string seg = TokenizeChinese(text);
  if (const std::string_view t = text::TrimSpace(seg); t.size() != seg.size()) seg = std::string(t);
  if (seg.empty()) seg = std::string(text::TrimSpace(text));
  return seg;
}

// The most segment text whose tokens are found ahead: they keep 32-bit offsets into one copy of it.
constexpr size_t kAheadTokenBytesMax = size_t{1} << 30;

// A batch is cut among threads in parts of at least this much text, at most kPrepareThreads parts:
// the publisher's thread (which reads the call and cuts the text) would otherwise fall behind the
// writer once the writer no longer reads the tokens itself.
constexpr size_t kPreparePartBytes = 128 << 10;
constexpr size_t kPrepareThreads = 4;

// Bounds of parts of about equal size of the `n` items whose sizes `size_of` gives: part p is
// [bounds[p], bounds[p + 1]).
template <class SizeOf>
std::vector<size_t> PartBounds(size_t n, SizeOf size_of) {
  size_t bytes = 0;
  for (size_t i = 0; i < n; ++i) bytes += size_of(i);
  const size_t parts = n == 0 ? 1 : std::clamp<size_t>(bytes / kPreparePartBytes, 1, std::min(kPrepareThreads, n));
  std::vector<size_t> bounds(parts + 1, n);
  bounds[0] = 0;
  for (size_t i = 0, part = 1, sum = 0; i < n && part < parts; ++i) {
    sum += size_of(i);
    if (sum * parts >= bytes * part) bounds[part++] = i + 1;
  }
  return bounds;
}

// Runs `part` for every part, the first on this thread and the others on helpers joined before
// returning. A part whose helper could not start or failed runs here again, where a failure reaches
// the caller; `part` must leave nothing behind from a failed run that a second run does not redo.
void RunParts(size_t parts, const std::function<void(size_t)>& part) {
  std::vector<uint8_t> done(parts, 0);
  {
    std::vector<std::jthread> helpers;
    for (size_t p = 1; p < parts; ++p) {
      try {
        helpers.emplace_back([&, p] {
          try {
            part(p);
            done[p] = 1;
          } catch (...) {
            // left undone: run again below
          }
        });
      } catch (const std::system_error&) {
        break;  // no thread to be had: the parts left are done here
      }
    }
    if (parts > 0) part(0);
  }
  for (size_t p = 1; p < parts; ++p) {
    if (!done[p]) part(p);
  }
}

// The index's tokens of the non-empty `segments`, as one document in their order.
AheadTokens FindTokens(std::span<const std::string> segments) {
  std::vector<std::string_view> texts;
  texts.reserve(segments.size());
  size_t bytes = 0;
  for (const auto& seg : segments) {
    if (!seg.empty()) texts.emplace_back(seg);
    bytes += seg.size();
  }
  AheadTokens tokens;
  // Tokens of segmented text average well over four bytes; what is left over is little.
  tokens.ReserveLike({1, bytes, bytes / 4, texts.size()}, 1);
  tokens.AddDocument(texts);
  return tokens;
}

foundation::ChunkRecord ReadChunk(const sqlite::Statement& st) {
  foundation::ChunkRecord r;
  r.FileID = st.ColumnText(0);
  r.ChunkIndex = st.ColumnInt64(1);
  r.Text = st.ColumnText(2);
  r.PageNum = st.ColumnInt64(3);
  r.TSStartMs = st.ColumnInt64(4);
  r.TSEndMs = st.ColumnInt64(5);
  r.Source = st.ColumnText(6);
  r.UpdatedAt = st.ColumnInt64(7);
  return r;
}

std::string_view ChunkSource(const foundation::ChunkRecord& r) {
  std::string_view source = text::TrimSpace(r.Source);
  return source.empty() ? std::string_view("text") : source;
}

// One batch record by record: delete the row of the chunk index, insert the new row. The way whose
// result the joined way below reproduces, and the one that names the chunk a failure stopped at.
Result<int64_t> WriteBatchByRecord(sqlite::Connection& db, std::string_view file_id,
                                   const std::vector<foundation::ChunkRecord>& records,
                                   const std::vector<std::string>& segs, size_t start, size_t end, int64_t now) {
  auto del = db.Prepare("DELETE FROM file_chunks WHERE file_id = ? AND chunk_index = ?");
  if (!del) return Fail(Wrap(del.error(), "prepare chunk delete"));
  auto ins = db.Prepare(
      "INSERT INTO file_chunks (file_id, chunk_index, text, text_seg, page_num, ts_start_ms, ts_end_ms, "
      "source, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!ins) return Fail(Wrap(ins.error(), "prepare chunk insert"));
  int64_t written = 0;
  for (size_t i = start; i < end; ++i) {
    const auto& r = records[i];
    if (r.ChunkIndex < 0) continue;
    del->Reset();
    TRY(del->Bind(1, file_id));
    TRY(del->Bind(2, r.ChunkIndex));
    if (auto s = del->Run(); !s) return Fail(Wrap(s.error(), fmt::format("delete chunk {}", r.ChunkIndex)));
    ins->Reset();
    TRY(ins->Bind(1, file_id));
    TRY(ins->Bind(2, r.ChunkIndex));
    TRY(ins->Bind(3, r.Text));
    TRY(ins->Bind(4, segs[i]));
    TRY(ins->Bind(5, r.PageNum));
    TRY(ins->Bind(6, r.TSStartMs));
    TRY(ins->Bind(7, r.TSEndMs));
    TRY(ins->Bind(8, ChunkSource(r)));
    TRY(ins->Bind(9, now));
    if (auto s = ins->Run(); !s) return Fail(Wrap(s.error(), fmt::format("insert chunk {}", r.ChunkIndex)));
    ++written;
  }
  return written;
}

// The rows per joined statement: at most 100, within the connection's limit of bound values.
size_t RowsPerStatement(sqlite::Connection& db) {
  const int vars = sqlite3_limit(db.raw(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  return std::clamp<size_t>(static_cast<size_t>(std::max(vars, 0)) / 10, 1, 100);
}

std::string JoinedInsertSQL(size_t rows) {
  std::string sql =
      "INSERT INTO file_chunks (rowid, file_id, chunk_index, text, text_seg, page_num, ts_start_ms, ts_end_ms, "
      "source, updated_at) VALUES ";
  for (size_t i = 0; i < rows; ++i) sql += i ? ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  return sql;
}

std::string JoinedDeleteSQL(size_t rows) {
  std::string sql = "DELETE FROM file_chunks WHERE rowid IN (";
  for (size_t i = 0; i < rows; ++i) sql += i ? ", ?" : "?";
  return sql + ")";
}

// One batch in a few statements, with the same rows, row ids and index entries as WriteBatchByRecord.
//
// Every statement on file_chunks opens a statement savepoint (its triggers write to FTS5), and FTS5
// writes its pending terms out as a new segment at each one: record by record, that is a segment per
// chunk and merges without end. Here the batch's old rows go in one statement and its new rows in
// statements of up to 100, so a batch makes a few segments.
//
// The row ids are those the record-by-record way gets from SQLite (one above the largest row id at
// each insert, after that record's delete), worked out before anything is written, so rows, rank ties
// and later row ids stay as they were. An index repeated in the batch is stored once, from its last
// record, under the row id its last insert would get. Any failure leaves the batch to be rolled back
// and written record by record.
Result<int64_t> WriteBatchJoined(sqlite::Connection& db, std::string_view file_id,
                                 const std::vector<foundation::ChunkRecord>& records,
                                 const std::vector<std::string>& segs, size_t start, size_t end, int64_t now) {
  auto find = TRY(db.Prepare("SELECT rowid FROM file_chunks WHERE file_id = ? AND chunk_index = ?"));
  auto below = TRY(db.Prepare("SELECT max(rowid) FROM file_chunks WHERE rowid < ?"));

  // The largest row id among the rows there before the batch that are not yet deleted.
  auto top_row = TRY(db.Prepare("SELECT max(rowid) FROM file_chunks"));
  TRY(top_row.Step());
  std::optional<int64_t> old_max;
  if (!top_row.IsNull(0)) old_max = top_row.ColumnInt64(0);
  std::unordered_set<int64_t> old_deleted;
  auto old_alive_max = [&]() -> Result<std::optional<int64_t>> {
    while (old_max && old_deleted.contains(*old_max)) {
      below.Reset();
      TRY(below.Bind(1, *old_max));
      TRY(below.Step());
      old_max = below.IsNull(0) ? std::nullopt : std::optional<int64_t>(below.ColumnInt64(0));
    }
    return old_max;
  };

  std::vector<int64_t> doomed;                     // old rows of the batch's indexes
  std::set<int64_t> inserted;                      // row ids of the batch alive now
  std::unordered_map<int64_t, std::pair<int64_t, size_t>> last;  // chunk index -> row id, record
  int64_t written = 0;
  for (size_t i = start; i < end; ++i) {
    const auto& r = records[i];
    if (r.ChunkIndex < 0) continue;
    if (auto it = last.find(r.ChunkIndex); it != last.end()) {
      inserted.erase(it->second.first);
    } else {
      find.Reset();
      TRY(find.Bind(1, file_id));
      TRY(find.Bind(2, r.ChunkIndex));
      if (TRY(find.Step())) {
        doomed.push_back(find.ColumnInt64(0));
        old_deleted.insert(doomed.back());
      }
    }
    std::optional<int64_t> top;
    if (!inserted.empty()) {
      top = *inserted.rbegin();
    } else {
      top = TRY(old_alive_max());
    }
    // SQLite picks a random free row id past the largest one; that cannot be foretold.
    if (top && *top == std::numeric_limits<int64_t>::max()) return Fail(Error::New("row ids exhausted"));
    const int64_t rowid = top ? *top + 1 : 1;
    inserted.insert(rowid);
    last[r.ChunkIndex] = {rowid, i};
    ++written;
  }

  const size_t per = RowsPerStatement(db);
  for (size_t at = 0; at < doomed.size(); at += per) {
    const size_t n = std::min(per, doomed.size() - at);
    auto del = TRY(db.Prepare(JoinedDeleteSQL(n)));
    for (size_t k = 0; k < n; ++k) TRY(del.Bind(static_cast<int>(k) + 1, doomed[at + k]));
    TRY(del.Run());
  }

  std::vector<std::pair<int64_t, size_t>> rows;
  rows.reserve(last.size());
  for (const auto& [index, row] : last) rows.push_back(row);
  // FTS5 appends to its pending lists while row ids ascend.
  std::sort(rows.begin(), rows.end());
  std::optional<sqlite::Statement> full;
  for (size_t at = 0; at < rows.size(); at += per) {
    const size_t n = std::min(per, rows.size() - at);
    sqlite::Statement part;
    sqlite::Statement* ins = nullptr;
    if (n == per) {
      if (!full) full = TRY(db.Prepare(JoinedInsertSQL(per)));
      ins = &*full;
      ins->Reset();
    } else {
      part = TRY(db.Prepare(JoinedInsertSQL(n)));
      ins = &part;
    }
    int b = 0;
    for (size_t k = 0; k < n; ++k) {
      const auto& [rowid, i] = rows[at + k];
      const auto& r = records[i];
      TRY(ins->Bind(++b, rowid));
      TRY(ins->Bind(++b, file_id));
      TRY(ins->Bind(++b, r.ChunkIndex));
      // The texts stay in place until the statement has run: bound without SQLite's copy.
      if (sqlite3_bind_text(ins->raw(), ++b, r.Text.data(), static_cast<int>(r.Text.size()), SQLITE_STATIC) != SQLITE_OK ||
          sqlite3_bind_text(ins->raw(), ++b, segs[i].data(), static_cast<int>(segs[i].size()), SQLITE_STATIC) != SQLITE_OK) {
        return Fail(Error::New("bind chunk text"));
      }
      TRY(ins->Bind(++b, r.PageNum));
      TRY(ins->Bind(++b, r.TSStartMs));
      TRY(ins->Bind(++b, r.TSEndMs));
      TRY(ins->Bind(++b, ChunkSource(r)));
      TRY(ins->Bind(++b, now));
    }
    TRY(ins->Run());
  }
  return written;
}

}  // namespace

Result<int64_t> FTSIndex::UpsertChunks(std::string_view file_id, const std::vector<foundation::ChunkRecord>& records) {
  return UpsertPreparedChunks(file_id, records, Prepared{});
}

// Segmenting needs no database: it is done before the writer lock is taken, so other writers wait
// only for the rows, or by the caller ahead of time.
//
// The index's tokens of the segments are found here too: reading them costs the writer as much as
// a fifth of its time otherwise. FTS5 asks the writer's tokenizer for each text_seg it indexes (and
// for the old one it removes), and the tokens found here answer for an equal text; any other text is
// read then as before, so what is stored is the same either way. The tokens are one document, the
// records' segments in order: the joined inserts hand a statement's rows to FTS5 in row id order,
// which is the records' order for a batch of new indexes.
ChunkWriter::Prepared FTSIndex::PrepareChunks(const std::vector<foundation::ChunkRecord>& records) {
  return prepareChunks(records, true);
}

ChunkWriter::Prepared FTSIndex::SegmentChunks(const std::vector<foundation::ChunkRecord>& records) {
  return prepareChunks(records, false);
}

ChunkWriter::Prepared FTSIndex::prepareChunks(const std::vector<foundation::ChunkRecord>& records, bool find_tokens) {
  Prepared out;
  if (records.empty()) return out;
  out.segments.resize(records.size());
  const auto bounds = PartBounds(records.size(), [&](size_t i) { return records[i].Text.size(); });
  const size_t parts = bounds.size() - 1;
  // Far past the bound, the writer reads the tokens itself (they keep 32-bit offsets into one copy
  // of the texts; segmenting never makes text much longer than twice its size).
  size_t bytes = 0;
  for (const auto& r : records) bytes += r.Text.size();
  find_tokens = find_tokens && bytes < kAheadTokenBytesMax / 2;
  std::vector<AheadTokens> found(find_tokens ? parts : 0);
  RunParts(parts, [&](size_t p) {
    for (size_t i = bounds[p]; i < bounds[p + 1]; ++i) {
      if (records[i].ChunkIndex >= 0) out.segments[i] = SegmentChunkText(records[i].Text);
    }
    if (find_tokens) found[p] = FindTokens(std::span(out.segments).subspan(bounds[p], bounds[p + 1] - bounds[p]));
  });
  if (!find_tokens) return out;
  out.tokens = std::make_shared<AheadTokens>(parts == 1 ? std::move(found[0]) : AheadTokens::OneDocument(found));
  return out;
}

std::shared_ptr<const AheadTokens> FTSIndex::FindChunkTokens(std::span<const std::string> segments) {
  size_t bytes = 0;
  for (const auto& seg : segments) bytes += seg.size();
  if (segments.empty() || bytes >= kAheadTokenBytesMax) return nullptr;
  const auto bounds = PartBounds(segments.size(), [&](size_t i) { return segments[i].size(); });
  std::vector<AheadTokens> found(bounds.size() - 1);
  RunParts(found.size(), [&](size_t p) { found[p] = FindTokens(segments.subspan(bounds[p], bounds[p + 1] - bounds[p])); });
  return std::make_shared<AheadTokens>(found.size() == 1 ? std::move(found[0]) : AheadTokens::OneDocument(found));
}

Result<int64_t> FTSIndex::UpsertPreparedChunks(std::string_view file_id,
                                               const std::vector<foundation::ChunkRecord>& records, Prepared prepared) {
  if (IsBlank(file_id)) return Fail(ErrChunkFileIDEmpty());
  if (records.empty()) return int64_t{0};
  if (prepared.segments.size() != records.size()) prepared = PrepareChunks(records);
  const std::vector<std::string>& segs = prepared.segments;

  MutexLock lock(mu_);
  auto* db = TRY(writer());
  const int64_t now = clock_->NowUnixMillis();
  static const AheadTokens kNone;
  TokenReplay replay(prepared.tokens ? *prepared.tokens : kNone);
  replay.Select(0);
  int64_t written = 0;
  for (size_t start = 0; start < records.size(); start += kChunkBatch) {
    const size_t end = std::min(records.size(), start + kChunkBatch);
    std::optional<sqlite::Transaction> tx;
    if (auto t = sqlite::Transaction::Begin(*db); t) {
      tx.emplace(std::move(*t));
    } else {
      return Fail(Wrap(t.error(), "begin chunk tx"));
    }
    auto n = WriteBatchJoined(*db, file_id, records, segs, start, end, now);
    if (!n) {
      // Undo what the joined statements wrote and let the record-by-record way write the batch, or
      // name the chunk it fails at.
      if (auto s = tx->Rollback(); !s) return Fail(Wrap(s.error(), "roll back chunk tx"));
      tx.reset();
      auto t = sqlite::Transaction::Begin(*db);
      if (!t) return Fail(Wrap(t.error(), "begin chunk tx"));
      tx.emplace(std::move(*t));
      n = WriteBatchByRecord(*db, file_id, records, segs, start, end, now);
      if (!n) return Fail(n.error());
    }
    if (auto s = tx->Commit(); !s) return Fail(Wrap(s.error(), "commit chunk tx"));
    written += *n;
  }
  return written;
}

namespace {

constexpr std::string_view kChunkColumns =
    "SELECT file_id, chunk_index, text, page_num, ts_start_ms, ts_end_ms, source, updated_at FROM file_chunks";

// The best `limit` chunks of `expr` over every file, in two steps: the ranking reads only row ids
// and scores, and the stored columns are read for the rows kept. A keyword found in every passage
// of thousands of files ranks all of them; carrying each one's text through the sort only to drop
// all but twenty cost as much again as the ranking. The rows, their order (ties too: the rows reach
// the sort in the same order) and their scores are those of the one joined statement. Both steps
// see one snapshot.
Result<std::vector<foundation::ChunkHit>> rankedChunks(sqlite::Connection& db, const std::string& expr, int limit,
                                                       std::string_view context) {
  auto snapshot = sqlite::Transaction::ReadSnapshot(db);
  if (!snapshot) return Fail(Wrap(snapshot.error(), context));
  // bm25 itself where the quicker copy cannot be installed.
  const bool quick = static_cast<bool>(InstallChunkRank(db));
  auto st = db.Prepare(
      quick ? fmt::format("SELECT rowid, {}(file_chunks_fts, ?1) AS s FROM file_chunks_fts "
                          "WHERE file_chunks_fts MATCH ?1 ORDER BY s LIMIT ?2",
                          kChunkRankFunction)
            : std::string("SELECT rowid, bm25(file_chunks_fts) AS s FROM file_chunks_fts "
                          "WHERE file_chunks_fts MATCH ?1 ORDER BY s LIMIT ?2"));
  if (!st) return Fail(Wrap(st.error(), context));
  TRY(st->Bind(1, expr));
  TRY(st->Bind(2, limit));
  std::vector<std::pair<int64_t, double>> ranked;
  while (true) {
    auto row = st->Step();
    if (!row) return Fail(Wrap(row.error(), ranked.empty() ? context : "iterate chunk hits"));
    if (!*row) break;
    ranked.emplace_back(st->ColumnInt64(0), st->ColumnDouble(1));
  }
  std::vector<foundation::ChunkHit> hits;
  if (ranked.empty()) return hits;
  auto read = db.Prepare(std::string(kChunkColumns) + " WHERE rowid = ?");
  if (!read) return Fail(Wrap(read.error(), "iterate chunk hits"));
  hits.reserve(ranked.size());
  for (const auto& [id, score] : ranked) {
    read->Reset();
    TRY(read->Bind(1, id));
    auto row = read->Step();
    if (!row) return Fail(Wrap(row.error(), "iterate chunk hits"));
    // The triggers keep the index and the rows in step; an entry without its row is left out.
    if (!*row) continue;
    foundation::ChunkHit h;
    static_cast<foundation::ChunkRecord&>(h) = ReadChunk(*read);
    h.Score = -score;
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace

Result<std::vector<foundation::ChunkHit>> FTSIndex::searchChunks(std::string_view file_id, std::string_view query,
                                                            int limit, std::string_view context) {
  const std::string expr = buildFTSQuery(query);
  if (expr.empty()) return std::vector<foundation::ChunkHit>{};
  if (limit <= 0) limit = kChunkDefaultLimit;
  if (limit > kChunkMaxLimit) limit = kChunkMaxLimit;

  auto lease = TRY(reader());
  if (file_id.empty()) return rankedChunks(*lease, expr, limit, context);
  // One file's chunks are few: the file's rows lead and the ranking follows them.
  std::string sql =
      "SELECT c.file_id, c.chunk_index, c.text, c.page_num, c.ts_start_ms, c.ts_end_ms, c.source, c.updated_at, "
      "-bm25(file_chunks_fts) FROM file_chunks_fts JOIN file_chunks c ON c.rowid = file_chunks_fts.rowid "
      "WHERE file_chunks_fts MATCH ? AND c.file_id = ? ORDER BY bm25(file_chunks_fts) LIMIT ?";
  auto st = lease->Prepare(sql);
  if (!st) return Fail(Wrap(st.error(), context));
  int i = 0;
  TRY(st->Bind(++i, expr));
  TRY(st->Bind(++i, file_id));
  TRY(st->Bind(++i, limit));
  std::vector<foundation::ChunkHit> hits;
  bool first = true;
  while (true) {
    auto row = st->Step();
    if (!row) return Fail(Wrap(row.error(), first ? context : "iterate chunk hits"));
    first = false;
    if (!*row) break;
    foundation::ChunkHit h;
    static_cast<foundation::ChunkRecord&>(h) = ReadChunk(*st);
    h.Score = st->ColumnDouble(8);
    hits.push_back(std::move(h));
  }
  return hits;
}

Result<std::vector<foundation::ChunkHit>> FTSIndex::SearchChunks(std::string_view query, int limit) {
  return searchChunks({}, query, limit, "search chunks");
}

Result<std::vector<foundation::ChunkHit>> FTSIndex::SearchChunksInFile(std::string_view file_id, std::string_view query,
                                                                  int limit) {
  if (IsBlank(file_id)) return std::vector<foundation::ChunkHit>{};
  return searchChunks(file_id, query, limit, "search chunks in file");
}

Result<std::vector<foundation::ChunkRecord>> FTSIndex::GetChunks(std::string_view file_id,
                                                            const std::vector<int64_t>& indexes) {
  if (IsBlank(file_id) || indexes.empty()) return std::vector<foundation::ChunkRecord>{};
  auto lease = TRY(reader());
  // One placeholder per index; only their number shapes the SQL text.
  std::string sql =
      "SELECT file_id, chunk_index, text, page_num, ts_start_ms, ts_end_ms, source, updated_at FROM file_chunks "
      "WHERE file_id = ? AND chunk_index IN (";
  for (size_t i = 0; i < indexes.size(); ++i) sql += i ? ", ?" : "?";
  sql += ") ORDER BY chunk_index";
  auto st = lease->Prepare(sql);
  if (!st) return Fail(Wrap(st.error(), "get chunks"));
  TRY(st->Bind(1, file_id));
  for (size_t i = 0; i < indexes.size(); ++i) TRY(st->Bind(static_cast<int>(i) + 2, indexes[i]));
  std::vector<foundation::ChunkRecord> out;
  bool first = true;
  while (true) {
    auto row = st->Step();
    if (!row) return Fail(Wrap(row.error(), first ? "get chunks" : "iterate chunks"));
    first = false;
    if (!*row) break;
    out.push_back(ReadChunk(*st));
  }
  return out;
}

Status FTSIndex::DeleteChunksByFile(std::string_view file_id) {
  if (IsBlank(file_id)) return Fail(ErrChunkFileIDEmpty());
  MutexLock lock(mu_);
  auto* db = TRY(writer());
  if (auto s = db->Exec("DELETE FROM file_chunks WHERE file_id = ?", std::string(file_id)); !s) {
    return Fail(Wrap(s.error(), "delete chunks by file"));
  }
  return Ok();
}

Result<int64_t> FTSIndex::ChunkCount() {
  auto lease = TRY(reader());
  auto n = TRY(lease->QueryInt64("SELECT COUNT(*) FROM file_chunks"));
  return n.value_or(0);
}

}  // namespace pelora::storage
