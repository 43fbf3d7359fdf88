/*
 * Answers the plugin calls that store data, feed the search and chunk indexes, report progress or
 * export an index snapshot. Each handler follows one path: decode the parameters, check the
 * session token against the plugin named, fetch a collaborator from the server's host, call it and
 * encode the reply. TRY leaves at the first failure, so a collaborator is reached only after the
 * caller check has passed. The two register functions at the end bind the handlers to their method
 * names. Snapshot destinations pass a check on the path text first and then one on the disk.
 */
#include "plugin_services/rpc/channel_methods.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "foundation/errors/codes.h"
#include "runtime/format.h"
#include "runtime/sqlite.h"
#include "runtime/text.h"
#include "foundation/utils/data_dirs.h"
#include "plugin/manager.h"
#include "plugin/plugin_config.h"
#include "plugin_services/data/service.h"
#include "plugin_services/rpc/channel_records.h"
#include "plugin_services/rpc/parent_rpc_records.h"
#include "plugin_services/rpc/parent_rpc_server.h"
#include "search/navsite/nav_site_sink.h"
#include "storage/fts/plugin_ports.h"

namespace pelora::plugin_services {

namespace {

namespace fs = std::filesystem;

// Both batch limits are inclusive: 200 chunks pass and 201 fail, 1048576 bytes pass and 1048577
// fail. The byte limit counts chunk text only, not paths or ids.
constexpr size_t kMaxChunks = 200;
constexpr size_t kMaxChunkBytes = 1048576;
constexpr std::string_view kOK = "ok";

// Ties an error text to a numeric code. The overload below does the same for an existing error,
// putting `context` on it first so that the cause stays in the message.
Error Coded(std::string text, int64_t code) { return foundation::WrapWithCode(Error::New(std::move(text)), code); }
Error Coded(const Error& cause, std::string_view context, int64_t code) {
  return foundation::WrapWithCode(Wrap(cause, context), code);
}

// ---- data channel ----

// The caller check: the bound identity, never the text sent.
Result<std::string> CallerIdentity(const ParentRPCServer& server, std::string_view token, std::string_view plugin_id) {
  auto entry = TRY(server.CheckToken(token));
  // A valid token may be bound to no plugin. Testing that before the comparison gives it its own
  // message instead of a mismatch against an empty name.
  if (entry.plugin.empty()) {
    return Fail(Coded("session token 未绑定插件身份，禁止访问数据面", foundation::ErrDataSourceMismatch));
  }
  const std::string_view sent = text::TrimSpace(plugin_id);
  if (sent.empty()) return Fail(Coded("缺少 plugin_id", foundation::ErrDataSourceMismatch));
  if (sent != entry.plugin) {
    return Fail(Coded(fmt::format("plugin_id {} 与 token 绑定的 {} 不一致", format::Quote(sent), format::Quote(entry.plugin)),
                      foundation::ErrDataSourceMismatch));
  }
  return std::move(entry.plugin);
}

// The declared data scopes of the caller's loaded plugin.json.
Result<std::vector<std::string>> DeclaredScopes(ParentRPCHost& host, const std::string& identity) {
  // An empty scope list is refused like an unloaded configuration and is not read as "everything
  // allowed". Only a missing configuration manager gets the maintenance code, since then nothing
  // can be said about the plugin itself.
  auto view = host.PluginConfig();
  if (!view || !view->plugins) return Fail(Coded("插件配置管理器未初始化", foundation::ErrDataMaintenance));
  auto cfg = view->plugins->GetConfigByInternalID(identity);
  if (!cfg) {
    return Fail(Coded(fmt::format("插件 {} 配置未加载，无法校验 data_scopes", identity), foundation::ErrDataSchemaInvalid));
  }
  if (cfg->DataScopes.empty()) {
    return Fail(Coded(fmt::format("插件 {} 未在 plugin.json 声明 data_scopes", identity), foundation::ErrDataSchemaInvalid));
  }
  return std::move(cfg->DataScopes);
}

Result<std::shared_ptr<PluginDataService>> DataService(ParentRPCHost& host) {
  auto svc = host.PluginData();
  if (!svc) return Fail(Coded("主程序插件数据存储不可用", foundation::ErrParentRPCFail));
  return svc;
}

// Identity comes first because the scopes are looked up by it. The request carries `identity`, the
// plugin bound to the token, while the other members are moved out of `args`, which must not be
// read afterwards.
Result<std::string> DataPush(ParentRPCServer& server, const ParentRPCServer::Call& call) {
  auto args = TRY(DecodePushPluginDataArgs(call.params));
  auto identity = TRY(CallerIdentity(server, args.Token, args.PluginID));
  auto scopes = TRY(DeclaredScopes(server.Host(), identity));
  auto svc = TRY(DataService(server.Host()));
  auto res = TRY(svc->Push(PushRequest{identity, std::move(args.Entity), std::move(args.IdempotencyKey),
                                       std::move(args.Records)},
                           scopes));
  PushPluginDataReply reply{res.Applied, res.Skipped, res.Conflicts, std::move(res.ServerRev),
                            std::move(res.ConflictDetails), std::string(kOK)};
  return EncodeDataRecord(reply);
}

Result<std::string> DataPull(ParentRPCServer& server, const ParentRPCServer::Call& call) {
  auto args = TRY(DecodePullPluginDataArgs(call.params));
  auto identity = TRY(CallerIdentity(server, args.Token, args.PluginID));
  auto scopes = TRY(DeclaredScopes(server.Host(), identity));
  auto svc = TRY(DataService(server.Host()));
  auto res = TRY(svc->Pull(PullRequest{identity, std::move(args.Entity), std::move(args.Cursor), args.Limit,
                                       std::move(args.LocalIDs)},
                           scopes));
  // The result goes to its encoder whole instead of through a reply record, because the encoder
  // takes the record list over from the store's own bytes.
  return EncodePullReply(res, kOK);
}

// Unlike Push and Pull, this handler does not look up the declared scopes, so it also works for a
// plugin whose configuration is not loaded.
Result<std::string> DataAck(ParentRPCServer& server, const ParentRPCServer::Call& call) {
  auto args = TRY(DecodeAckPluginDataArgs(call.params));
  auto identity = TRY(CallerIdentity(server, args.Token, args.PluginID));
  auto svc = TRY(DataService(server.Host()));
  auto res = TRY(svc->Ack(AckRequest{identity, std::move(args.Entity), std::move(args.IdempotencyKeys),
                                     std::move(args.Before)}));
  return EncodeDataRecord(AckPluginDataReply{res.Removed, std::string(kOK)});
}

// ---- nav and vector ----

// The caller check of a reserved method: the trimmed `plugin` is `want` and the token is bound to it.
Result<std::string> CheckReserved(const ParentRPCServer& server, std::string_view token, std::string_view plugin,
                                  std::string_view want, std::string_view what) {
  auto entry = TRY(server.CheckToken(token));
  const std::string_view sent = text::TrimSpace(plugin);
  // Both halves are needed: the name sent must be the reserved one, and the token must belong to
  // it. The message quotes only the name sent, so " nav " with a token bound to "vector" reads:
  // plugin "nav" is not allowed to push nav sites.
  if (sent != want || entry.plugin != want) {
    return Fail(Coded(fmt::format("forbidden: plugin {} is not allowed to {}", format::Quote(sent), what),
                      foundation::CodePermissionDenied));
  }
  return std::string(sent);
}

Result<std::string> PushNavSites(ParentRPCServer& server, const ParentRPCServer::Call& call) {
  auto args = TRY(DecodePushNavSitesArgs(call.params));
  TRY(CheckReserved(server, args.Token, args.Plugin, "nav", "push nav sites"));
  auto sink = server.Host().NavSites();
  if (!sink) return Fail(Coded("主程序站点索引不可用", foundation::ErrParentRPCFail));
  int64_t total = 0;
  // A group may come without a site list, which counts as 0: groups of 3 sites, none and 2 give a
  // total of 5. The accepted count is the sink's own answer, so the two numbers in the reply may
  // differ.
  for (const auto& g : args.Groups) total += g.Sites ? static_cast<int64_t>(g.Sites->size()) : 0;
  const int64_t accepted = TRY(sink->ReplaceNavSites(args.Scope, args.CategoryID, args.Groups));
  return EncodeChannelRecord(PushNavSitesReply{accepted, total, std::string(kOK)});
}

Result<std::string> SyncPluginSearchItems(ParentRPCServer& server, const ParentRPCServer::Call& call) {
  auto args = TRY(DecodeSyncPluginSearchItemsArgs(call.params));
  auto plugin = TRY(CheckReserved(server, args.Token, args.Plugin, "nav", "sync search items"));
  auto data = server.Host().PluginData();
  auto sink = server.Host().SearchSink();
  // One of the two collaborators is enough; the call fails only when both are missing. When both
  // exist the data service goes first, and its failure returns before the sink is touched.
  if (!data && !sink) return Fail(Coded("主程序搜索索引不可用", foundation::ErrParentRPCFail));
  if (data) TRY(data->SyncPluginSearchItems(plugin, args.Items));
  if (sink) TRY(sink->SyncPluginItems(plugin, args.Items));
  return EncodeChannelRecord(SyncPluginSearchItemsReply{static_cast<int64_t>(args.Items.size()), std::string(kOK)});
}

Result<std::string> RemovePluginSearchItems(ParentRPCServer& server, const ParentRPCServer::Call& call) {
  auto args = TRY(DecodeRemovePluginSearchItemsArgs(call.params));
  auto plugin = TRY(CheckReserved(server, args.Token, args.Plugin, "nav", "remove search items"));
  auto data = server.Host().PluginData();
  auto sink = server.Host().SearchSink();
  if (!data && !sink) return Fail(Coded("主程序搜索索引不可用", foundation::ErrParentRPCFail));
  // Same order as in the sync above: data service, then sink. The plugin id handed on is the
  // trimmed one that CheckReserved returned.
  if (data) TRY(data->ClearPluginSearchItems(plugin));
  if (sink) TRY(sink->ClearPluginItems(plugin));
  return EncodeChannelRecord(MessageReply{std::string(kOK)});
}

Result<std::string> PushFileChunks(ParentRPCServer& server, const ParentRPCServer::Call& call) {
  auto args = TRY(DecodeRecord<PushFileChunksArgs>(call.params));
  TRY(CheckReserved(server, args.Token, args.Plugin, "vector", "push file chunks"));
  const std::string file_id(text::TrimSpace(args.FileID));
  if (file_id.empty()) return Fail(Coded("invalid args: empty file id", foundation::ErrBizParamInvalid));
  // An empty batch is a success with count 0 and the message "empty". It is answered before the
  // sink is looked up, so it succeeds even when the host has no chunk sink.
  if (args.Chunks.empty()) return EncodeRecord(PushFileChunksReply{0, "empty"});
  if (args.Chunks.size() > kMaxChunks) {
    return Fail(Coded(fmt::format("invalid args: {} chunks exceeds batch limit {}", args.Chunks.size(), kMaxChunks),
                      foundation::ErrBizParamInvalid));
  }
  size_t bytes = 0;
  for (auto& c : args.Chunks) {
    if (c.ChunkIndex < 0) return Fail(Coded("invalid args: negative chunk index", foundation::ErrBizParamInvalid));
    // The trimmed file id of the request overwrites whatever id a chunk carried, so a batch cannot
    // mix files.
    c.FileID = file_id;
    bytes += c.Text.size();
  }
  if (bytes > kMaxChunkBytes) {
    return Fail(Coded(fmt::format("invalid args: {} bytes exceeds batch limit {}", bytes, kMaxChunkBytes),
                      foundation::ErrBizParamInvalid));
  }
  auto sink = server.Host().ChunkSink();
  if (!sink) return Fail(Coded("主程序切片索引不可用", foundation::ErrParentRPCFail));
  // Counted before the publish call, whose argument moves the chunks out of `args`.
  const auto count = static_cast<int64_t>(args.Chunks.size());
  if (auto st = sink->PublishFileChunks(foundation::VectorChunksEvent{file_id, std::move(args.Path), std::move(args.Chunks)});
      !st) {
    return Fail(Coded(st.error(), "publish file chunks", foundation::ErrParentRPCFail));
  }
  return EncodeRecord(PushFileChunksReply{count, std::string(kOK)});
}

Result<std::string> PushIndexProgress(ParentRPCServer& server, const ParentRPCServer::Call& call) {
  auto args = TRY(DecodePushIndexProgressArgs(call.params));
  TRY(CheckReserved(server, args.Token, args.Plugin, "vector", "push index progress"));
  foundation::IndexProgressEvent ev = std::move(args.Event);
  ev.FileID = std::string(text::TrimSpace(ev.FileID));
  if (ev.FileID.empty()) return Fail(Coded("invalid args: empty file id", foundation::ErrBizParamInvalid));
  // Out-of-range progress is adjusted, not refused: 130 becomes 100 and -5 becomes 0. A time of 0
  // or less is replaced by the server clock's current milliseconds.
  ev.Percent = std::clamp<int64_t>(ev.Percent, 0, 100);
  if (ev.At <= 0) ev.At = server.ServerClock().NowUnixMillis();
  auto sink = server.Host().ProgressSink();
  if (!sink) return Fail(Coded("主程序索引进度通道不可用", foundation::ErrParentRPCFail));
  if (auto st = sink->PublishIndexProgress(ev); !st) {
    return Fail(Coded(st.error(), "publish index progress", foundation::ErrParentRPCFail));
  }
  return EncodeChannelRecord(MessageReply{std::string(kOK)});
}

Result<std::string> ExportIndexSnapshot(ParentRPCServer& server, const ParentRPCServer::Call& call) {
  auto args = TRY(DecodeExportIndexSnapshotArgs(call.params));
  TRY(CheckReserved(server, args.Token, args.Plugin, "vector", "export index snapshot"));
  const std::string dest(text::TrimSpace(args.DestPath));
  const std::string root = server.Options().data_root.empty() ? foundation::GetAppDataRoot() : server.Options().data_root;
  // The destination is checked before the snapshotter is even looked up, and the same trimmed
  // `dest` is then exported to, so the path checked is the path written.
  TRY(CheckSnapshotDest(dest, root, server.Host().LiveIndexPath()));
  auto snap = server.Host().Snapshotter();
  if (!snap) return Fail(Coded("主程序索引快照导出端不可用", foundation::ErrParentRPCFail));
  auto res = snap->ExportIndexSnapshot(dest);
  if (!res) return Fail(Coded(res.error(), "export index snapshot", foundation::ErrParentRPCFail));
  return EncodeChannelRecord(ExportIndexSnapshotReply{true, std::string(kOK), res->FTSRows, res->ChunkRows,
                                                      res->HostVersion});
}

Error Forbidden(std::string text) { return Coded(std::move(text), foundation::CodePermissionDenied); }

// True when `path` is below (or at) `root`, both already resolved.
bool Below(const fs::path& path, const fs::path& root) {
  // The character after the prefix must be a separator. With root "/data/app" the path
  // "/data/application" shares the first 9 characters, but the next one is "l", so it is not
  // below. Normalizing can keep a trailing slash, which is stripped from the root for this test;
  // "/" alone stays as it is.
  const std::string p = path.lexically_normal().string();
  std::string r = root.lexically_normal().string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && (r == "/" || p[r.size()] == '/'));
}

// Whether the SQLite file at `path` holds both index tables.
bool HoldsIndexTables(const std::string& path) {
  // Opened read-only and without creating, so the check cannot alter or produce a file. A file
  // that cannot be opened or queried counts as no snapshot.
  sqlite::OpenOptions opts;
  opts.read_only = true;
  opts.create = false;
  auto conn = sqlite::Connection::Open(path, opts);
  if (!conn) return false;
  auto n = (*conn)->QueryInt64(
      "SELECT COUNT(*) FROM sqlite_master WHERE type IN ('table','view') AND name IN ('files_fts','file_chunks')");
  // Tables and views share one namespace in SQLite, so each name is found at most once and a count
  // of 2 means both exist.
  return n && n->value_or(0) == 2;
}

}  // namespace

Status CheckSnapshotDestLexically(std::string_view dest, std::string_view root, paths::PathStyle style) {
  dest = text::TrimSpace(dest);
  if (dest.empty() || !paths::IsAbs(dest, style)) {
    return Fail(Coded("invalid args: dest path must be absolute", foundation::ErrBizParamInvalid));
  }
  // Cleaning comes before the comparison so that ".." cannot hide behind a matching prefix: with
  // root "/data/app", "/data/app/../x" becomes "/data/x" and is refused. A destination equal to
  // the root passes here.
  const std::string d = paths::Clean(dest, style);
  std::string r = paths::Clean(root, style);
  if (d == r) return Ok();
  const char sep = paths::Separator(style);
  // A root that is a volume root already ends in its separator.
  if (!r.empty() && r.back() != sep) r.push_back(sep);
  if (d.size() > r.size() && d.compare(0, r.size(), r) == 0) return Ok();
  return Fail(Forbidden("forbidden: dest path outside app data root"));
}

Status CheckSnapshotDest(const std::string& dest, const std::string& root, const std::string& live_index) {
  TRY(CheckSnapshotDestLexically(dest, root, paths::NativeStyle()));
  const std::string trimmed(text::TrimSpace(dest));
  std::error_code ec;
  // The root is resolved too, since a root reached through a symbolic link would otherwise never
  // match the resolved folder. The weak form accepts parts that do not exist yet, so a new
  // subfolder is allowed.
  const fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return Fail(Forbidden("forbidden: dest path outside app data root"));
  const fs::path target(trimmed);
  const fs::path real_dir = fs::weakly_canonical(target.parent_path(), ec);
  if (ec || !Below(real_dir, real_root)) return Fail(Forbidden("forbidden: dest path outside app data root"));
  struct stat st {};
  // lstat does not follow a link in the last path part, which the folder check above leaves out. A
  // symbolic link there is therefore seen as a link, not a regular file, and refused.
  if (::lstat(trimmed.c_str(), &st) != 0) return Ok();  // nothing there yet
  const auto not_snapshot = [] { return Fail(Forbidden("forbidden: dest path is not a snapshot file")); };
  if (!S_ISREG(st.st_mode)) return not_snapshot();
  // Compared by file identity, not by name, so a hard link or another spelling of the live index
  // is caught as well.
  if (!live_index.empty() && fs::equivalent(target, fs::path(live_index), ec) && !ec) return not_snapshot();
  if (!HoldsIndexTables(trimmed)) return not_snapshot();
  return Ok();
}

void RegisterDataChannel(ParentRPCServer& server) {
  using Fn = Result<std::string> (*)(ParentRPCServer&, const ParentRPCServer::Call&);
  const std::pair<const char*, Fn> table[] = {
      {"data.Push", DataPush},
      {"data.Pull", DataPull},
      {"data.Ack", DataAck},
  };
  for (const auto& [name, fn] : table) {
    // `fn` is captured by value because `table` ends with this function, while the handlers are
    // kept by the server. `server` is captured by reference and must outlive them.
    server.RegisterMethod(name, [&server, fn](const Context&, const ParentRPCServer::Call& call) { return fn(server, call); });
  }
}

void RegisterPluginPushMethods(ParentRPCServer& server) {
  using Fn = Result<std::string> (*)(ParentRPCServer&, const ParentRPCServer::Call&);
  const std::pair<const char*, Fn> table[] = {
      {"ParentRPC.PushNavSites", PushNavSites},
      {"ParentRPC.SyncPluginSearchItems", SyncPluginSearchItems},
      {"ParentRPC.RemovePluginSearchItems", RemovePluginSearchItems},
      {"ParentRPC.PushFileChunks", PushFileChunks},
      {"ParentRPC.PushIndexProgress", PushIndexProgress},
      {"ParentRPC.ExportIndexSnapshot", ExportIndexSnapshot},
  };
  // Same binding as for the data channel; a new handler needs only a row in the table and the
  // common signature.
  for (const auto& [name, fn] : table) {
    server.RegisterMethod(name, [&server, fn](const Context&, const ParentRPCServer::Call& call) { return fn(server, call); });
  }
}

}  // namespace pelora::plugin_services
