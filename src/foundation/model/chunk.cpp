/*
 * Converts text chunks, search hits on them, references and chat records to and from JSON. Most
 * records use one field list for both directions through fields::Write and fields::Read.
 * ChunkRecord and ChunkHit instead share a pair of helpers, one writing and one reading the common
 * chunk keys, so that a hit can add its score to the same flat object. Keys left out when empty
 * rely on the reader leaving missing fields as they are.
 */
#include "foundation/model/chunk.h"

#include <nlohmann/json.hpp>

#include "foundation/model/fields.h"
#include "runtime/json.h"

namespace pelora::foundation {

using json::FieldReader;
using json::Put;
using json::PutOmitEmpty;
using nlohmann::ordered_json;

namespace {

// Takes the object from the caller and appends to it, so ToJson for a hit can add further keys. It
// accepts a ChunkHit too, since that converts to ChunkRecord. Each key here needs its partner in
// ReadChunkFields.
void PutChunkFields(ordered_json& j, const ChunkRecord& r) {
  Put(j, "file_id", r.FileID);
  Put(j, "chunk_index", r.ChunkIndex);
  Put(j, "text", r.Text);
  Put(j, "page_num", r.PageNum);
  Put(j, "ts_start_ms", r.TSStartMs);
  Put(j, "ts_end_ms", r.TSEndMs);
  Put(j, "source", r.Source);
  // An empty value writes no key at all. Reading such JSON onto a fresh record restores the empty
  // value, but reading it onto a reused record keeps the old one.
  PutOmitEmpty(j, "updated_at", r.UpdatedAt);
}

// Leaves Finish to the caller, who may still have keys of its own to read with the same reader.
void ReadChunkFields(FieldReader& f, ChunkRecord* out) {
  f.Read("file_id", out->FileID);
  f.Read("chunk_index", out->ChunkIndex);
  f.Read("text", out->Text);
  f.Read("page_num", out->PageNum);
  f.Read("ts_start_ms", out->TSStartMs);
  f.Read("ts_end_ms", out->TSEndMs);
  f.Read("source", out->Source);
  f.Read("updated_at", out->UpdatedAt);
}

}  // namespace

ordered_json ToJson(const ChunkRecord& r) {
  ordered_json j = ordered_json::object();
  PutChunkFields(j, r);
  return j;
}

Status FromJson(const nlohmann::json& j, ChunkRecord* out) {
  FieldReader f(j, "ChunkRecord");
  ReadChunkFields(f, out);
  return f.Finish();
}

// The chunk's keys stand at the top level beside "score", as an embedded record does.
ordered_json ToJson(const ChunkHit& r) {
  ordered_json j = ordered_json::object();
  PutChunkFields(j, r);
  Put(j, "score", r.Score);
  return j;
}

Status FromJson(const nlohmann::json& j, ChunkHit* out) {
  FieldReader f(j, "ChunkHit");
  ReadChunkFields(f, out);
  // Read before Finish so that a score of the wrong type is reported along with the chunk's own
  // fields.
  f.Read("score", out->Score);
  return f.Finish();
}

constexpr auto kChunkMetaFields = [](auto& v, auto& r) {
  // Both titles vanish from the output when empty, while the source file and line numbers are
  // written even when empty or zero.
  v.FieldOmitEmpty("title", r.Title);
  v.FieldOmitEmpty("doc_title", r.DocTitle);
  v.Field("source_file", r.SourceFile);
  v.Field("line_start", r.LineStart);
  v.Field("line_end", r.LineEnd);
};

ordered_json ToJson(const ChunkMeta& r) { return fields::Write(r, kChunkMetaFields); }

Status FromJson(const nlohmann::json& j, ChunkMeta* out) {
  return fields::Read(j, "ChunkMeta", *out, kChunkMetaFields);
}

constexpr auto kChunkFields = [](auto& v, auto& r) {
  v.Field("id", r.ID);
  v.Field("doc_id", r.DocID);
  v.Field("kb_id", r.KBID);
  v.Field("content", r.Content);
  v.Field("position", r.Position);
  v.Field("tokens", r.Tokens);
  // Nested under its own "metadata" key, unlike a ChunkHit, whose chunk keys sit beside the score.
  v.Record("metadata", r.Metadata);
};

ordered_json ToJson(const Chunk& r) { return fields::Write(r, kChunkFields); }

Status FromJson(const nlohmann::json& j, Chunk* out) { return fields::Read(j, "Chunk", *out, kChunkFields); }

constexpr auto kReferenceFields = [](auto& v, auto& r) {
  v.Field("index", r.Index);
  v.Field("source_file", r.SourceFile);
  v.FieldOmitEmpty("title", r.Title);
  v.Field("chunk_id", r.ChunkID);
  v.Field("content", r.Content);
  v.Field("score", r.Score);
  v.Field("line_start", r.LineStart);
  v.Field("line_end", r.LineEnd);
};

ordered_json ToJson(const Reference& r) { return fields::Write(r, kReferenceFields); }

Status FromJson(const nlohmann::json& j, Reference* out) {
  return fields::Read(j, "Reference", *out, kReferenceFields);
}

constexpr auto kChatMessageFields = [](auto& v, auto& r) {
  v.Field("role", r.Role);
  v.Field("content", r.Content);
};

ordered_json ToJson(const ChatMessage& r) { return fields::Write(r, kChatMessageFields); }

Status FromJson(const nlohmann::json& j, ChatMessage* out) {
  return fields::Read(j, "ChatMessage", *out, kChatMessageFields);
}

constexpr auto kChatRequestFields = [](auto& v, auto& r) {
  v.List("messages", r.Messages);
};

ordered_json ToJson(const ChatRequest& r) { return fields::Write(r, kChatRequestFields); }

Status FromJson(const nlohmann::json& j, ChatRequest* out) {
  return fields::Read(j, "ChatRequest", *out, kChatRequestFields);
}

constexpr auto kFCStatusEventFields = [](auto& v, auto& r) {
  v.Field("step", r.Step);
  v.Field("message", r.Message);
  v.Field("timestamp", r.Timestamp);
  v.Field("duration", r.Duration);
  v.Field("round", r.Round);
  v.Field("tool_name", r.ToolName);
};

ordered_json ToJson(const FCStatusEvent& r) { return fields::Write(r, kFCStatusEventFields); }

Status FromJson(const nlohmann::json& j, FCStatusEvent* out) {
  return fields::Read(j, "FCStatusEvent", *out, kFCStatusEventFields);
}

}  // namespace pelora::foundation
