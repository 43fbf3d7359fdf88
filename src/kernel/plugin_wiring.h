// Pieces of the plugin host's wiring that are read on their own: how the semantic plugin's answer to
// the chunk backfill request is logged.
#pragma once

#include <string>
#include <string_view>

namespace pelora::kernel {

// The log line of an answer to "vector.chunks_backfill" (read as {code, status, message, error}):
//   undecodable (not an object, or a key of another type): warning "[Backfill] unexpected hook
//     response (will retry on next startup): " + the answer's first 200 characters;
//   code 0, status "backfilling": "[Backfill] chunk backfill dispatched to vector plugin";
//   code 0, status "busy": "[Backfill] plugin busy (<message>), will retry on next startup";
//   anything else: warning "[Backfill] hook rejected (will retry on next startup): code=<code>
//     error=<error> msg=<message>".
struct BackfillAnswerLine {
  bool warning = false;
  std::string text;
};
BackfillAnswerLine DescribeBackfillAnswer(std::string_view answer);

}  // namespace pelora::kernel
