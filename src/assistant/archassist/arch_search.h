// The architecture mode's document search: where the program's design documents lie (a docs folder
// and the source tree near the running program, or the folders named by "ARCHASSIST_DOCS_ROOT" and
// "ARCHASSIST_REPO_ROOT"), which of them match a question's topics, and a short excerpt of each.
//
// The process-wide roots are computed once; everything else is per call and safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/archassist/arch_detect.h"
#include "foundation/model/chunk.h"

namespace pelora::assistant::archassist {

// The file that marks the root of the program's own source tree (and is its third repository file).
inline constexpr std::string_view kModuleManifest = "CMakeLists.txt";

struct DocRoots {
  std::string docs;  // the folder holding "01-架构设计", or ""
  std::string repo;  // the source tree, or ""
};

// The roots from the two values given (used when not empty), else from `start` and up to 5 of its
// parents: d/docs when d/docs/01-架构设计 is a folder; d when d holds the manifest, else
// d/tolvane-pelora when that holds it. An empty `start` looks nowhere.
DocRoots FindDocRoots(std::string_view env_docs, std::string_view env_repo, const std::string& start);

// FindDocRoots over the environment and the working folder, computed on first use and kept for the
// life of the process (also when empty).
DocRoots ProcessDocRoots();

// The excerpts for a question: the topics named in it, the candidate files scored, the six best
// excerpted within about 8,000 tokens together. Nothing without roots or topics.
std::vector<DocExcerpt> SearchDocs(std::string_view question, const std::string& docs_root,
                                   const std::string& repo_root);

// The enrichment of a question over `roots`; nullopt without roots or excerpts.
std::optional<Enrichment> BuildEnrichment(std::string_view question, const DocRoots& roots);
// The same over ProcessDocRoots().
std::optional<Enrichment> BuildEnrichment(std::string_view question);

// The source ids of the excerpts, in order.
std::vector<std::string> SourceIDs(const Enrichment& e);

// The references of the cited excerpts: the i-th id (from 1) that names an excerpt gives a reference
// with index i, the excerpt's path (its id when the path is empty), its title (else the first
// non-blank line of its text) as content and its score.
std::vector<foundation::Reference> BuildArchReferences(const std::vector<DocExcerpt>& excerpts,
                                                       const std::vector<std::string>& source_ids);

// The excerpts kept in order while their estimated tokens stay within 8,000 together; the first is
// always kept, one that does not fit is skipped and the next tried.
std::vector<DocExcerpt> TakeWithinTokenBudget(std::vector<DocExcerpt> excerpts);

// The token estimate of an excerpt: one per CJK ideograph or CJK punctuation/full-width form, the
// other characters a quarter each, rounded up.
int64_t EstimateTokens(std::string_view text);

}  // namespace pelora::assistant::archassist
