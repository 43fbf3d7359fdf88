#include "plugin_services/rpc/host_data_methods.h"

#include <atomic>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "foundation/config/app_config_manager.h"
#include "foundation/errors/codes.h"
#include "foundation/log/logger.h"
#include "runtime/json.h"
#include "runtime/text.h"
#include "foundation/utils/media_kinds.h"
#include "indexing/embedrules/embedrules.h"
#include "plugin/hook_manager.h"
#include "plugin_services/rpc/parent_rpc_records.h"
#include "plugin_services/rpc/parent_rpc_server.h"

namespace pelora::plugin_services {

namespace {

constexpr int kHistoryKeywords = 50;
constexpr std::string_view kSetConfigSuffix = ".set_config";

Error Coded(std::string text, int64_t code) { return foundation::WrapWithCode(Error::New(std::move(text)), code); }

// The token check of the methods that hand out API keys: a valid token bound to a plugin, whose id
// is answered.
Result<std::string> BoundPlugin(const ParentRPCServer& server, std::string_view token) {
  auto entry = TRY(server.CheckToken(token));
  if (entry.plugin.empty()) return Fail(Coded(std::string(kUnauthorizedText), foundation::CodePermissionDenied));
  return entry.plugin;
}

// Which plugins read the API keys of the configured model connections in clear: those that call a
// provider themselves. The semantic plugin holds the chat, embedding and OCR connections (every AI call
// of the other plugins goes through the host's AI methods and so through it); the navigation tool asks
// a chat model for a site's details; the screenshot tool sends pictures to the OCR model; the rerank
// plugin calls its own provider. Any other plugin sees which connections exist, with their keys left
// empty: one plugin's session token must not hand out every provider key of the user.
bool ReadsChatKeys(std::string_view plugin) {
  const std::string_view id = text::TrimSpace(plugin);
  return id == "vector" || id == "nav";
}
bool ReadsOCRKey(std::string_view plugin) {
  const std::string_view id = text::TrimSpace(plugin);
  return id == "vector" || id == "screenshot";
}
bool ReadsRerankKey(std::string_view plugin) {
  const std::string_view id = text::TrimSpace(plugin);
  return id == "vector" || id == "rerank";
}

Result<std::shared_ptr<foundation::AppConfigManager>> AppConfigOf(ParentRPCHost& host) {
  auto view = host.PluginConfig();
  if (!view) return Fail(Coded("config manager unavailable", foundation::ErrParentRPCFail));
  if (!view->app_config) return Fail(Coded("app config manager unavailable", foundation::ErrParentRPCFail));
  return view->app_config;
}

// GetVectorData writes its list straight into bytes while it walks the files (it may hold every
// indexed file): no copy of each path is kept between the walk and the reply.
class VectorDataWriter {
 public:
  explicit VectorDataWriter(size_t expected_bytes) {
    out_.reserve(expected_bytes);
    out_.append("{\"Files\":[");
  }
  void AddFile(std::string_view path) {
    // The last record's end, the separator and the key go with the path: each append checks the
    // room again.
    using namespace std::string_view_literals;
    paths_.Append(out_, path, files_++ > 0 ? "},{\"path\":"sv : "{\"path\":"sv);
  }
  std::string Finish(const std::vector<std::string>& keywords) && {
    using namespace std::string_view_literals;
    out_.append(files_ > 0 ? "}],\"Keywords\":["sv : "],\"Keywords\":["sv);
    for (size_t i = 0; i < keywords.size(); ++i) {
      if (i > 0) out_.push_back(',');
      json::AppendString(out_, keywords[i]);
    }
    out_.append("]}");
    return std::move(out_);
  }

 private:
  std::string out_;
  JsonPathWriter paths_;
  size_t files_ = 0;
};

// The size of the last reply, so that the next one is laid out once (the file list changes little
// between two calls).
std::atomic<size_t> last_vector_data_bytes{4096};

Result<std::string> GetVectorData(ParentRPCServer& server, const Context&, const ParentRPCServer::Call& call) {
  auto args = TRY(DecodeRecord<GetVectorDataArgs>(call.params));
  TRY(server.CheckToken(args.Token));
  ParentRPCHost& host = server.Host();
  const paths::PathStyle style = server.Options().path_style;
  const indexing::Scope scope = indexing::CompileScope(args.Scope, style);
  // The files of each verdict, counted by its number: one count to raise per file, not a branch to
  // the right one.
  int64_t counts[static_cast<size_t>(indexing::VerdictKind::kOutOfScope) + 1] = {};
  int64_t dirs = 0;
  VectorDataWriter reply(last_vector_data_bytes.load(std::memory_order_relaxed) + 256);
  indexing::WalkClassifier rules(&scope, style);
  Status walk = host.IterateAllFileInfo([&](const foundation::FileInfo& f) -> Status {
    if (f.IsDirectory) {
      ++dirs;
      return Ok();
    }
    const indexing::VerdictKind kind = rules.Kind(f.Path, f.Size);
    ++counts[static_cast<size_t>(kind)];
    if (kind == indexing::VerdictKind::kOk) reply.AddFile(f.Path);
    return Ok();
  });
  const auto count = [&](indexing::VerdictKind k) { return counts[static_cast<size_t>(k)]; };
  const int64_t accepted = count(indexing::VerdictKind::kOk), system_dir = count(indexing::VerdictKind::kSystemDir),
                extension = count(indexing::VerdictKind::kExtension), empty = count(indexing::VerdictKind::kEmpty),
                out_of_scope = count(indexing::VerdictKind::kOutOfScope);
  const int64_t total = accepted + system_dir + extension + empty + out_of_scope;
  if (!walk) return Fail(foundation::WrapWithCode(Wrap(walk.error(), "iterate files"), foundation::ErrParentRPCFail));
  if (auto log = host.HostLogger()) {
    const int64_t refused = total - accepted;
    const double share = total > 0 ? static_cast<double>(refused) * 100.0 / static_cast<double>(total) : 0.0;
    log->Infof("[VectorData] 过滤统计: 文件总数={} 通过={} 被过滤={}({:.1f}%) [黑名单目录={} 扩展名={} 空文件={} 范围外={}] 目录跳过={}",
               total, accepted, refused, share, system_dir, extension, empty, out_of_scope, dirs);
  }
  std::vector<std::string> keywords;
  if (auto history = host.SearchHistory(kHistoryKeywords); history && *history) keywords = std::move(**history);
  std::string bytes = std::move(reply).Finish(keywords);
  last_vector_data_bytes.store(bytes.size(), std::memory_order_relaxed);
  return bytes;
}

Result<std::string> GetHotFiles(ParentRPCServer& server, const Context&, const ParentRPCServer::Call& call) {
  auto args = TRY(DecodeRecord<GetHotFilesArgs>(call.params));
  TRY(server.CheckToken(args.Token));
  GetHotFilesReply reply;
  if (auto items = server.Host().HotFiles(args.Limit, args.Quantile)) reply.Items = std::move(*items);
  return EncodeRecord(reply);
}

// The media kind of each extension met in one walk: the list repeats a few extensions over and over.
class MediaKinds {
 public:
  MediaKinds() { seen_.reserve(kMaxKept); }  // what Of answered stays where it is
  const std::string& Of(const std::string& ext) {
    for (const auto& [e, kind] : seen_) {
      if (Same(e, ext)) return kind;
    }
    if (seen_.size() >= kMaxKept) {
      spare_ = foundation::MediaKindOf(ext);
      return spare_;
    }
    return seen_.emplace_back(ext, foundation::MediaKindOf(ext)).second;
  }

 private:
  // Extensions are a few bytes: compared inline, not through a library call per file.
  static bool Same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  static constexpr size_t kMaxKept = 32;
  std::vector<std::pair<std::string, std::string>> seen_;
  std::string spare_;
};

std::atomic<size_t> last_media_files_bytes{4096};

Result<std::string> GetMediaFiles(ParentRPCServer& server, const Context&, const ParentRPCServer::Call& call) {
  auto args = TRY(DecodeRecord<GetMediaFilesArgs>(call.params));
  TRY(server.CheckToken(args.Token));
  // The list is written while the files are walked (the bytes of EncodeRecord of the same list).
  std::string out;
  out.reserve(last_media_files_bytes.load(std::memory_order_relaxed) + 256);
  out.append("{\"Files\":[");
  bool first = true;
  MediaKinds kinds;
  JsonPathWriter paths;
  Status walk = server.Host().IterateAllFileInfo([&](const foundation::FileInfo& f) -> Status {
    if (f.IsDirectory) return Ok();
    const std::string& kind = kinds.Of(f.Extension);
    if (kind.empty()) return Ok();
    // Seconds with the remainder dropped: 1999 ms is second 1.
    AppendMediaFile(out, first, f.Path, f.Name, f.Size, f.ModifiedTime / 1000, f.Extension, kind, &paths);
    first = false;
    return Ok();
  });
  if (!walk) {
    return Fail(foundation::WrapWithCode(Wrap(walk.error(), "iterate media files"), foundation::ErrParentRPCFail));
  }
  out.append("]}");
  last_media_files_bytes.store(out.size(), std::memory_order_relaxed);
  return out;
}

Result<std::string> GetLLMConfigs(ParentRPCServer& server, const Context&, const ParentRPCServer::Call& call) {
  auto args = TRY(DecodeRecord<GetLLMConfigsArgs>(call.params));
  const std::string plugin = TRY(BoundPlugin(server, args.Token));
  auto store = TRY(AppConfigOf(server.Host()));
  const bool keys = ReadsChatKeys(plugin);
  GetLLMConfigsReply reply;
  for (const auto& m : store->GetLLMConfigs()) {
    reply.Configs.push_back({m.ID, m.Name, m.Provider, keys ? m.APIKey : std::string(), m.BaseURL, m.Model});
  }
  reply.DefaultID = store->GetDefaultLLMID();
  return EncodeRecord(reply);
}

Result<std::string> GetLLMFailoverSettings(ParentRPCServer& server, const Context&, const ParentRPCServer::Call& call) {
  auto args = TRY(DecodeRecord<GetLLMFailoverSettingsArgs>(call.params));
  TRY(server.CheckToken(args.Token));
  auto store = TRY(AppConfigOf(server.Host()));
  return EncodeRecord(GetLLMFailoverSettingsReply{store->GetAutoFailoverLLM()});
}

Result<std::string> GetOCRModelSettings(ParentRPCServer& server, const Context&, const ParentRPCServer::Call& call) {
  auto args = TRY(DecodeRecord<GetOCRModelSettingsArgs>(call.params));
  const std::string plugin = TRY(BoundPlugin(server, args.Token));
  auto store = TRY(AppConfigOf(server.Host()));
  GetOCRModelSettingsReply reply;
  if (auto ocr = store->GetOCRModel()) {
    reply.OCR = OCRModelConfig{ocr->Provider, ReadsOCRKey(plugin) ? ocr->APIKey : std::string(), ocr->BaseURL,
                               ocr->Model};
  }
  if (auto r = store->GetRerankModel()) {
    reply.Rerank = RerankModelConfig{r->Enabled, r->Provider, ReadsRerankKey(plugin) ? r->APIKey : std::string(),
                                     r->BaseURL, r->Model, r->TopN};
  }
  return EncodeRecord(reply);
}

Result<std::string> TriggerHook(ParentRPCServer& server, const Context& ctx, const ParentRPCServer::Call& call) {
  auto args = TRY(DecodeRecord<TriggerHookArgs>(call.params));
  auto entry = TRY(server.CheckToken(args.Token));
  if (!RPCHookEventAllowed(args.Event, entry.plugin)) {
    return Fail(Coded(fmt::format("event not allowed: {}", args.Event), foundation::CodePermissionDenied));
  }
  TriggerHookReply reply;
  reply.Result = server.Host().TriggerHookContext(ctx, args.Event, args.Params);
  return EncodeRecord(reply);
}

Result<std::string> RequestMainUI(ParentRPCServer& server, const Context&, const ParentRPCServer::Call& call) {
  auto args = TRY(DecodeRecord<RequestMainUIArgs>(call.params));
  TRY(server.CheckToken(args.Token));
  std::optional<bool> handled = server.Host().RequestMainUI(args.Action, args.Params);
  if (!handled || !*handled) {
    return Fail(Coded(fmt::format("main UI action unavailable: {}", args.Action), foundation::ErrParentRPCFail));
  }
  return EncodeRecord(RequestMainUIReply{true});
}

}  // namespace

bool RPCHookEventAllowed(std::string_view event, std::string_view bound_plugin) {
  if (!plugin::IsAllowedHookEvent(event)) return false;
  if (!event.ends_with(kSetConfigSuffix)) return true;
  const std::string_view stem = event.substr(0, event.size() - kSetConfigSuffix.size());
  // Allowed through one of the prefixes as well? The stem with a dot ends in no allowed suffix, so the
  // whitelist can only pass it by its beginning, which it shares with the event.
  if (plugin::IsAllowedHookEvent(std::string(stem) + ".")) return true;
  return !bound_plugin.empty() && stem == bound_plugin;
}

void RegisterHostDataMethods(ParentRPCServer& server) {
  using Fn = Result<std::string> (*)(ParentRPCServer&, const Context&, const ParentRPCServer::Call&);
  using Cost = ParentRPCServer::Cost;
  // Hot files and model settings are answered from what the host keeps in memory, so they run where
  // they are read; the file walks, hooks and window actions may take long and run on the pool.
  const std::tuple<const char*, Fn, Cost> table[] = {
      {"ParentRPC.GetVectorData", GetVectorData, Cost::kMayBlock},
      {"ParentRPC.GetHotFiles", GetHotFiles, Cost::kQuick},
      {"ParentRPC.GetMediaFiles", GetMediaFiles, Cost::kMayBlock},
      {"ParentRPC.GetLLMConfigs", GetLLMConfigs, Cost::kQuick},
      {"ParentRPC.GetLLMFailoverSettings", GetLLMFailoverSettings, Cost::kQuick},
      {"ParentRPC.GetOCRModelSettings", GetOCRModelSettings, Cost::kQuick},
      {"ParentRPC.TriggerHook", TriggerHook, Cost::kMayBlock},
      {"ParentRPC.RequestMainUI", RequestMainUI, Cost::kMayBlock},
  };
  for (const auto& [name, fn, cost] : table) {
    server.RegisterMethod(
        name, [&server, fn](const Context& ctx, const ParentRPCServer::Call& call) { return fn(server, ctx, call); },
        cost);
  }
}

}  // namespace pelora::plugin_services
