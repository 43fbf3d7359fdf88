// The plugin side of the plugin RPC: one TCP connection to the host's loopback address, the plugin's
// session token, and one typed operation per server method, each waiting at most its own limit.
//
// A plugin process gets the address from "--parent-rpc=" and the token from the environment variable
// "KRV_PARENT_SESSION_TOKEN" and dials once. Calls share the connection and are matched to their
// replies by id, so any number may be outstanding. A call that runs out of time fails with code 40001
// "parent rpc <method> timeout" ("parent rpc GetVectorData timeout" for GetVectorData) and holds no
// thread afterwards: one reader thread per connection matches replies and drops those nobody waits
// for. Server failures come back as plain errors carrying the server's text (codes do not travel).
//
// The client never dials again: when the connection breaks, or after Close, every outstanding call
// fails with the connection's error and every later call fails at once.
//
// Safe for concurrent use. The reader thread is owned by the client and joined by Close/destruction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/model/chunk.h"
#include "runtime/clock.h"
#include "runtime/error.h"
#include "plugin_services/rpc/ai_records.h"
#include "plugin_services/rpc/channel_records.h"
#include "plugin_services/rpc/parent_rpc_records.h"

namespace pelora::plugin_services {

// The limits of the operations, and how the client waits. The defaults are the documented values.
struct ParentRPCClientOptions {
  Duration dial = seconds(5);
  Duration get_vector_data = seconds(30);
  Duration get_media_files = seconds(60);
  Duration get_hot_files = seconds(10);
  Duration get_llm_configs = seconds(10);
  Duration get_llm_failover_settings = seconds(10);
  Duration get_ocr_model_settings = seconds(10);
  Duration trigger_hook = seconds(120);
  Duration request_main_ui = seconds(10);
  Duration push_file_chunks = seconds(15);
  Duration push_index_progress = seconds(5);
  Duration export_index_snapshot = seconds(600);
  Duration push_nav_sites = seconds(30);
  Duration sync_plugin_search_items = seconds(10);
  Duration remove_plugin_search_items = seconds(5);
  Duration push_plugin_data = seconds(20);
  Duration pull_plugin_data = seconds(20);
  Duration ack_plugin_data = seconds(5);
  Duration ai_call = seconds(60);        // summary, tags, category, embeddings
  Duration ai_ocr_image = seconds(90);
  Duration ai_ocr_image_local = seconds(180);  // the host's local attempt and its online fallback
  size_t max_reply_bytes = 1u << 30;  // a longer reply fails its call and is skipped
  // Limits are measured on this clock; null means the real clock (then a wait needs no timer at all).
  Clock* clock = nullptr;
};

class ParentRPCClient {
 public:
  // Dials "host:port" within the dial limit; no request is sent (a wrong token shows at the first
  // call). Error (code 40005): "dial parent rpc: <cause>".
  static Result<std::shared_ptr<ParentRPCClient>> NewParentRPCClient(std::string_view address, std::string token,
                                                                    ParentRPCClientOptions options = {});
  ~ParentRPCClient();
  ParentRPCClient(const ParentRPCClient&) = delete;
  ParentRPCClient& operator=(const ParentRPCClient&) = delete;

  // Closes the connection: outstanding calls end with "parent rpc connection closed", later calls fail
  // at once with it. Idempotent.
  void Close();

  // True once the connection is gone (the host closed it, a read failed, or Close ran): every call
  // fails from then on, and a caller that wants the host again must dial a new client.
  bool Broken() const;

  // Sends `method` with `params_json` as its one parameter and answers the result's raw JSON bytes.
  // `timeout_name` names the call in the time-out text ("parent rpc <timeout_name> timeout").
  Result<std::string> Call(std::string_view method, std::string_view params_json, Duration limit,
                           std::string_view timeout_name);

  // ---- operations (each fills the token itself) ----
  Result<GetVectorDataReply> GetVectorData(const std::vector<std::string>& scope);
  Result<std::vector<MediaFileEntry>> GetMediaFiles();
  // The same two calls (same requests, limits, texts and errors) answering the lists as views of the
  // reply's bytes, valid as long as the answer: no copy of each path.
  Result<VectorDataView> GetVectorDataViews(const std::vector<std::string>& scope);
  Result<MediaFilesView> GetMediaFilesViews();
  Result<std::vector<HotFileItem>> GetHotFiles(int64_t limit, double quantile);
  Result<GetLLMConfigsReply> GetLLMConfigs();
  Result<bool> GetLLMFailoverSettings();
  Result<GetOCRModelSettingsReply> GetOCRModelSettings();
  // The hook's answer as bytes (the `Result` text).
  Result<std::string> TriggerHook(std::string_view event, std::string_view params);
  Result<std::string> TriggerHookWithTimeout(Duration limit, std::string_view event, std::string_view params);
  Result<bool> RequestMainUI(std::string_view action, std::string_view params);
  // Sends the chunks as the plugin "vector"; an empty list succeeds at once and sends nothing.
  Status PushFileChunks(std::string_view file_id, std::string_view path,
                        const std::vector<foundation::ChunkRecord>& chunks);
  // Sends the progress as the plugin "vector".
  Status PushIndexProgress(const foundation::IndexProgressEvent& event);
  // Has the host write a snapshot of its full-text index to `dest_path` (as the plugin "vector"). A
  // reply with OK false fails with "export index snapshot rejected: <message>".
  Result<ExportIndexSnapshotReply> ExportIndexSnapshot(std::string_view dest_path);
  // Replaces the host's navigation sites (as the plugin "nav"); answers the number it now holds.
  Result<int64_t> PushNavSites(std::string_view scope, int64_t category_id,
                               const std::vector<foundation::NavSiteGroup>& groups);
  Status SyncPluginSearchItems(std::string_view plugin, const std::vector<foundation::SearchItem>& items);
  Status RemovePluginSearchItems(std::string_view plugin);

  // The data channel: the plugin's own records of one entity.
  Result<PushPluginDataReply> PushPluginData(std::string_view plugin_id, std::string_view entity,
                                             std::string_view idempotency_key, const std::vector<Record>& records);
  Result<PullPluginDataReply> PullPluginData(std::string_view plugin_id, std::string_view entity,
                                             std::string_view cursor, int64_t limit);
  Result<PullPluginDataReply> PullPluginDataByIDs(std::string_view plugin_id, std::string_view entity,
                                                  const std::vector<std::string>& local_ids);
  // Answers how many receipts the host removed.
  Result<int64_t> AckPluginData(std::string_view plugin_id, std::string_view entity,
                                const std::vector<std::string>& idempotency_keys, std::string_view before);

  // The host's AI services ("ParentRPC.AI*"). Summary, tags and category answer whether the host cut
  // the text to its budget. AIOCRImageLocal asks for the local engine first ("prefer_local").
  Result<AISummarizeReply> AISummarize(std::string_view text, int64_t max_chars);
  Result<AIExtractTagsReply> AIExtractTags(std::string_view text, int64_t max_tags);
  Result<AIClassifyReply> AIClassify(std::string_view text, const std::vector<std::string>& candidates);
  Result<std::string> AIOCRImage(std::string_view image_path);
  Result<std::string> AIOCRImageLocal(std::string_view image_path);
  Result<AIEmbedReply> AIEmbed(const std::vector<std::string>& texts);

  // Requests written and not yet answered or given up (for tests).
  size_t Outstanding() const;

 private:
  struct Impl;
  explicit ParentRPCClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelora::plugin_services
