// The request and reply records of the host-data, hook and main-window methods of the plugin RPC,
// shared by the server and the plugin-side client.
//
// Top-level records use their field names as JSON keys, capital first letter included ("Token",
// "Files", "DefaultID"); the records nested in them use snake_case keys. Every record reads its keys
// without regard to letter case, ignores unknown keys and reads null or a missing key as the empty
// value. Lists are written as [] when empty; an absent nested record as null.
//
// Plain values; ToJson/FromJson are pure and safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/model/chunk.h"
#include "runtime/error.h"
#include "plugin_services/rpc/parent_rpc_host.h"

namespace pelora::plugin_services {

// ---- nested records (snake_case keys) ----

// "path"; "name" left out when empty; "priority" left out when 0.
struct VectorFileEntry {
  std::string Path;
  std::string Name;
  int64_t Priority = 0;
  bool operator==(const VectorFileEntry&) const = default;
};

// "path", "name", "size" (bytes), "mod_time" (seconds since the epoch), "ext", "kind".
struct MediaFileEntry {
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  int64_t ModTime = 0;
  std::string Ext;
  std::string Kind;
  bool operator==(const MediaFileEntry&) const = default;
};

// One configured chat model, key in clear: "id", "name", "provider", "api_key", "base_url", "model".
struct LLMConfigEntry {
  std::string ID;
  std::string Name;
  std::string Provider;
  std::string APIKey;
  std::string BaseURL;
  std::string Model;
  bool operator==(const LLMConfigEntry&) const = default;
};

// "provider", "api_key", "base_url", "model".
struct OCRModelConfig {
  std::string Provider;
  std::string APIKey;
  std::string BaseURL;
  std::string Model;
  bool operator==(const OCRModelConfig&) const = default;
};

// "enabled", "provider", "api_key", "base_url", "model", "top_n".
struct RerankModelConfig {
  bool Enabled = false;
  std::string Provider;
  std::string APIKey;
  std::string BaseURL;
  std::string Model;
  int64_t TopN = 0;
  bool operator==(const RerankModelConfig&) const = default;
};

// ---- requests ----

struct GetVectorDataArgs {
  std::string Token;
  std::vector<std::string> Scope;
};
struct GetHotFilesArgs {
  std::string Token;
  int64_t Limit = 0;
  double Quantile = 0;
};
// The request of the methods that carry nothing but the token.
struct TokenArgs {
  std::string Token;
};
using GetMediaFilesArgs = TokenArgs;
using GetLLMConfigsArgs = TokenArgs;
using GetLLMFailoverSettingsArgs = TokenArgs;
using GetOCRModelSettingsArgs = TokenArgs;
struct TriggerHookArgs {
  std::string Token;
  std::string Event;
  std::string Params;  // the hook's JSON body as text
};
struct RequestMainUIArgs {
  std::string Token;
  std::string Action;
  std::string Params;
};

// The semantic plugin's text chunks of one file; the server accepts them only from the plugin bound
// to "vector".
struct PushFileChunksArgs {
  std::string Token;
  std::string Plugin;
  std::string FileID;
  std::string Path;
  std::vector<foundation::ChunkRecord> Chunks;
};

// ---- replies ----

struct GetVectorDataReply {
  std::vector<VectorFileEntry> Files;
  std::vector<std::string> Keywords;
};
struct GetHotFilesReply {
  std::vector<HotFileItem> Items;
};
struct GetMediaFilesReply {
  std::vector<MediaFileEntry> Files;
};
struct GetLLMConfigsReply {
  std::vector<LLMConfigEntry> Configs;
  std::string DefaultID;
};
struct GetLLMFailoverSettingsReply {
  bool Enabled = false;
};
struct GetOCRModelSettingsReply {
  std::optional<OCRModelConfig> OCR;
  std::optional<RerankModelConfig> Rerank;
};
struct TriggerHookReply {
  std::string Result;
};
struct RequestMainUIReply {
  bool OK = false;
};
struct PushFileChunksReply {
  int64_t Accepted = 0;
  std::string Message;
};

nlohmann::ordered_json ToJson(const VectorFileEntry& v);
nlohmann::ordered_json ToJson(const MediaFileEntry& v);
nlohmann::ordered_json ToJson(const HotFileItem& v);
nlohmann::ordered_json ToJson(const LLMConfigEntry& v);
nlohmann::ordered_json ToJson(const OCRModelConfig& v);
nlohmann::ordered_json ToJson(const RerankModelConfig& v);
nlohmann::ordered_json ToJson(const GetVectorDataArgs& v);
nlohmann::ordered_json ToJson(const GetHotFilesArgs& v);
nlohmann::ordered_json ToJson(const TokenArgs& v);
nlohmann::ordered_json ToJson(const TriggerHookArgs& v);
nlohmann::ordered_json ToJson(const RequestMainUIArgs& v);
nlohmann::ordered_json ToJson(const GetVectorDataReply& v);
nlohmann::ordered_json ToJson(const GetHotFilesReply& v);
nlohmann::ordered_json ToJson(const GetMediaFilesReply& v);
nlohmann::ordered_json ToJson(const GetLLMConfigsReply& v);
nlohmann::ordered_json ToJson(const GetLLMFailoverSettingsReply& v);
nlohmann::ordered_json ToJson(const GetOCRModelSettingsReply& v);
nlohmann::ordered_json ToJson(const TriggerHookReply& v);
nlohmann::ordered_json ToJson(const RequestMainUIReply& v);
nlohmann::ordered_json ToJson(const PushFileChunksArgs& v);
nlohmann::ordered_json ToJson(const PushFileChunksReply& v);

Status FromJson(const nlohmann::json& j, VectorFileEntry* out);
Status FromJson(const nlohmann::json& j, MediaFileEntry* out);
Status FromJson(const nlohmann::json& j, HotFileItem* out);
Status FromJson(const nlohmann::json& j, LLMConfigEntry* out);
Status FromJson(const nlohmann::json& j, OCRModelConfig* out);
Status FromJson(const nlohmann::json& j, RerankModelConfig* out);
Status FromJson(const nlohmann::json& j, GetVectorDataArgs* out);
Status FromJson(const nlohmann::json& j, GetHotFilesArgs* out);
Status FromJson(const nlohmann::json& j, TokenArgs* out);
Status FromJson(const nlohmann::json& j, TriggerHookArgs* out);
Status FromJson(const nlohmann::json& j, RequestMainUIArgs* out);
Status FromJson(const nlohmann::json& j, GetVectorDataReply* out);
Status FromJson(const nlohmann::json& j, GetHotFilesReply* out);
Status FromJson(const nlohmann::json& j, GetMediaFilesReply* out);
Status FromJson(const nlohmann::json& j, GetLLMConfigsReply* out);
Status FromJson(const nlohmann::json& j, GetLLMFailoverSettingsReply* out);
Status FromJson(const nlohmann::json& j, GetOCRModelSettingsReply* out);
Status FromJson(const nlohmann::json& j, TriggerHookReply* out);
Status FromJson(const nlohmann::json& j, RequestMainUIReply* out);
Status FromJson(const nlohmann::json& j, PushFileChunksArgs* out);
Status FromJson(const nlohmann::json& j, PushFileChunksReply* out);

// Reads a record from raw JSON bytes ("null" reads as the empty record). Errors name the record.
template <class T>
Result<T> DecodeRecord(std::string_view raw);

// The compact JSON bytes of a record.
template <class T>
std::string EncodeRecord(const T& v);
// Written without a value tree; the same bytes as EncodeRecordByTree.
template <>
std::string EncodeRecord<GetHotFilesReply>(const GetHotFilesReply& v);
std::string EncodeRecordByTree(const GetHotFilesReply& v);

// Every media file of the index: written without a value tree; the same bytes as EncodeRecordByTree.
template <>
std::string EncodeRecord<GetMediaFilesReply>(const GetMediaFilesReply& v);
std::string EncodeRecordByTree(const GetMediaFilesReply& v);
// One element of that list appended to `out` (a "," before it unless `first`), so that a method can
// write the list while it walks the files; EncodeRecord writes each element this way.
// Writes paths as JSON strings, the bytes of json::AppendString. Nearly every path needs no escape,
// and a walk writes many files of one folder in a row: whether the last folder (up to its last
// separator, an ASCII byte that no character spans) needs none is kept, so most paths are checked
// only in their own name and copied whole. One per reply being written.
class JsonPathWriter {
 public:
  // True when the path was copied whole (it needs no escape). `lead`, bytes that need no escape (the
  // separator and key before the path), goes first: written with the path in one step when the path
  // is copied whole.
  bool Append(std::string& out, std::string_view path, std::string_view lead = {});
  // Whether Append would copy the path whole, the folder kept as Append keeps it; nothing written.
  bool Plain(std::string_view path);
  // Any other text the same way (copied whole when it needs no escape), with no folder kept.
  static void AppendText(std::string& out, std::string_view text);
  // As AppendText, for a text that is usually the last bytes of `plain`, a text that needed no escape
  // (a file's name or extension after its path): then copied without a look at its characters.
  static void AppendTailOf(std::string& out, std::string_view plain, std::string_view text);

 private:
  static void appendQuoted(std::string& out, std::string_view path, std::string_view lead = {});  // lead `"` path `"`
  std::string folder_;  // the last path's bytes up to and including its last separator
  bool folder_plain_ = false;
  bool has_folder_ = false;
};

void AppendMediaFile(std::string& out, bool first, std::string_view path, std::string_view name, int64_t size,
                     int64_t mod_time, std::string_view ext, std::string_view kind, JsonPathWriter* paths = nullptr);

// A batch of chunks is about a megabyte of text, so it is written without a value tree (the same bytes
// as EncodeRecordByTree) and read straight into the record (the same record or error as
// DecodePushFileChunksArgsByTree).
template <>
std::string EncodeRecord<PushFileChunksArgs>(const PushFileChunksArgs& v);
std::string EncodeRecordByTree(const PushFileChunksArgs& v);
// As EncodeRecord of the record made of these fields, without copying the chunks into one.
std::string EncodePushFileChunksArgs(std::string_view token, std::string_view plugin, std::string_view file_id,
                                     std::string_view path, const std::vector<foundation::ChunkRecord>& chunks);
template <>
Result<PushFileChunksArgs> DecodeRecord<PushFileChunksArgs>(std::string_view raw);
Result<PushFileChunksArgs> DecodePushFileChunksArgsByTree(std::string_view raw);

// The arguments of the methods plugins call most, read on the connection's reading thread: read
// without a value tree when written as a client writes them (each key once, spelled exactly), else
// by DecodeArgsByTree; the same record or error either way.
template <>
Result<GetVectorDataArgs> DecodeRecord<GetVectorDataArgs>(std::string_view raw);
template <>
Result<TokenArgs> DecodeRecord<TokenArgs>(std::string_view raw);
template <>
Result<TriggerHookArgs> DecodeRecord<TriggerHookArgs>(std::string_view raw);
template <>
Result<RequestMainUIArgs> DecodeRecord<RequestMainUIArgs>(std::string_view raw);
// GetVectorDataArgs, TokenArgs, TriggerHookArgs or RequestMainUIArgs through the value tree.
template <class T>
Result<T> DecodeArgsByTree(std::string_view raw);
// The same four records are written without a value tree, by the plugin side: the bytes of
// EncodeArgsByTree.
template <>
std::string EncodeRecord<GetVectorDataArgs>(const GetVectorDataArgs& v);
template <>
std::string EncodeRecord<TokenArgs>(const TokenArgs& v);
template <>
std::string EncodeRecord<TriggerHookArgs>(const TriggerHookArgs& v);
template <>
std::string EncodeRecord<RequestMainUIArgs>(const RequestMainUIArgs& v);
template <class T>
std::string EncodeArgsByTree(const T& v);
// The list of every indexed file a vector plugin asks for is read straight into the record when it is
// written as this host writes it (the same record or error as DecodeVectorDataReplyByTree).
template <>
Result<GetVectorDataReply> DecodeRecord<GetVectorDataReply>(std::string_view raw);
Result<GetVectorDataReply> DecodeVectorDataReplyByTree(std::string_view raw);
// The same for a text already known to be one the JSON library accepts (a reply's result, checked
// whole when it arrived): its strings are not checked a second time.
Result<GetVectorDataReply> DecodeAcceptedVectorDataReply(std::string_view raw);
// The same for the list of media files.
template <>
Result<GetMediaFilesReply> DecodeRecord<GetMediaFilesReply>(std::string_view raw);
Result<GetMediaFilesReply> DecodeMediaFilesReplyByTree(std::string_view raw);
Result<GetMediaFilesReply> DecodeAcceptedMediaFilesReply(std::string_view raw);

// ---- the two file lists as views of the reply ----
//
// A reply of 1,000 files read into the records above costs 2,000 copied strings; these hold the
// reply's bytes once and answer each string as a view of them. A string with an escape is written,
// unescaped, over its own bytes in that buffer (never longer than they were). The views stay valid as
// long as the object that holds them, moves included; the objects are move-only.

struct VectorFileView {
  std::string_view Path;
  std::string_view Name;
  int64_t Priority = 0;
  bool operator==(const VectorFileView&) const = default;
};

class VectorDataView {
 public:
  std::vector<VectorFileView> Files;
  std::vector<std::string_view> Keywords;

  // The same reply as the records read it.
  GetVectorDataReply Copy() const;

 private:
  friend Result<VectorDataView> DecodeAcceptedVectorDataView(std::string&& text, size_t begin, size_t size);
  friend std::optional<VectorDataView> CheckedVectorDataView(std::string& text, size_t begin, size_t size);
  std::unique_ptr<std::string> bytes_;        // the reply text the views point into
  std::unique_ptr<GetVectorDataReply> tree_;  // a reply in a form only the value tree reads
};

struct MediaFileView {
  std::string_view Path;
  std::string_view Name;
  int64_t Size = 0;
  int64_t ModTime = 0;
  std::string_view Ext;
  std::string_view Kind;
  bool operator==(const MediaFileView&) const = default;
};

class MediaFilesView {
 public:
  std::vector<MediaFileView> Files;

  std::vector<MediaFileEntry> Copy() const;

 private:
  friend Result<MediaFilesView> DecodeAcceptedMediaFilesView(std::string&& text, size_t begin, size_t size);
  friend std::optional<MediaFilesView> CheckedMediaFilesView(std::string& text, size_t begin, size_t size);
  std::unique_ptr<std::string> bytes_;
  std::unique_ptr<GetMediaFilesReply> tree_;
};

// The record in text[begin, begin + size), a text the JSON library accepts (a reply's result, checked
// whole when it arrived), kept with its views: the same strings, numbers and errors as
// DecodeAcceptedVectorDataReply / DecodeAcceptedMediaFilesReply of that range.
Result<VectorDataView> DecodeAcceptedVectorDataView(std::string&& text, size_t begin, size_t size);
Result<MediaFilesView> DecodeAcceptedMediaFilesView(std::string&& text, size_t begin, size_t size);

// The same views of text[begin, begin + size) for a text not checked yet, read in the one pass that
// checks it: given when the range holds the record in the forms the quick reader takes, its strings
// without escapes or control characters, and the whole text is well-formed UTF-8, which makes the
// range certainly a text the JSON library accepts; `text` is then taken. Nullopt, `text` as it was,
// when that is not certain, whether or not the library would accept it.
std::optional<VectorDataView> CheckedVectorDataView(std::string& text, size_t begin, size_t size);
std::optional<MediaFilesView> CheckedMediaFilesView(std::string& text, size_t begin, size_t size);

}  // namespace pelora::plugin_services
