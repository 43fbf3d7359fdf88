// One numbering of "[来源N]" labels for a whole chat turn: every producer of material (knowledge base,
// main index, chunk store, tools) submits its references to the turn's container, which merges
// references of the same file and answers the turn-wide numbers, so the producer can relabel its
// material before the model sees it.
//
// TurnCitations is safe for concurrent use (producers of one turn may run on tasks of their own);
// snapshots are copies. Different turns have different containers and share nothing.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/model/chunk.h"
#include "foundation/runtime/context.h"

namespace pelora::assistant {

class TurnCitations {
 public:
  // Adds references (merging by trimmed, lower-cased source file; a reference without one is always
  // added) and answers each one's 1-based turn number. New references with a confidence above 0 add
  // confidence × (number new) to the turn's confidence.
  std::vector<int> Append(const std::vector<foundation::Reference>& refs, double confidence);
  // Replaces the references (their indexes unchanged), with `confidence` for each.
  void Replace(const std::vector<foundation::Reference>& refs, double confidence);
  // A copy of the references and the mean confidence, clamped to 0..1 (0 without references).
  std::pair<std::vector<foundation::Reference>, double> Snapshot() const;

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::vector<foundation::Reference> refs_;
  std::map<std::string, size_t> seen_;
  double conf_sum_ = 0;
  int64_t conf_count_ = 0;
};

// A context carrying a new container for one turn.
Context WithTurnCitations(const Context& ctx, std::shared_ptr<TurnCitations> citations);
// The turn's container, or nullptr outside a turn.
TurnCitations* turnCitationsFrom(const Context& ctx);
// The same as a shared handle, for work that may outlive the call (nullptr outside a turn).
std::shared_ptr<TurnCitations> sharedTurnCitations(const Context& ctx);

// Rewrites each "[来源N]" (blanks allowed before N) whose N lies in 1..numbers.size() and whose new
// number numbers[N-1] is above 0 to "[来源<new>]"; other labels and bare "[N]" labels stay. An empty
// text or list leaves the text unchanged.
std::string remapSourceLabels(std::string_view text, const std::vector<int>& numbers);

}  // namespace pelora::assistant
