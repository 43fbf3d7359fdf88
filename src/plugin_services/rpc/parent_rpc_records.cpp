#include "plugin_services/rpc/parent_rpc_records.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "runtime/json.h"
#include "runtime/json_bytes.h"
#include "plugin_services/rpc/json_rpc_codec.h"
#include "plugin_services/rpc/json_scan.h"

namespace pelora::plugin_services {

using OJ = nlohmann::ordered_json;
using J = nlohmann::json;

namespace {

OJ Array(const std::vector<std::string>& v) {
  OJ a = OJ::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

template <class T>
void PutListOrEmpty(OJ& obj, std::string_view key, const std::vector<T>& v) {
  OJ a = OJ::array();
  for (const auto& item : v) a.push_back(ToJson(item));
  obj[std::string(key)] = std::move(a);
}

}  // namespace

// ---- nested ----

OJ ToJson(const VectorFileEntry& v) {
  OJ o = OJ::object();
  json::Put(o, "path", v.Path);
  json::PutOmitEmpty(o, "name", v.Name);
  json::PutOmitEmpty(o, "priority", v.Priority);
  return o;
}
// Lists of these hold thousands: an element spelled as written is read in place, not copied first.
Status FromJson(const J& j, VectorFileEntry* out) {
  auto read = [out](const J& f) {
    json::FieldReader r(f, "VectorFileEntry");
    r.Read("path", out->Path);
    r.Read("name", out->Name);
    r.Read("priority", out->Priority);
    return r.Finish();
  };
  if (KeysExact(j, {"path", "name", "priority"})) return read(j);
  return read(FoldedFields(j, {"path", "name", "priority"}));
}

OJ ToJson(const MediaFileEntry& v) {
  OJ o = OJ::object();
  json::Put(o, "path", v.Path);
  json::Put(o, "name", v.Name);
  json::Put(o, "size", v.Size);
  json::Put(o, "mod_time", v.ModTime);
  json::Put(o, "ext", v.Ext);
  json::Put(o, "kind", v.Kind);
  return o;
}
// Lists of these hold thousands: an element spelled as written is read in place, not copied first.
Status FromJson(const J& j, MediaFileEntry* out) {
  auto read = [out](const J& f) {
    json::FieldReader r(f, "MediaFileEntry");
    r.Read("path", out->Path);
    r.Read("name", out->Name);
    r.Read("size", out->Size);
    r.Read("mod_time", out->ModTime);
    r.Read("ext", out->Ext);
    r.Read("kind", out->Kind);
    return r.Finish();
  };
  if (KeysExact(j, {"path", "name", "size", "mod_time", "ext", "kind"})) return read(j);
  return read(FoldedFields(j, {"path", "name", "size", "mod_time", "ext", "kind"}));
}

OJ ToJson(const HotFileItem& v) {
  OJ o = OJ::object();
  json::Put(o, "id", v.ID);
  json::PutValue(o, "paths", Array(v.Paths));
  json::Put(o, "score", v.Score);
  return o;
}
// Lists of these hold thousands: an element spelled as written is read in place, not copied first.
Status FromJson(const J& j, HotFileItem* out) {
  auto read = [out](const J& f) {
    json::FieldReader r(f, "HotFileItem");
    r.Read("id", out->ID);
    r.Read("paths", out->Paths);
    r.Read("score", out->Score);
    return r.Finish();
  };
  if (KeysExact(j, {"id", "paths", "score"})) return read(j);
  return read(FoldedFields(j, {"id", "paths", "score"}));
}

OJ ToJson(const LLMConfigEntry& v) {
  OJ o = OJ::object();
  json::Put(o, "id", v.ID);
  json::Put(o, "name", v.Name);
  json::Put(o, "provider", v.Provider);
  json::Put(o, "api_key", v.APIKey);
  json::Put(o, "base_url", v.BaseURL);
  json::Put(o, "model", v.Model);
  return o;
}
Status FromJson(const J& j, LLMConfigEntry* out) {
  const J f = FoldedFields(j, {"id", "name", "provider", "api_key", "base_url", "model"});
  json::FieldReader r(f, "LLMConfigEntry");
  r.Read("id", out->ID);
  r.Read("name", out->Name);
  r.Read("provider", out->Provider);
  r.Read("api_key", out->APIKey);
  r.Read("base_url", out->BaseURL);
  r.Read("model", out->Model);
  return r.Finish();
}

OJ ToJson(const OCRModelConfig& v) {
  OJ o = OJ::object();
  json::Put(o, "provider", v.Provider);
  json::Put(o, "api_key", v.APIKey);
  json::Put(o, "base_url", v.BaseURL);
  json::Put(o, "model", v.Model);
  return o;
}
Status FromJson(const J& j, OCRModelConfig* out) {
  const J f = FoldedFields(j, {"provider", "api_key", "base_url", "model"});
  json::FieldReader r(f, "OCRModelConfig");
  r.Read("provider", out->Provider);
  r.Read("api_key", out->APIKey);
  r.Read("base_url", out->BaseURL);
  r.Read("model", out->Model);
  return r.Finish();
}

OJ ToJson(const RerankModelConfig& v) {
  OJ o = OJ::object();
  json::Put(o, "enabled", v.Enabled);
  json::Put(o, "provider", v.Provider);
  json::Put(o, "api_key", v.APIKey);
  json::Put(o, "base_url", v.BaseURL);
  json::Put(o, "model", v.Model);
  json::Put(o, "top_n", v.TopN);
  return o;
}
Status FromJson(const J& j, RerankModelConfig* out) {
  const J f = FoldedFields(j, {"enabled", "provider", "api_key", "base_url", "model", "top_n"});
  json::FieldReader r(f, "RerankModelConfig");
  r.Read("enabled", out->Enabled);
  r.Read("provider", out->Provider);
  r.Read("api_key", out->APIKey);
  r.Read("base_url", out->BaseURL);
  r.Read("model", out->Model);
  r.Read("top_n", out->TopN);
  return r.Finish();
}

// ---- requests ----

OJ ToJson(const GetVectorDataArgs& v) {
  OJ o = OJ::object();
  json::Put(o, "Token", v.Token);
  json::PutValue(o, "Scope", Array(v.Scope));
  return o;
}
Status FromJson(const J& j, GetVectorDataArgs* out) {
  const J f = FoldedFields(j, {"Token", "Scope"});
  json::FieldReader r(f, "GetVectorDataArgs");
  r.Read("Token", out->Token);
  r.Read("Scope", out->Scope);
  return r.Finish();
}

OJ ToJson(const GetHotFilesArgs& v) {
  OJ o = OJ::object();
  json::Put(o, "Token", v.Token);
  json::Put(o, "Limit", v.Limit);
  json::Put(o, "Quantile", v.Quantile);
  return o;
}
Status FromJson(const J& j, GetHotFilesArgs* out) {
  const J f = FoldedFields(j, {"Token", "Limit", "Quantile"});
  json::FieldReader r(f, "GetHotFilesArgs");
  r.Read("Token", out->Token);
  r.Read("Limit", out->Limit);
  r.Read("Quantile", out->Quantile);
  return r.Finish();
}

OJ ToJson(const TokenArgs& v) {
  OJ o = OJ::object();
  json::Put(o, "Token", v.Token);
  return o;
}
Status FromJson(const J& j, TokenArgs* out) {
  const J f = FoldedFields(j, {"Token"});
  json::FieldReader r(f, "TokenArgs");
  r.Read("Token", out->Token);
  return r.Finish();
}

OJ ToJson(const TriggerHookArgs& v) {
  OJ o = OJ::object();
  json::Put(o, "Token", v.Token);
  json::Put(o, "Event", v.Event);
  json::Put(o, "Params", v.Params);
  return o;
}
Status FromJson(const J& j, TriggerHookArgs* out) {
  const J f = FoldedFields(j, {"Token", "Event", "Params"});
  json::FieldReader r(f, "TriggerHookArgs");
  r.Read("Token", out->Token);
  r.Read("Event", out->Event);
  r.Read("Params", out->Params);
  return r.Finish();
}

OJ ToJson(const RequestMainUIArgs& v) {
  OJ o = OJ::object();
  json::Put(o, "Token", v.Token);
  json::Put(o, "Action", v.Action);
  json::Put(o, "Params", v.Params);
  return o;
}
Status FromJson(const J& j, RequestMainUIArgs* out) {
  const J f = FoldedFields(j, {"Token", "Action", "Params"});
  json::FieldReader r(f, "RequestMainUIArgs");
  r.Read("Token", out->Token);
  r.Read("Action", out->Action);
  r.Read("Params", out->Params);
  return r.Finish();
}

// ---- replies ----

OJ ToJson(const GetVectorDataReply& v) {
  OJ o = OJ::object();
  PutListOrEmpty(o, "Files", v.Files);
  json::PutValue(o, "Keywords", Array(v.Keywords));
  return o;
}
Status FromJson(const J& j, GetVectorDataReply* out) {
  const J f = FoldedFields(j, {"Files", "Keywords"});
  json::FieldReader r(f, "GetVectorDataReply");
  r.ReadList("Files", out->Files);
  r.Read("Keywords", out->Keywords);
  return r.Finish();
}

OJ ToJson(const GetHotFilesReply& v) {
  OJ o = OJ::object();
  PutListOrEmpty(o, "Items", v.Items);
  return o;
}
Status FromJson(const J& j, GetHotFilesReply* out) {
  const J f = FoldedFields(j, {"Items"});
  json::FieldReader r(f, "GetHotFilesReply");
  r.ReadList("Items", out->Items);
  return r.Finish();
}

OJ ToJson(const GetMediaFilesReply& v) {
  OJ o = OJ::object();
  PutListOrEmpty(o, "Files", v.Files);
  return o;
}
Status FromJson(const J& j, GetMediaFilesReply* out) {
  const J f = FoldedFields(j, {"Files"});
  json::FieldReader r(f, "GetMediaFilesReply");
  r.ReadList("Files", out->Files);
  return r.Finish();
}

OJ ToJson(const GetLLMConfigsReply& v) {
  OJ o = OJ::object();
  PutListOrEmpty(o, "Configs", v.Configs);
  json::Put(o, "DefaultID", v.DefaultID);
  return o;
}
Status FromJson(const J& j, GetLLMConfigsReply* out) {
  const J f = FoldedFields(j, {"Configs", "DefaultID"});
  json::FieldReader r(f, "GetLLMConfigsReply");
  r.ReadList("Configs", out->Configs);
  r.Read("DefaultID", out->DefaultID);
  return r.Finish();
}

OJ ToJson(const GetLLMFailoverSettingsReply& v) {
  OJ o = OJ::object();
  json::Put(o, "Enabled", v.Enabled);
  return o;
}
Status FromJson(const J& j, GetLLMFailoverSettingsReply* out) {
  const J f = FoldedFields(j, {"Enabled"});
  json::FieldReader r(f, "GetLLMFailoverSettingsReply");
  r.Read("Enabled", out->Enabled);
  return r.Finish();
}

OJ ToJson(const GetOCRModelSettingsReply& v) {
  OJ o = OJ::object();
  json::PutRecord(o, "OCR", v.OCR);
  json::PutRecord(o, "Rerank", v.Rerank);
  return o;
}
Status FromJson(const J& j, GetOCRModelSettingsReply* out) {
  const J f = FoldedFields(j, {"OCR", "Rerank"});
  json::FieldReader r(f, "GetOCRModelSettingsReply");
  r.ReadRecord("OCR", out->OCR);
  r.ReadRecord("Rerank", out->Rerank);
  return r.Finish();
}

OJ ToJson(const TriggerHookReply& v) {
  OJ o = OJ::object();
  json::Put(o, "Result", v.Result);
  return o;
}
Status FromJson(const J& j, TriggerHookReply* out) {
  const J f = FoldedFields(j, {"Result"});
  json::FieldReader r(f, "TriggerHookReply");
  r.Read("Result", out->Result);
  return r.Finish();
}

OJ ToJson(const RequestMainUIReply& v) {
  OJ o = OJ::object();
  json::Put(o, "OK", v.OK);
  return o;
}
Status FromJson(const J& j, RequestMainUIReply* out) {
  const J f = FoldedFields(j, {"OK"});
  json::FieldReader r(f, "RequestMainUIReply");
  r.Read("OK", out->OK);
  return r.Finish();
}

OJ ToJson(const PushFileChunksArgs& v) {
  OJ o = OJ::object();
  json::Put(o, "Token", v.Token);
  json::Put(o, "Plugin", v.Plugin);
  json::Put(o, "FileID", v.FileID);
  json::Put(o, "Path", v.Path);
  PutListOrEmpty(o, "Chunks", v.Chunks);
  return o;
}
Status FromJson(const J& j, PushFileChunksArgs* out) {
  const J f = FoldedFields(j, {"Token", "Plugin", "FileID", "Path", "Chunks"});
  json::FieldReader r(f, "PushFileChunksArgs");
  r.Read("Token", out->Token);
  r.Read("Plugin", out->Plugin);
  r.Read("FileID", out->FileID);
  r.Read("Path", out->Path);
  r.ReadList("Chunks", out->Chunks);
  return r.Finish();
}

OJ ToJson(const PushFileChunksReply& v) {
  OJ o = OJ::object();
  json::Put(o, "Accepted", v.Accepted);
  json::Put(o, "Message", v.Message);
  return o;
}
Status FromJson(const J& j, PushFileChunksReply* out) {
  const J f = FoldedFields(j, {"Accepted", "Message"});
  json::FieldReader r(f, "PushFileChunksReply");
  r.Read("Accepted", out->Accepted);
  r.Read("Message", out->Message);
  return r.Finish();
}

template <class T>
Result<T> DecodeArgsByTree(std::string_view raw) {
  auto parsed = json::ParseSized(raw);
  if (!parsed) return Fail(parsed.error());
  T out{};
  TRY(FromJson(*parsed, &out));
  return out;
}

// Records without a reader of their own are read through the value tree; the fast-path arguments'
// readers below fall back to it.
template <class T>
Result<T> DecodeRecord(std::string_view raw) {
  return DecodeArgsByTree<T>(raw);
}

template <class T>
std::string EncodeRecord(const T& v) {
  return json::Dump(ToJson(v));
}

// Hot files are asked for often and answered where they are read: written straight into bytes, the
// bytes the value tree gives, without building the tree first.
template <>
std::string EncodeRecord<GetHotFilesReply>(const GetHotFilesReply& v) {
  size_t size = 16;
  for (const auto& item : v.Items) {
    size += item.ID.size() + 48;
    for (const auto& p : item.Paths) size += p.size() + 3;
  }
  std::string out;
  out.reserve(size);
  out.append("{\"Items\":[");
  for (size_t i = 0; i < v.Items.size(); ++i) {
    const HotFileItem& item = v.Items[i];
    if (i > 0) out.push_back(',');
    out.append("{\"id\":");
    json::AppendString(out, item.ID);
    out.append(",\"paths\":[");
    for (size_t k = 0; k < item.Paths.size(); ++k) {
      if (k > 0) out.push_back(',');
      json::AppendString(out, item.Paths[k]);
    }
    out.append("],\"score\":");
    json::AppendDouble(out, item.Score);
    out.push_back('}');
  }
  out.append("]}");
  return out;
}

std::string EncodeRecordByTree(const GetHotFilesReply& v) { return json::Dump(ToJson(v)); }

namespace {

// s[pos, pos + n), which the caller knows to lie inside `s`: without substr's range check, which the
// compiler leaves as a call of its own in loops that run for every file of a list.
std::string_view Inside(std::string_view s, size_t pos, size_t n) { return std::string_view(s.data() + pos, n); }

}  // namespace

template <>
std::string EncodeRecord<GetMediaFilesReply>(const GetMediaFilesReply& v) {
  size_t size = 16;
  for (const auto& f : v.Files) size += f.Path.size() + f.Name.size() + f.Ext.size() + f.Kind.size() + 96;
  std::string out;
  out.reserve(size);
  out.append("{\"Files\":[");
  for (size_t i = 0; i < v.Files.size(); ++i) {
    const MediaFileEntry& f = v.Files[i];
    AppendMediaFile(out, i == 0, f.Path, f.Name, f.Size, f.ModTime, f.Ext, f.Kind);
  }
  out.append("]}");
  return out;
}

std::string EncodeRecordByTree(const GetMediaFilesReply& v) { return json::Dump(ToJson(v)); }

std::string EncodePushFileChunksArgs(std::string_view token, std::string_view plugin, std::string_view file_id,
                                     std::string_view path, const std::vector<foundation::ChunkRecord>& chunks) {
  size_t size = 64 + token.size() + plugin.size() + file_id.size() + path.size();
  for (const auto& c : chunks) size += c.FileID.size() + c.Text.size() + c.Source.size() + 160;
  std::string out;
  out.reserve(size + size / 8);
  out.append("{\"Token\":");
  json::AppendString(out, token);
  out.append(",\"Plugin\":");
  json::AppendString(out, plugin);
  out.append(",\"FileID\":");
  json::AppendString(out, file_id);
  out.append(",\"Path\":");
  json::AppendString(out, path);
  out.append(",\"Chunks\":[");
  for (size_t i = 0; i < chunks.size(); ++i) {
    const auto& c = chunks[i];
    if (i > 0) out.push_back(',');
    out.append("{\"file_id\":");
    json::AppendString(out, c.FileID);
    out.append(",\"chunk_index\":");
    json::AppendInt(out, c.ChunkIndex);
    out.append(",\"text\":");
    json::AppendString(out, c.Text);
    out.append(",\"page_num\":");
    json::AppendInt(out, c.PageNum);
    out.append(",\"ts_start_ms\":");
    json::AppendInt(out, c.TSStartMs);
    out.append(",\"ts_end_ms\":");
    json::AppendInt(out, c.TSEndMs);
    out.append(",\"source\":");
    json::AppendString(out, c.Source);
    if (c.UpdatedAt != 0) {
      out.append(",\"updated_at\":");
      json::AppendInt(out, c.UpdatedAt);
    }
    out.push_back('}');
  }
  out.append("]}");
  return out;
}

template <>
std::string EncodeRecord<PushFileChunksArgs>(const PushFileChunksArgs& v) {
  return EncodePushFileChunksArgs(v.Token, v.Plugin, v.FileID, v.Path, v.Chunks);
}

std::string EncodeRecordByTree(const PushFileChunksArgs& v) { return json::Dump(ToJson(v)); }

namespace {

// Reads one record text in the forms a sender writes: the exact key spellings, each key once, texts
// as strings or null, integers as integers or null. Every method answers false for anything else (a
// key in another letter case, an unknown key, a fraction, a text the quick scan gives up on), and
// the whole text is then read through the value tree, whose result is the rule.
constexpr uint64_t kTens[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The digits that begin the eight bytes of `w` (loaded from memory, the first byte lowest): how many
// there are (0 to 8) and the number they write, found for all eight at once.
[[gnu::always_inline]] inline std::pair<size_t, uint64_t> LeadingDigits(uint64_t w) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kHigh = 0x8080808080808080ull;
  const uint64_t x = w ^ 0x3030303030303030ull;  // a digit's byte becomes its value, 0 to 9
  // The top bit of each byte that is not a digit: above 9 after the XOR (no sum carries past a byte).
  const uint64_t other = (((x & kLow7) + 0x7676767676767676ull) | x) & kHigh;
  const size_t k = other == 0 ? 8 : static_cast<size_t>(std::countr_zero(other)) / 8;
  if (k == 0) return {0, 0};
  // The digits moved to the top, zeros (leading zero digits) before them, then summed in pairs,
  // fours and eights.
  uint64_t d = x << (8 * (8 - k));
  d = d * 10 + (d >> 8);
  d = (((d & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
       (((d >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
      32;
  return {k, static_cast<uint32_t>(d)};
}

class QuickRecordReader {
 public:
  // `accepted`: the text is known to be one the JSON library accepts, so strings are not checked again.
  explicit QuickRecordReader(std::string_view s, bool accepted = false) : s_(s), accepted_(accepted) {}
  // An accepted text whose bytes `s` may be written over: strings are read as views of it.
  explicit QuickRecordReader(std::span<char> s) : s_(s.data(), s.size()), accepted_(true), w_(s.data()) {}
  // A text not checked yet, read as views: a string holding an escape or a control character is
  // refused (so nothing is written over the text), which leaves every form read here one the JSON
  // library accepts as long as the text is well-formed UTF-8.
  struct Checked {};
  QuickRecordReader(std::span<char> s, Checked) : s_(s.data(), s.size()), w_(s.data()), checked_(true) {}
  // The same, the text's quotes, backslashes and control characters found beforehand: `marks` as
  // KnownWellFormedUtf8Marking gives them for a text in which s starts at `base`.
  QuickRecordReader(std::span<char> s, Checked, const uint64_t* marks, size_t base)
      : s_(s.data(), s.size()), w_(s.data()), checked_(true), marks_(marks), base_(base) {}

  // The text as it came, whatever the views wrote over it.
  std::string_view Original() const { return written_ ? std::string_view(original_) : s_; }

  bool End() {
    space();
    return i_ == s_.size();
  }
  bool Null() {
    space();
    // Asked before nearly every value: the first byte refuses all but null, with no call.
    if (s_.size() - i_ < 4 || s_[i_] != 'n' || std::memcmp(s_.data() + i_, "null", 4) != 0) return false;
    i_ += 4;
    return true;
  }
  bool Punct(char c) {
    space();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // Whether `c` comes next, taking nothing.
  bool Peek(char c) {
    space();
    return i_ < s_.size() && s_[i_] == c;
  }
  // A key without escapes and its colon.
  bool Key(std::string_view& key) {
    space();
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    // Keys are a few bytes long: a plain loop beats a search for either of two bytes.
    size_t end = i_ + 1;
    while (end < s_.size() && s_[end] != '"' && s_[end] != '\\') ++end;
    if (end >= s_.size() || s_[end] != '"') return false;
    key = Inside(s_, i_ + 1, end - i_ - 1);
    i_ = end + 1;
    return Punct(':');
  }
  bool Text(std::string& out) {
    out.clear();
    if (Null()) return true;
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    const auto end = accepted_ && !checked_ ? ScanAcceptedJsonString(s_, i_, &out) : ScanJsonString(s_, i_, &out);
    if (!end) return false;
    i_ = *end;
    return true;
  }
  // A file record of a writable text exactly as this host writes it, {"path":"<text without
  // escapes>"}, read as a view without the member walk; false, with nothing taken, for any other
  // form (the walk then reads it).
  bool PlainPathRecord(std::string_view& path) {
    static constexpr std::string_view kHead = "{\"path\":\"";
    if (w_ == nullptr || s_.size() - i_ < kHead.size() + 2 || std::memcmp(s_.data() + i_, kHead.data(), kHead.size()) != 0) {
      return false;
    }
    const size_t from = i_ + kHead.size();
    const size_t j = nextQuoteOrBackslash(from);
    if (j + 1 >= s_.size() || s_[j] != '"' || s_[j + 1] != '}') return false;
    path = Inside(s_, from, j - from);
    i_ = j + 2;
    return true;
  }
  // File records of a writable text exactly as this host writes them, one after another: each taken
  // with the "," right after it, its path added to `out` as a view, in one loop with no call per
  // record. Stops before any other form; true when it stopped after a record that no "," follows
  // at once, false when it stopped where an element begins.
  bool PlainPathRecords(std::vector<VectorFileView>& out) {
    static constexpr std::string_view kHead = "{\"path\":\"";
    if (w_ == nullptr) return false;
    const char* p = s_.data();
    const size_t n = s_.size();
    size_t i = i_;
    bool after_record = false;
    while (n - i >= kHead.size() + 2 && std::memcmp(p + i, kHead.data(), kHead.size()) == 0) {
      const size_t from = i + kHead.size();
      const size_t j = nextQuoteOrBackslash(from);
      if (j + 1 >= n || p[j] != '"' || p[j + 1] != '}') break;
      out.push_back({Inside(s_, from, j - from)});
      i = j + 2;
      if (i >= n || p[i] != ',') {
        after_record = true;
        break;
      }
      ++i;
    }
    i_ = i;
    return after_record;
  }
  // A media record of a writable text exactly as this host writes it (its six keys in their order,
  // texts without escapes), read as views without the member walk; false, with nothing taken, for
  // any other form.
  template <class Entry>
  bool PlainMediaRecord(Entry& e) {
    const size_t start = i_;
    const bool ok = w_ != nullptr && literal("{\"path\":\"") && plainText(e.Path) && literal(",\"name\":\"") &&
                    plainText(e.Name) && literal(",\"size\":") && Int(e.Size) && literal(",\"mod_time\":") &&
                    Int(e.ModTime) && literal(",\"ext\":\"") && plainText(e.Ext) && literal(",\"kind\":\"") &&
                    plainText(e.Kind) && literal("}");
    if (!ok) {
      i_ = start;
      e = Entry{};
    }
    return ok;
  }
  // A string of a writable text as a view: its own bytes when it has no escape, else its unescaped
  // text written over them (an escape is never shorter than the character it stands for).
  bool Text(std::string_view& out) {
    out = {};
    if (w_ == nullptr) return false;
    space();
    // A string is what is nearly always there; null is asked only when it is not.
    if (i_ >= s_.size() || s_[i_] != '"') return Null();
    const char* p = s_.data();
    const size_t j = nextQuoteOrBackslash(i_ + 1);
    if (j >= s_.size()) return false;
    if (p[j] == '"') {
      out = Inside(s_, i_ + 1, j - i_ - 1);
      i_ = j + 1;
      return true;
    }
    if (checked_) return false;
    std::string text;
    const auto end = ScanAcceptedJsonString(s_, i_, &text);
    if (!end || text.size() > *end - i_ - 2) return false;
    if (!written_) original_.assign(s_);  // for the tree, should this reader give up later
    written_ = true;
    std::memcpy(w_ + i_ + 1, text.data(), text.size());
    out = s_.substr(i_ + 1, text.size());
    i_ = *end;
    return true;
  }
  // A string; null is refused (a list element the tree reads its own way).
  template <class S>
  bool TextNotNull(S& out) {
    if (Null()) return false;
    return Text(out);
  }
  bool Int(int64_t& out) {
    out = 0;
    space();
    if (i_ < s_.size() && s_[i_] == 'n') return Null();
    const size_t n = s_.size();
    size_t j = i_;
    if (j < n && s_[j] == '-') ++j;
    const size_t digits = j;
    // Eighteen digits or fewer fit with no overflow to check: summed while they are found (sizes and
    // times, two per media file), eight at a time; the sum of a longer run is not used.
    uint64_t v = 0;
    bool ended = false;
    if constexpr (std::endian::native == std::endian::little) {
      for (; j + 8 <= n && !ended;) {
        uint64_t w;
        std::memcpy(&w, s_.data() + j, 8);
        const auto [k, sum] = LeadingDigits(w);
        v = v * kTens[k] + sum;
        j += k;
        ended = k < 8;
      }
    }
    for (; !ended && j < n; ++j) {
      const auto d = static_cast<unsigned char>(s_[j] - '0');
      if (d > 9) break;
      v = v * 10 + d;
    }
    if (j == digits || (s_[digits] == '0' && j - digits > 1)) return false;
    if (j < n && (s_[j] == '.' || s_[j] == 'e' || s_[j] == 'E')) return false;
    if (j - digits <= 18) {
      out = digits > i_ ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
      i_ = j;
      return true;
    }
    const auto [ptr, ec] = std::from_chars(s_.data() + i_, s_.data() + j, out);
    if (ec != std::errc() || ptr != s_.data() + j) return false;
    i_ = j;
    return true;
  }
  // The members of an object: `member` reads the value of each key; null reads as no members.
  template <class F>
  bool Members(F&& member) {
    if (!Punct('{')) return Null();
    if (Punct('}')) return true;
    do {
      std::string_view key;
      if (!Key(key) || !member(key)) return false;
    } while (Punct(','));
    return Punct('}');
  }

 private:
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
  }
  // `lit` next, taken; a length known when compiling.
  template <size_t N>
  bool literal(const char (&lit)[N]) {
    if (s_.size() - i_ < N - 1) return false;
    if constexpr (N - 1 >= 8 && N - 1 <= 16) {
      // The keys of a record, eight to sixteen bytes: two overlapping words, no library call.
      uint64_t a, b, c, d;
      std::memcpy(&a, s_.data() + i_, 8);
      std::memcpy(&b, lit, 8);
      std::memcpy(&c, s_.data() + i_ + (N - 9), 8);
      std::memcpy(&d, lit + (N - 9), 8);
      if (a != b || c != d) return false;
    } else if (std::memcmp(s_.data() + i_, lit, N - 1) != 0) {
      return false;
    }
    i_ += N - 1;
    return true;
  }
  // The rest of a string whose opening quote was taken, up to its closing quote, when it holds no
  // escape.
  bool plainText(std::string_view& out) {
    const size_t j = nextQuoteOrBackslash(i_);
    if (j >= s_.size() || s_[j] != '"') return false;
    out = Inside(s_, i_, j - i_);
    i_ = j + 1;
    return true;
  }
  // The first quote or backslash at or after s_[j] (or control character, when the text is not
  // checked yet), or s_.size().
  size_t nextQuoteOrBackslash(size_t j) const {
    if (checked_) return marks_ != nullptr ? NextMarked(marks_, base_, s_.size(), j) : nextQuoteBackslashOrControl(j);
    const char* p = s_.data();
    const size_t n = s_.size();
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (; j + 16 <= n; j += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
      const auto mask =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
      if (mask != 0) return j + static_cast<size_t>(__builtin_ctz(mask));
    }
#endif
    while (j < n && p[j] != '"' && p[j] != '\\') ++j;
    return j;
  }

  size_t nextQuoteBackslashOrControl(size_t j) const { return NextQuoteBackslashOrControl(s_, j); }

  std::string_view s_;
  size_t i_ = 0;
  bool accepted_ = false;
  char* w_ = nullptr;  // s_'s bytes, writable, for the views
  bool checked_ = false;
  bool written_ = false;
  std::string original_;  // s_ as it was before the first string was written over it
  const uint64_t* marks_ = nullptr;  // of a checked text, when found beforehand
  size_t base_ = 0;
};

// A key against a literal, compared at a length known when compiling (no library call per key).
template <size_t N>
bool KeyIs(std::string_view key, const char (&name)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

// Marks `bit` of `seen`; false when it was marked already (a repeated key).
bool First(unsigned& seen, unsigned bit) {
  if (seen & bit) return false;
  seen |= bit;
  return true;
}

bool QuickChunk(QuickRecordReader& r, foundation::ChunkRecord& c) {
  unsigned seen = 0;
  return r.Members([&](std::string_view key) {
    if (key == "file_id") return First(seen, 1) && r.Text(c.FileID);
    if (key == "chunk_index") return First(seen, 2) && r.Int(c.ChunkIndex);
    if (key == "text") return First(seen, 4) && r.Text(c.Text);
    if (key == "page_num") return First(seen, 8) && r.Int(c.PageNum);
    if (key == "ts_start_ms") return First(seen, 16) && r.Int(c.TSStartMs);
    if (key == "ts_end_ms") return First(seen, 32) && r.Int(c.TSEndMs);
    if (key == "source") return First(seen, 64) && r.Text(c.Source);
    if (key == "updated_at") return First(seen, 128) && r.Int(c.UpdatedAt);
    return false;
  });
}

bool QuickChunks(QuickRecordReader& r, std::vector<foundation::ChunkRecord>& out) {
  out.clear();
  if (r.Null()) return true;
  if (!r.Punct('[')) return false;
  if (r.Punct(']')) return true;
  do {
    if (!QuickChunk(r, out.emplace_back())) return false;
  } while (r.Punct(','));
  return r.Punct(']');
}

std::optional<PushFileChunksArgs> QuickPushFileChunksArgs(std::string_view raw) {
  QuickRecordReader r(raw);
  PushFileChunksArgs out;
  unsigned seen = 0;
  // "null" reads as the empty record, which the tree gives as well.
  const bool ok = r.Members([&](std::string_view key) {
    if (key == "Token") return First(seen, 1) && r.Text(out.Token);
    if (key == "Plugin") return First(seen, 2) && r.Text(out.Plugin);
    if (key == "FileID") return First(seen, 4) && r.Text(out.FileID);
    if (key == "Path") return First(seen, 8) && r.Text(out.Path);
    if (key == "Chunks") return First(seen, 16) && QuickChunks(r, out.Chunks);
    return false;
  });
  if (!ok || !r.End()) return std::nullopt;
  return out;
}

// The forms the tree reads its own way (folded or repeated keys, null elements, other members) are
// refused here and left to it.
template <class Entry>
bool QuickVectorFile(QuickRecordReader& r, Entry& e) {
  if constexpr (std::is_same_v<Entry, VectorFileView>) {
    if (r.PlainPathRecord(e.Path)) return true;
  }
  if (!r.Peek('{')) return false;  // null, or no record: the tree reads it
  unsigned seen = 0;
  return r.Members([&](std::string_view key) {
    if (KeyIs(key, "path")) return First(seen, 1) && r.Text(e.Path);
    if (KeyIs(key, "name")) return First(seen, 2) && r.Text(e.Name);
    if (KeyIs(key, "priority")) return First(seen, 4) && r.Int(e.Priority);
    return false;
  });
}

template <class T, class F>
bool QuickList(QuickRecordReader& r, std::vector<T>& out, F&& element) {
  out.clear();
  if (r.Null()) return true;
  if (!r.Punct('[')) return false;
  if (r.Punct(']')) return true;
  do {
    if (!element(out.emplace_back())) return false;
  } while (r.Punct(','));
  return r.Punct(']');
}

// The file list of a view: the records this host writes are taken in runs, any other element alone.
bool QuickVectorViewFiles(QuickRecordReader& r, std::vector<VectorFileView>& out) {
  out.clear();
  if (r.Null()) return true;
  if (!r.Punct('[')) return false;
  if (r.Punct(']')) return true;
  for (;;) {
    if (!r.PlainPathRecords(out) && !QuickVectorFile(r, out.emplace_back())) return false;
    if (!r.Punct(',')) break;
  }
  return r.Punct(']');
}

// Into `out` (GetVectorDataReply or VectorDataView); false when the tree must read it.
template <class Reply>
bool QuickVectorData(QuickRecordReader& r, Reply& out) {
  unsigned seen = 0;
  const bool ok = r.Members([&](std::string_view key) {
    if (KeyIs(key, "Files")) {
      if constexpr (std::is_same_v<Reply, VectorDataView>) return First(seen, 1) && QuickVectorViewFiles(r, out.Files);
      return First(seen, 1) && QuickList(r, out.Files, [&](auto& e) { return QuickVectorFile(r, e); });
    }
    if (KeyIs(key, "Keywords")) {
      return First(seen, 2) && QuickList(r, out.Keywords, [&](auto& k) { return r.TextNotNull(k); });
    }
    return false;
  });
  return ok && r.End();
}

std::optional<GetVectorDataReply> QuickVectorDataReply(std::string_view raw, bool accepted) {
  QuickRecordReader r(raw, accepted);
  GetVectorDataReply out;
  if (!QuickVectorData(r, out)) return std::nullopt;
  return out;
}

template <class Entry>
bool QuickMediaFile(QuickRecordReader& r, Entry& e) {
  if constexpr (std::is_same_v<Entry, MediaFileView>) {
    if (r.PlainMediaRecord(e)) return true;
  }
  if (!r.Peek('{')) return false;  // null, or no record: the tree reads it
  unsigned seen = 0;
  return r.Members([&](std::string_view key) {
    if (KeyIs(key, "path")) return First(seen, 1) && r.Text(e.Path);
    if (KeyIs(key, "name")) return First(seen, 2) && r.Text(e.Name);
    if (KeyIs(key, "size")) return First(seen, 4) && r.Int(e.Size);
    if (KeyIs(key, "mod_time")) return First(seen, 8) && r.Int(e.ModTime);
    if (KeyIs(key, "ext")) return First(seen, 16) && r.Text(e.Ext);
    if (KeyIs(key, "kind")) return First(seen, 32) && r.Text(e.Kind);
    return false;
  });
}

template <class Reply>
bool QuickMediaFiles(QuickRecordReader& r, Reply& out) {
  unsigned seen = 0;
  const bool ok = r.Members([&](std::string_view key) {
    if (KeyIs(key, "Files")) {
      return First(seen, 1) && QuickList(r, out.Files, [&](auto& e) { return QuickMediaFile(r, e); });
    }
    return false;
  });
  return ok && r.End();
}

std::optional<GetMediaFilesReply> QuickMediaFilesReply(std::string_view raw, bool accepted) {
  QuickRecordReader r(raw, accepted);
  GetMediaFilesReply out;
  if (!QuickMediaFiles(r, out)) return std::nullopt;
  return out;
}

}  // namespace

Result<GetMediaFilesReply> DecodeMediaFilesReplyByTree(std::string_view raw) {
  auto parsed = json::ParseSized(raw);
  if (!parsed) return Fail(parsed.error());
  GetMediaFilesReply out{};
  TRY(FromJson(*parsed, &out));
  return out;
}

template <>
Result<GetMediaFilesReply> DecodeRecord<GetMediaFilesReply>(std::string_view raw) {
  if (auto quick = QuickMediaFilesReply(raw, false)) return std::move(*quick);
  return DecodeMediaFilesReplyByTree(raw);
}

Result<GetMediaFilesReply> DecodeAcceptedMediaFilesReply(std::string_view raw) {
  if (auto quick = QuickMediaFilesReply(raw, true)) return std::move(*quick);
  return DecodeMediaFilesReplyByTree(raw);
}

Result<GetVectorDataReply> DecodeVectorDataReplyByTree(std::string_view raw) {
  auto parsed = json::ParseSized(raw);
  if (!parsed) return Fail(parsed.error());
  GetVectorDataReply out{};
  TRY(FromJson(*parsed, &out));
  return out;
}

template <>
Result<GetVectorDataReply> DecodeRecord<GetVectorDataReply>(std::string_view raw) {
  if (auto quick = QuickVectorDataReply(raw, false)) return std::move(*quick);
  return DecodeVectorDataReplyByTree(raw);
}

Result<GetVectorDataReply> DecodeAcceptedVectorDataReply(std::string_view raw) {
  if (auto quick = QuickVectorDataReply(raw, true)) return std::move(*quick);
  return DecodeVectorDataReplyByTree(raw);
}

GetVectorDataReply VectorDataView::Copy() const {
  GetVectorDataReply out;
  out.Files.reserve(Files.size());
  for (const auto& f : Files) out.Files.push_back({std::string(f.Path), std::string(f.Name), f.Priority});
  out.Keywords.assign(Keywords.begin(), Keywords.end());
  return out;
}

std::vector<MediaFileEntry> MediaFilesView::Copy() const {
  std::vector<MediaFileEntry> out;
  out.reserve(Files.size());
  for (const auto& f : Files) {
    out.push_back({std::string(f.Path), std::string(f.Name), f.Size, f.ModTime, std::string(f.Ext),
                   std::string(f.Kind)});
  }
  return out;
}

Result<VectorDataView> DecodeAcceptedVectorDataView(std::string&& text, size_t begin, size_t size) {
  VectorDataView out;
  out.bytes_ = std::make_unique<std::string>(std::move(text));
  std::span<char> raw(out.bytes_->data() + begin, size);
  // A path's element is some 50 to 100 bytes. Room for a few too many views costs less than the copy
  // of all of them that growing the list past its room makes.
  out.Files.reserve(size / 48);
  QuickRecordReader r(raw);
  if (QuickVectorData(r, out)) return out;
  // A form only the tree reads (folded or repeated keys, null elements, other members): the views
  // then point into its record.
  auto tree = TRY(DecodeVectorDataReplyByTree(r.Original()));
  out.tree_ = std::make_unique<GetVectorDataReply>(std::move(tree));
  out.bytes_.reset();
  out.Files.clear();
  out.Keywords.clear();
  for (const auto& f : out.tree_->Files) out.Files.push_back({f.Path, f.Name, f.Priority});
  out.Keywords.assign(out.tree_->Keywords.begin(), out.tree_->Keywords.end());
  return out;
}

std::optional<VectorDataView> CheckedVectorDataView(std::string& text, size_t begin, size_t size) {
  VectorDataView out;
  out.bytes_ = std::make_unique<std::string>(std::move(text));
  std::span<char> raw(out.bytes_->data() + begin, size);
  out.Files.reserve(size / 48);
  // One pass gives both the UTF-8 verdict and where the strings' scans stop.
  const auto marks = std::make_unique_for_overwrite<uint64_t[]>((out.bytes_->size() + 63) / 64);
  if (KnownWellFormedUtf8Marking(*out.bytes_, marks.get())) {
    QuickRecordReader r(raw, QuickRecordReader::Checked{}, marks.get(), begin);
    if (QuickVectorData(r, out)) return out;
  }
  text = std::move(*out.bytes_);
  return std::nullopt;
}

std::optional<MediaFilesView> CheckedMediaFilesView(std::string& text, size_t begin, size_t size) {
  MediaFilesView out;
  out.bytes_ = std::make_unique<std::string>(std::move(text));
  std::span<char> raw(out.bytes_->data() + begin, size);
  out.Files.reserve(size / 128);
  // One pass gives both the UTF-8 verdict and where the strings' scans stop.
  const auto marks = std::make_unique_for_overwrite<uint64_t[]>((out.bytes_->size() + 63) / 64);
  if (KnownWellFormedUtf8Marking(*out.bytes_, marks.get())) {
    QuickRecordReader r(raw, QuickRecordReader::Checked{}, marks.get(), begin);
    if (QuickMediaFiles(r, out)) return out;
  }
  text = std::move(*out.bytes_);
  return std::nullopt;
}

Result<MediaFilesView> DecodeAcceptedMediaFilesView(std::string&& text, size_t begin, size_t size) {
  MediaFilesView out;
  out.bytes_ = std::make_unique<std::string>(std::move(text));
  std::span<char> raw(out.bytes_->data() + begin, size);
  out.Files.reserve(size / 128);
  QuickRecordReader r(raw);
  if (QuickMediaFiles(r, out)) return out;
  auto tree = TRY(DecodeMediaFilesReplyByTree(r.Original()));
  out.tree_ = std::make_unique<GetMediaFilesReply>(std::move(tree));
  out.bytes_.reset();
  out.Files.clear();
  for (const auto& f : out.tree_->Files) out.Files.push_back({f.Path, f.Name, f.Size, f.ModTime, f.Ext, f.Kind});
  return out;
}

Result<PushFileChunksArgs> DecodePushFileChunksArgsByTree(std::string_view raw) {
  auto parsed = json::ParseSized(raw);
  if (!parsed) return Fail(parsed.error());
  PushFileChunksArgs out{};
  TRY(FromJson(*parsed, &out));
  return out;
}

template <>
Result<PushFileChunksArgs> DecodeRecord<PushFileChunksArgs>(std::string_view raw) {
  if (auto quick = QuickPushFileChunksArgs(raw)) return std::move(*quick);
  return DecodePushFileChunksArgsByTree(raw);
}

namespace {

bool QuickArgs(QuickRecordReader& r, TokenArgs& a) {
  unsigned seen = 0;
  return r.Members([&](std::string_view key) { return KeyIs(key, "Token") && First(seen, 1) && r.Text(a.Token); });
}

bool QuickArgs(QuickRecordReader& r, GetVectorDataArgs& a) {
  unsigned seen = 0;
  return r.Members([&](std::string_view key) {
    if (KeyIs(key, "Token")) return First(seen, 1) && r.Text(a.Token);
    if (KeyIs(key, "Scope")) {
      return First(seen, 2) && QuickList(r, a.Scope, [&](std::string& folder) { return r.TextNotNull(folder); });
    }
    return false;
  });
}

// A token, a name ("Event", "Action") and a text of parameters.
template <size_t N>
bool QuickNamedArgs(QuickRecordReader& r, const char (&name_key)[N], std::string& token, std::string& name,
                    std::string& params) {
  unsigned seen = 0;
  return r.Members([&](std::string_view key) {
    if (KeyIs(key, "Token")) return First(seen, 1) && r.Text(token);
    if (KeyIs(key, name_key)) return First(seen, 2) && r.Text(name);
    if (KeyIs(key, "Params")) return First(seen, 4) && r.Text(params);
    return false;
  });
}

bool QuickArgs(QuickRecordReader& r, TriggerHookArgs& a) { return QuickNamedArgs(r, "Event", a.Token, a.Event, a.Params); }

bool QuickArgs(QuickRecordReader& r, RequestMainUIArgs& a) {
  return QuickNamedArgs(r, "Action", a.Token, a.Action, a.Params);
}

template <class T>
Result<T> DecodeArgs(std::string_view raw) {
  QuickRecordReader r(raw);
  T out{};
  // "null" reads as the empty record, which the tree gives as well.
  if (QuickArgs(r, out) && r.End()) return out;
  return DecodeArgsByTree<T>(raw);
}

}  // namespace

template Result<GetVectorDataArgs> DecodeArgsByTree<GetVectorDataArgs>(std::string_view raw);
template Result<TokenArgs> DecodeArgsByTree<TokenArgs>(std::string_view raw);
template Result<TriggerHookArgs> DecodeArgsByTree<TriggerHookArgs>(std::string_view raw);
template Result<RequestMainUIArgs> DecodeArgsByTree<RequestMainUIArgs>(std::string_view raw);

namespace {

// {"Token":<token>, then `rest`'s members, each a key and a text, then }.
std::string TokenRecord(std::string_view token, std::initializer_list<std::pair<std::string_view, std::string_view>> rest) {
  size_t size = token.size() + 16;
  for (const auto& [key, text] : rest) size += key.size() + text.size() + 8;
  std::string out;
  out.reserve(size);
  out.append("{\"Token\":");
  json::AppendString(out, token);
  for (const auto& [key, text] : rest) {
    out.append(",\"").append(key).append("\":");
    json::AppendString(out, text);
  }
  out.push_back('}');
  return out;
}

}  // namespace

template <class T>
std::string EncodeArgsByTree(const T& v) {
  return json::Dump(ToJson(v));
}
template std::string EncodeArgsByTree<GetVectorDataArgs>(const GetVectorDataArgs& v);
template std::string EncodeArgsByTree<TokenArgs>(const TokenArgs& v);
template std::string EncodeArgsByTree<TriggerHookArgs>(const TriggerHookArgs& v);
template std::string EncodeArgsByTree<RequestMainUIArgs>(const RequestMainUIArgs& v);

template <>
std::string EncodeRecord<TokenArgs>(const TokenArgs& v) {
  return TokenRecord(v.Token, {});
}
template <>
std::string EncodeRecord<TriggerHookArgs>(const TriggerHookArgs& v) {
  return TokenRecord(v.Token, {{"Event", v.Event}, {"Params", v.Params}});
}
template <>
std::string EncodeRecord<RequestMainUIArgs>(const RequestMainUIArgs& v) {
  return TokenRecord(v.Token, {{"Action", v.Action}, {"Params", v.Params}});
}
template <>
std::string EncodeRecord<GetVectorDataArgs>(const GetVectorDataArgs& v) {
  std::string out = TokenRecord(v.Token, {});
  out.pop_back();
  out.append(",\"Scope\":[");
  for (size_t i = 0; i < v.Scope.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::AppendString(out, v.Scope[i]);
  }
  out.append("]}");
  return out;
}

template <>
Result<GetVectorDataArgs> DecodeRecord<GetVectorDataArgs>(std::string_view raw) {
  return DecodeArgs<GetVectorDataArgs>(raw);
}
template <>
Result<TokenArgs> DecodeRecord<TokenArgs>(std::string_view raw) {
  return DecodeArgs<TokenArgs>(raw);
}
template <>
Result<TriggerHookArgs> DecodeRecord<TriggerHookArgs>(std::string_view raw) {
  return DecodeArgs<TriggerHookArgs>(raw);
}
template <>
Result<RequestMainUIArgs> DecodeRecord<RequestMainUIArgs>(std::string_view raw) {
  return DecodeArgs<RequestMainUIArgs>(raw);
}

// The records that travel whole.
template Result<GetHotFilesArgs> DecodeRecord<GetHotFilesArgs>(std::string_view raw);
template std::string EncodeRecord<GetHotFilesArgs>(const GetHotFilesArgs& v);
template std::string EncodeRecord<GetVectorDataReply>(const GetVectorDataReply& v);
template Result<GetHotFilesReply> DecodeRecord<GetHotFilesReply>(std::string_view raw);
template Result<GetLLMConfigsReply> DecodeRecord<GetLLMConfigsReply>(std::string_view raw);
template std::string EncodeRecord<GetLLMConfigsReply>(const GetLLMConfigsReply& v);
template Result<GetLLMFailoverSettingsReply> DecodeRecord<GetLLMFailoverSettingsReply>(std::string_view raw);
template std::string EncodeRecord<GetLLMFailoverSettingsReply>(const GetLLMFailoverSettingsReply& v);
template Result<GetOCRModelSettingsReply> DecodeRecord<GetOCRModelSettingsReply>(std::string_view raw);
template std::string EncodeRecord<GetOCRModelSettingsReply>(const GetOCRModelSettingsReply& v);
template Result<TriggerHookReply> DecodeRecord<TriggerHookReply>(std::string_view raw);
template std::string EncodeRecord<TriggerHookReply>(const TriggerHookReply& v);
template Result<RequestMainUIReply> DecodeRecord<RequestMainUIReply>(std::string_view raw);
template std::string EncodeRecord<RequestMainUIReply>(const RequestMainUIReply& v);
template Result<PushFileChunksReply> DecodeRecord<PushFileChunksReply>(std::string_view raw);
template std::string EncodeRecord<PushFileChunksReply>(const PushFileChunksReply& v);

}  // namespace pelora::plugin_services
