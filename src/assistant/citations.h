// One numbering of "[来源N]" labels for a whole chat turn: every producer of material (knowledge base,
// main index, chunk store, tools) submits its references to the turn's container, which merges
// references of the same file and answers the turn-wide numbers, so the producer can relabel its
// material before the model sees it.
//
// TurnCitations is safe for concurrent use (producers of one turn may run on tasks of their own);
// snapshots are copies. Different turns have different containers and share nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/model/chunk.h"
#include "runtime/context.h"
#include "runtime/mutex.h"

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
  mutable pelora::Mutex mu_;
  std::vector<foundation::Reference> refs_ GUARDED_BY(mu_);
  std::map<std::string, size_t> seen_ GUARDED_BY(mu_);
  double conf_sum_ GUARDED_BY(mu_) = 0;
  int64_t conf_count_ GUARDED_BY(mu_) = 0;
};

// A context carrying a new container for one turn.
Context WithTurnCitations(const Context& ctx, std::shared_ptr<TurnCitations> citations);
// The turn's container, or nullptr outside a turn.
TurnCitations* turnCitationsFrom(const Context& ctx);
// The same as a shared handle, for work that may outlive the call (nullptr outside a turn).
std::shared_ptr<TurnCitations> sharedTurnCitations(const Context& ctx);
// Submits references to the turn's container and answers their numbers; outside a turn they are
// numbered 1, 2, ... as given.
std::vector<int> submitTurnRefs(const Context& ctx, const std::vector<foundation::Reference>& refs, double confidence);

// Rewrites each "[来源N]" (blanks allowed before N) whose N lies in 1..numbers.size() and whose new
// number numbers[N-1] is above 0 to "[来源<new>]"; other labels and bare "[N]" labels stay. An empty
// text or list leaves the text unchanged.
std::string remapSourceLabels(std::string_view text, const std::vector<int>& numbers);

// Replaces the turn's references (their indexes unchanged) with confidence 0; nothing outside a turn.
void replaceTurnRefs(const Context& ctx, const std::vector<foundation::Reference>& refs);
// A copy of the turn's references and its confidence; none and 0 outside a turn.
std::pair<std::vector<foundation::Reference>, double> finalTurnRefs(const Context& ctx);

// The answer with every full label "[来源 N]" naming a reference (N = index + 1) written "[来源N]" and
// every other full label removed; an answer without any full label keeps the bare labels "[N]" (one
// or two digits) that name a reference and loses the others.
std::string sanitizeAnswerCitations(std::string_view answer, const std::vector<foundation::Reference>& refs);

// The numbers of the answer's full labels; without any, of its bare labels. Unreadable ones skipped.
std::vector<int64_t> citedNumbers(std::string_view answer);

// The references the answer cites, in their order (none without references or citations).
std::vector<foundation::Reference> filterCitedReferences(std::string_view answer,
                                                         const std::vector<foundation::Reference>& refs);
// The cited references when there are any, else all of them.
std::vector<foundation::Reference> selectReferences(std::string_view answer,
                                                    const std::vector<foundation::Reference>& refs);
// Whether the answer says it found nothing locally ("未找到本地", "本地没有找到", ...).
bool declinesLocalRefs(std::string_view answer);

struct RenumberedRefs {
  std::vector<foundation::Reference> refs;
  std::optional<std::vector<int>> remap;  // old index → new index, -1 for dropped; none when unchanged
};
// The cited references renumbered from 0 in their order, with the remap; references unchanged and no
// remap when the answer cites nothing.
RenumberedRefs RenumberCitedReferences(std::string_view answer, const std::vector<foundation::Reference>& refs);

// What goes out with a finished answer: the selected references (none when the answer declines local
// material), renumbered.
RenumberedRefs finalReferenceSelection(std::string_view answer, const std::vector<foundation::Reference>& refs);

}  // namespace pelora::assistant
