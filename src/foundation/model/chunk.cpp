#include "foundation/model/chunk.h"

#include <nlohmann/json.hpp>

#include "foundation/runtime/json.h"

namespace pelora::foundation {

using json::FieldReader;
using json::Put;
using json::PutOmitEmpty;
using nlohmann::ordered_json;

namespace {

void PutChunkFields(ordered_json& j, const ChunkRecord& r) {
  Put(j, "file_id", r.FileID);
  Put(j, "chunk_index", r.ChunkIndex);
  Put(j, "text", r.Text);
  Put(j, "page_num", r.PageNum);
  Put(j, "ts_start_ms", r.TSStartMs);
  Put(j, "ts_end_ms", r.TSEndMs);
  Put(j, "source", r.Source);
  PutOmitEmpty(j, "updated_at", r.UpdatedAt);
}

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
  f.Read("score", out->Score);
  return f.Finish();
}

ordered_json ToJson(const ChunkMeta& r) {
  ordered_json j = ordered_json::object();
  PutOmitEmpty(j, "title", r.Title);
  PutOmitEmpty(j, "doc_title", r.DocTitle);
  Put(j, "source_file", r.SourceFile);
  Put(j, "line_start", r.LineStart);
  Put(j, "line_end", r.LineEnd);
  return j;
}

Status FromJson(const nlohmann::json& j, ChunkMeta* out) {
  FieldReader f(j, "ChunkMeta");
  f.Read("title", out->Title);
  f.Read("doc_title", out->DocTitle);
  f.Read("source_file", out->SourceFile);
  f.Read("line_start", out->LineStart);
  f.Read("line_end", out->LineEnd);
  return f.Finish();
}

ordered_json ToJson(const Chunk& r) {
  ordered_json j = ordered_json::object();
  Put(j, "id", r.ID);
  Put(j, "doc_id", r.DocID);
  Put(j, "kb_id", r.KBID);
  Put(j, "content", r.Content);
  Put(j, "position", r.Position);
  Put(j, "tokens", r.Tokens);
  json::PutRecord(j, "metadata", r.Metadata);
  return j;
}

Status FromJson(const nlohmann::json& j, Chunk* out) {
  FieldReader f(j, "Chunk");
  f.Read("id", out->ID);
  f.Read("doc_id", out->DocID);
  f.Read("kb_id", out->KBID);
  f.Read("content", out->Content);
  f.Read("position", out->Position);
  f.Read("tokens", out->Tokens);
  f.ReadRecord("metadata", out->Metadata);
  return f.Finish();
}

ordered_json ToJson(const Reference& r) {
  ordered_json j = ordered_json::object();
  Put(j, "index", r.Index);
  Put(j, "source_file", r.SourceFile);
  PutOmitEmpty(j, "title", r.Title);
  Put(j, "chunk_id", r.ChunkID);
  Put(j, "content", r.Content);
  Put(j, "score", r.Score);
  Put(j, "line_start", r.LineStart);
  Put(j, "line_end", r.LineEnd);
  return j;
}

Status FromJson(const nlohmann::json& j, Reference* out) {
  FieldReader f(j, "Reference");
  f.Read("index", out->Index);
  f.Read("source_file", out->SourceFile);
  f.Read("title", out->Title);
  f.Read("chunk_id", out->ChunkID);
  f.Read("content", out->Content);
  f.Read("score", out->Score);
  f.Read("line_start", out->LineStart);
  f.Read("line_end", out->LineEnd);
  return f.Finish();
}

ordered_json ToJson(const ChatMessage& r) {
  ordered_json j = ordered_json::object();
  Put(j, "role", r.Role);
  Put(j, "content", r.Content);
  return j;
}

Status FromJson(const nlohmann::json& j, ChatMessage* out) {
  FieldReader f(j, "ChatMessage");
  f.Read("role", out->Role);
  f.Read("content", out->Content);
  return f.Finish();
}

ordered_json ToJson(const ChatRequest& r) {
  ordered_json j = ordered_json::object();
  json::PutList(j, "messages", r.Messages);
  return j;
}

Status FromJson(const nlohmann::json& j, ChatRequest* out) {
  FieldReader f(j, "ChatRequest");
  f.ReadList("messages", out->Messages);
  return f.Finish();
}

ordered_json ToJson(const FCStatusEvent& r) {
  ordered_json j = ordered_json::object();
  Put(j, "step", r.Step);
  Put(j, "message", r.Message);
  Put(j, "timestamp", r.Timestamp);
  Put(j, "duration", r.Duration);
  Put(j, "round", r.Round);
  Put(j, "tool_name", r.ToolName);
  return j;
}

Status FromJson(const nlohmann::json& j, FCStatusEvent* out) {
  FieldReader f(j, "FCStatusEvent");
  f.Read("step", out->Step);
  f.Read("message", out->Message);
  f.Read("timestamp", out->Timestamp);
  f.Read("duration", out->Duration);
  f.Read("round", out->Round);
  f.Read("tool_name", out->ToolName);
  return f.Finish();
}

}  // namespace pelora::foundation
