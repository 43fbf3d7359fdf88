// The text chunk store: document text cut into chunks (pages, time ranges) in file_chunks, found by
// keyword through file_chunks_fts, which the triggers keep in step.
#include <algorithm>

#include "foundation/runtime/text.h"
#include "storage/fts/fts_index.h"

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

}  // namespace

Result<int64_t> FTSIndex::UpsertChunks(std::string_view file_id, const std::vector<foundation::ChunkRecord>& records) {
  if (IsBlank(file_id)) return Fail(ErrChunkFileIDEmpty());
  if (records.empty()) return int64_t{0};

  // Segmenting needs no database: it is done before the writer lock is taken, so other writers wait
  // only for the rows.
  std::vector<std::string> segs(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].ChunkIndex < 0) continue;
    segs[i] = SegmentChunkText(records[i].Text);
  }

  std::lock_guard lock(mu_);
  auto* db = TRY(writer());
  const int64_t now = clock_->NowUnixMillis();
  int64_t written = 0;
  for (size_t start = 0; start < records.size(); start += kChunkBatch) {
    const size_t end = std::min(records.size(), start + kChunkBatch);
    auto tx = sqlite::Transaction::Begin(*db);
    if (!tx) return Fail(Wrap(tx.error(), "begin chunk tx"));
    auto del = db->Prepare("DELETE FROM file_chunks WHERE file_id = ? AND chunk_index = ?");
    if (!del) return Fail(Wrap(del.error(), "prepare chunk delete"));
    auto ins = db->Prepare(
        "INSERT INTO file_chunks (file_id, chunk_index, text, text_seg, page_num, ts_start_ms, ts_end_ms, "
        "source, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!ins) return Fail(Wrap(ins.error(), "prepare chunk insert"));
    int64_t batch_written = 0;
    for (size_t i = start; i < end; ++i) {
      const auto& r = records[i];
      if (r.ChunkIndex < 0) continue;
      del->Reset();
      TRY(del->Bind(1, file_id));
      TRY(del->Bind(2, r.ChunkIndex));
      if (auto s = del->Run(); !s) return Fail(Wrap(s.error(), fmt::format("delete chunk {}", r.ChunkIndex)));

      std::string_view source = text::TrimSpace(r.Source);
      if (source.empty()) source = "text";
      ins->Reset();
      TRY(ins->Bind(1, file_id));
      TRY(ins->Bind(2, r.ChunkIndex));
      TRY(ins->Bind(3, r.Text));
      TRY(ins->Bind(4, segs[i]));
      TRY(ins->Bind(5, r.PageNum));
      TRY(ins->Bind(6, r.TSStartMs));
      TRY(ins->Bind(7, r.TSEndMs));
      TRY(ins->Bind(8, source));
      TRY(ins->Bind(9, now));
      if (auto s = ins->Run(); !s) return Fail(Wrap(s.error(), fmt::format("insert chunk {}", r.ChunkIndex)));
      ++batch_written;
    }
    if (auto s = tx->Commit(); !s) return Fail(Wrap(s.error(), "commit chunk tx"));
    written += batch_written;
  }
  return written;
}

Result<std::vector<foundation::ChunkHit>> FTSIndex::searchChunks(std::string_view file_id, std::string_view query,
                                                            int limit, std::string_view context) {
  const std::string expr = buildFTSQuery(query);
  if (expr.empty()) return std::vector<foundation::ChunkHit>{};
  if (limit <= 0) limit = kChunkDefaultLimit;
  if (limit > kChunkMaxLimit) limit = kChunkMaxLimit;

  auto lease = TRY(reader());
  std::string sql =
      "SELECT c.file_id, c.chunk_index, c.text, c.page_num, c.ts_start_ms, c.ts_end_ms, c.source, c.updated_at, "
      "-bm25(file_chunks_fts) FROM file_chunks_fts JOIN file_chunks c ON c.rowid = file_chunks_fts.rowid "
      "WHERE file_chunks_fts MATCH ?";
  if (!file_id.empty()) sql += " AND c.file_id = ?";
  sql += " ORDER BY bm25(file_chunks_fts) LIMIT ?";
  auto st = lease->Prepare(sql);
  if (!st) return Fail(Wrap(st.error(), context));
  int i = 0;
  TRY(st->Bind(++i, expr));
  if (!file_id.empty()) TRY(st->Bind(++i, file_id));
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
  std::lock_guard lock(mu_);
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
