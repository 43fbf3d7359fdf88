// The narrow views of the text chunk store that its two callers hold: chunk ingest writes through
// ChunkWriter, the assistant reads (and stores the text it extracted itself) through ChunkReader.
// The full-text index implements both.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/model/chunk.h"
#include "runtime/error.h"

namespace pelora::storage {

class AheadTokens;

class ChunkWriter {
 public:
  virtual ~ChunkWriter() = default;
  // Stores `records` under `file_id`, replacing the rows of the chunk indexes they carry; answers the
  // number of rows written. Fails for a blank file id.
  virtual Result<int64_t> UpsertChunks(std::string_view file_id, const std::vector<foundation::ChunkRecord>& records) = 0;

  // The part of UpsertChunks that needs no database (the text cut for the index and the index's
  // tokens of it), so that a caller can do it on its own thread, and a few helper threads it joins
  // before returning, while the writer is busy with an earlier batch. Opaque to callers.
  struct Prepared {
    std::vector<std::string> segments;
    // The index's tokens of the segments, found with them, or null.
    std::shared_ptr<const AheadTokens> tokens;
  };
  virtual Prepared PrepareChunks(const std::vector<foundation::ChunkRecord>& /*records*/) { return {}; }
  // PrepareChunks without the tokens, for a batch that waits in a queue: its tokens take about
  // three times the room of its text, so they are found (FindChunkTokens) just before it is written.
  virtual Prepared SegmentChunks(const std::vector<foundation::ChunkRecord>& records) { return PrepareChunks(records); }
  // The tokens of `segments` (those of a Prepared, in its order), or null. Runs on the caller's
  // thread and a few helpers it joins before returning; safe while the writer writes.
  virtual std::shared_ptr<const AheadTokens> FindChunkTokens(std::span<const std::string> /*segments*/) {
    return nullptr;
  }
  // UpsertChunks, reusing what PrepareChunks made of the same records (one that plainly does not fit
  // them, such as the empty one, is ignored and the work is done here).
  virtual Result<int64_t> UpsertPreparedChunks(std::string_view file_id, const std::vector<foundation::ChunkRecord>& records,
                                               Prepared /*prepared*/) {
    return UpsertChunks(file_id, records);
  }

  // Removes every chunk of `file_id` (a deleted file's text leaves search). Fails for a blank id.
  virtual Status DeleteChunksByFile(std::string_view file_id) = 0;
};

class ChunkReader {
 public:
  virtual ~ChunkReader() = default;
  // The chunks matching `query`, best first; a limit of 0 or less means 20, at most 200.
  virtual Result<std::vector<foundation::ChunkHit>> SearchChunks(std::string_view query, int limit) = 0;
  // The same restricted to one file; a blank file id answers nothing.
  virtual Result<std::vector<foundation::ChunkHit>> SearchChunksInFile(std::string_view file_id, std::string_view query,
                                                                  int limit) = 0;
  virtual Result<int64_t> UpsertChunks(std::string_view file_id, const std::vector<foundation::ChunkRecord>& records) = 0;
};

}  // namespace pelora::storage
