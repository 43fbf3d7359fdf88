// Text chunks of indexed files and of the knowledge base, citations of assistant answers, and the
// chat records.
//
// Plain values: copy freely; no operation here is tied to a thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/error.h"

namespace pelora::foundation {

// One text chunk of an indexed file.
struct ChunkRecord {
  std::string FileID;      // id of the file the chunk belongs to
  int64_t ChunkIndex = 0;  // position of the chunk in its file
  std::string Text;
  int64_t PageNum = 0;
  int64_t TSStartMs = 0;  // time range in audio or video, ms from the media start
  int64_t TSEndMs = 0;
  std::string Source;     // who produced the chunk
  int64_t UpdatedAt = 0;  // ms; omitted when 0

  bool operator==(const ChunkRecord&) const = default;
};

// A chunk found by a full-text query. Its JSON is one flat object: the chunk's keys, then "score".
struct ChunkHit : ChunkRecord {
  double Score = 0;

  bool operator==(const ChunkHit&) const = default;
};

struct ChunkMeta {
  std::string Title;     // omitted when empty
  std::string DocTitle;  // omitted when empty
  std::string SourceFile;
  int64_t LineStart = 0;
  int64_t LineEnd = 0;

  bool operator==(const ChunkMeta&) const = default;
};

// A knowledge-base chunk.
struct Chunk {
  std::string ID;
  std::string DocID;
  std::string KBID;
  std::string Content;
  int64_t Position = 0;
  int64_t Tokens = 0;
  ChunkMeta Metadata;

  bool operator==(const Chunk&) const = default;
};

// One citation source of an assistant answer, cited as "[来源N]" with N = Index + 1.
struct Reference {
  int64_t Index = 0;
  std::string SourceFile;
  std::string Title;  // omitted when empty
  std::string ChunkID;
  std::string Content;
  double Score = 0;
  int64_t LineStart = 0;
  int64_t LineEnd = 0;

  bool operator==(const Reference&) const = default;
};

struct ChatMessage {
  std::string Role;
  std::string Content;

  bool operator==(const ChatMessage&) const = default;
};

struct ChatRequest {
  std::optional<std::vector<ChatMessage>> Messages;  // nullopt as null

  bool operator==(const ChatRequest&) const = default;
};

// Progress of one tool-calling step of the assistant.
struct FCStatusEvent {
  std::string Step;
  std::string Message;
  int64_t Timestamp = 0;
  int64_t Duration = 0;
  int64_t Round = 0;
  std::string ToolName;

  bool operator==(const FCStatusEvent&) const = default;
};

// JSON forms as in search.h.
nlohmann::ordered_json ToJson(const ChunkRecord& r);
Status FromJson(const nlohmann::json& j, ChunkRecord* out);
nlohmann::ordered_json ToJson(const ChunkHit& r);
Status FromJson(const nlohmann::json& j, ChunkHit* out);
nlohmann::ordered_json ToJson(const ChunkMeta& r);
Status FromJson(const nlohmann::json& j, ChunkMeta* out);
nlohmann::ordered_json ToJson(const Chunk& r);
Status FromJson(const nlohmann::json& j, Chunk* out);
nlohmann::ordered_json ToJson(const Reference& r);
Status FromJson(const nlohmann::json& j, Reference* out);
nlohmann::ordered_json ToJson(const ChatMessage& r);
Status FromJson(const nlohmann::json& j, ChatMessage* out);
nlohmann::ordered_json ToJson(const ChatRequest& r);
Status FromJson(const nlohmann::json& j, ChatRequest* out);
nlohmann::ordered_json ToJson(const FCStatusEvent& r);
Status FromJson(const nlohmann::json& j, FCStatusEvent* out);

}  // namespace pelora::foundation
