// The AI methods of the "ParentRPC" service: a summary, tags, a category, the text of an image and
// embeddings, lent to any plugin with a valid session token through the host's AIPublicHandler.
//
// Each method, in this order: the token check ("unauthorized: invalid session token"); the handler
// ("ai public service unavailable" when none is installed); its own request checks; for summary, tags
// and category the text cut to 500 characters ("truncated" tells); the handler call under the
// method's limit (60 s; 90 s for each OCR attempt) on a context of its own, derived from the
// background and not from the connection, so a plugin that disconnects stops nothing. When the limit
// passes first the call fails with "ai public call timeout after <limit>" and the handler is left to
// notice its ended context; its late answer is dropped. Handler errors come back unchanged; none of
// these errors carries a code.
//
// Safe for concurrent use; the methods keep no state.
#pragma once

#include <string>
#include <string_view>

namespace pelora::plugin_services {

class ParentRPCServer;

inline constexpr size_t kAITextBudget = 500;
inline constexpr int kAIDefaultSummaryChars = 200;
inline constexpr int kAIDefaultTags = 10;
inline constexpr size_t kAIMaxCandidates = 20;
inline constexpr size_t kAIMaxEmbedTexts = 16;
inline constexpr size_t kAIMaxEmbedRunes = 2000;

// Registers the five methods on `server`.
void RegisterAIMethods(ParentRPCServer& server);

// The first `budget` characters of `text` (an invalid byte counts as one and becomes U+FFFD), and
// whether anything was cut; the text unchanged when it is not longer.
std::pair<std::string, bool> CutToRunes(std::string_view text, size_t budget);

}  // namespace pelora::plugin_services
