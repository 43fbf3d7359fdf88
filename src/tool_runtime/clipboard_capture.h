// Turns what the desktop's clipboard reports into clipboard history entries: a text becomes a "text"
// entry (the same text again touches the first one); a picture is stored once as
// "history/images/<sha-256>.png" (folder 0700, file 0600) and becomes an "image" entry with meta
// "hash", or touches the entry that already has that hash. Empty texts and pictures are ignored.
//
// Thread safety: as the store's (Record may be called from any thread).
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/error.h"
#include "platform/clipboard.h"

namespace pelora::tool_runtime {

class HistoryStore;

class ClipboardCapture {
 public:
  // `store` must outlive the capture.
  explicit ClipboardCapture(HistoryStore& store) : store_(store) {}

  // The entry's id, nullopt for an empty copy. Errors: the picture cannot be written, the store fails.
  Result<std::optional<int64_t>> Record(const platform::ClipboardContent& content);

 private:
  HistoryStore& store_;
};

}  // namespace pelora::tool_runtime
