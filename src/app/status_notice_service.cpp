/*
 * Gathers notices about plugins, the semantic index, resources, model downloads and vector store
 * size into one list ordered by priority. Each collector reads the callbacks in
 * StatusNoticeSources and appends to a shared vector, adding nothing when a callback it needs is
 * unset or gives no usable answer. The service runs the collectors in a fixed order, sorts and
 * stamps the result, and reuses a non-empty list for a short while under its mutex.
 * PluginPortSources and NewStatusNoticeService bind the callbacks to the plugin port, the index
 * service and the resource monitor.
 */
#include "app/status_notice_service.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/index_service.h"
#include "runtime/json.h"
#include "indexing/index_service/index_service.h"
#include "kernel/kernel.h"
#include "plugin/manager_port.h"

namespace pelora::app {

namespace {

constexpr Duration kReuse = std::chrono::seconds(3);
// The limits below are compared with a strict greater-than, so a value exactly at its limit, such
// as 500000 vectors, raises no notice.
constexpr int64_t kLiveTasksLimit = 10000;
constexpr double kMemoryLimitMB = 2048;
constexpr double kPauseLimitMs = 50;
constexpr int64_t kVectorScaleLimit = 500000;

// All arguments but the priority are strings, so a swapped pair still compiles; keep to the order
// of the assignments. UpdatedAt is left for collect to stamp.
StatusNotice Notice(std::string id, int64_t priority, std::string title, std::string message, std::string impact,
                    std::string action, std::string label, std::string plugin_id, std::string source) {
  StatusNotice n;
  n.ID = std::move(id);
  n.Priority = priority;
  n.Title = std::move(title);
  n.Message = std::move(message);
  n.Impact = std::move(impact);
  n.Action = std::move(action);
  n.ActionLabel = std::move(label);
  n.PluginID = std::move(plugin_id);
  n.Source = std::move(source);
  return n;
}

// The answer as a JSON object; null when it is empty or not an object.
nlohmann::json AnswerObject(const std::string& answer) {
  if (answer.empty()) return nullptr;
  auto parsed = json::Parse(answer);
  // Text that does not parse gives null as well, so callers need only one is_object() test.
  if (!parsed || !parsed->is_object()) return nullptr;
  return std::move(*parsed);
}

struct DownloadState {
  bool running = false;
  double percent = 0;
  bool image_running = false;
  double image_percent = 0;
};

// The download keys of "vector.get_status"; nullopt when a key has another type.
std::optional<DownloadState> ReadDownloads(const nlohmann::json& a) {
  // The defaults stand in for absent keys: a missing or null flag reads as no download, a missing
  // percentage as 0.
  DownloadState d;
  const auto flag = [&](const char* key, bool* out) {
    auto it = a.find(key);
    if (it == a.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    *out = it->get<bool>();
    return true;
  };
  const auto number = [&](const char* key, double* out) {
    auto it = a.find(key);
    if (it == a.end() || it->is_null()) return true;
    if (!it->is_number()) return false;
    *out = it->get<double>();
    return true;
  };
  // One key of the wrong type discards all four, so a malformed image percentage also hides a
  // running text model download.
  if (!flag("dl_running", &d.running) || !number("dl_percent", &d.percent) ||
      !flag("image_dl_running", &d.image_running) || !number("image_dl_percent", &d.image_percent)) {
    return std::nullopt;
  }
  return d;
}

// Plugins that failed, or whose process is up but whose service is not ready.
void PluginNotices(const StatusNoticeSources& sources, std::vector<StatusNotice>& out) {
  if (!sources.list_plugins) return;
  for (const auto& p : sources.list_plugins()) {
    // A disabled plugin is passed over even in the error state. The ID must not be empty because
    // it becomes part of the notice's ID.
    if (!p.Info || p.Info->ID.empty() || !p.Info->Enabled) continue;
    const std::string& id = p.Info->ID;
    if (p.State == search::PluginState::kError) {
      // The appended plugin ID keeps notices apart when several plugins fail, as in
      // "plugin-error:vector".
      out.push_back(Notice("plugin-error:" + id, 1, fmt::format("「{}」插件运行异常", p.Info->Name),
                           "插件进程出现异常，其提供的服务已停止响应。", "依赖该插件的功能（如语义搜索、AI 助手）暂不可用。",
                           "plugin", "去插件页处理", id, "plugin"));
    } else if (p.State == search::PluginState::kLoaded) {
      out.push_back(Notice("plugin-not-ready:" + id, 2, fmt::format("「{}」插件已加载但尚未就绪", p.Info->Name),
                           "插件进程已启动，但服务端口尚未就绪，仍在等待初始化完成。",
                           "该插件的功能暂不可用，可在插件页手动启动，或等待其自动就绪。", "plugin", "去插件页查看", id,
                           "plugin"));
    }
  }
}

// A semantic index whose last build failed.
void SemanticIndexNotices(const StatusNoticeSources& sources, std::vector<StatusNotice>& out) {
  if (!sources.index_status) return;
  // A status call that itself fails adds nothing; only the exact text "failed" raises the notice.
  if (auto st = sources.index_status(); st && st->VectorStatus == "failed") {
    out.push_back(Notice("vector-index-failed", 2, "语义索引构建失败", fmt::format("失败原因：{}", st->VectorStatusError),
                         "语义搜索不可用，混合搜索将退化为关键词搜索，可在索引页尝试重建。", "index", "去索引页处理", "",
                         "index"));
  }
}

// Resources past their safe limits in the last sample, as one notice.
void ResourceNotices(const StatusNoticeSources& sources, std::vector<StatusNotice>& out) {
  if (!sources.resources) return;
  auto snap = sources.resources();
  if (!snap) return;
  std::vector<std::string> findings;
  // Each limit is tested on its own: 12000 tasks, 3000 MB and a 10 ms pause give two findings,
  // joined below into one message.
  if (snap->LiveTasks > kLiveTasksLimit) findings.push_back(fmt::format("协程数 {} 超过安全阈值", snap->LiveTasks));
  if (snap->SysMB > kMemoryLimitMB) findings.push_back(fmt::format("内存占用 {:.0f}MB 超过安全阈值", snap->SysMB));
  if (snap->GCPauseMs > kPauseLimitMs) findings.push_back(fmt::format("GC 停顿 {:.0f}ms 偏高", snap->GCPauseMs));
  if (findings.empty()) return;
  std::string message;
  for (size_t i = 0; i < findings.size(); ++i) message += (i ? "；" : "") + findings[i];
  // This notice carries no action, label or plugin ID, so whoever shows it must cope with empty
  // ones.
  out.push_back(Notice("resource-stress", 2, "系统资源紧张", std::move(message),
                       "搜索、索引等业务可能变慢或响应延迟升高，可关闭部分占用资源的程序后再试。", "", "", "", "resource"));
}

// Whether the semantic plugin is running; its hooks are asked only then.
bool VectorRunning(const StatusNoticeSources& sources) {
  if (!sources.get_plugin) return false;
  auto row = sources.get_plugin("vector");
  // Only kRunning counts; a plugin that is loaded but not ready, or not found, answers false.
  return row && row->State == search::PluginState::kRunning;
}

// Model downloads of the running semantic plugin.
void ModelDownloadNotices(const StatusNoticeSources& sources, std::vector<StatusNotice>& out) {
  if (!sources.trigger_hook || !VectorRunning(sources)) return;
  const nlohmann::json answer = AnswerObject(sources.trigger_hook("vector.get_status", "{}"));
  if (!answer.is_object()) return;
  auto d = ReadDownloads(answer);
  if (!d) return;
  // The two downloads are tested independently, so both notices can appear in one list.
  // Percentages are rounded to whole numbers: 42.4 shows as 42%.
  if (d->running) {
    out.push_back(Notice("vector-download", 3, "正在下载语义模型", fmt::format("文本模型下载中：{:.0f}%", d->percent),
                         "下载完成后语义搜索自动启用，期间可正常使用关键词搜索。", "plugin", "查看下载详情", "vector",
                         "vector"));
  }
  if (d->image_running) {
    out.push_back(Notice("vector-image-download", 3, "正在下载图片模型",
                         fmt::format("图片模型下载中：{:.0f}%", d->image_percent),
                         "下载完成后以图搜图自动启用，期间不影响其他功能。", "plugin", "查看下载详情", "vector",
                         "vector"));
  }
}

// A vector store grown past the built-in store's comfortable size, while no other store is set up.
void VectorScaleNotices(const StatusNoticeSources& sources, std::vector<StatusNotice>& out) {
  if (!sources.index_status || !sources.trigger_hook) return;
  auto st = sources.index_status();
  // The count is tested before the plugin, so at 500000 vectors or fewer neither the plugin's
  // state nor its configuration is asked for.
  if (!st || st->VectorCount <= kVectorScaleLimit || !VectorRunning(sources)) return;
  const nlohmann::json config = AnswerObject(sources.trigger_hook("vector.get_config", "{}"));
  // Without a readable configuration it is unknown which store is set up, so nothing is suggested.
  if (!config.is_object() || config.empty()) return;
  auto store = config.find("vector_store");
  // The type test must come before get, which throws on a value that is not a string. A missing or
  // non-string key counts as not being "qdrant", so the notice can still appear.
  const bool qdrant = store != config.end() && store->is_string() && store->get<std::string>() == "qdrant";
  // The engine plugin's presence is enough to suppress the notice, whatever its state.
  const bool engine = sources.get_plugin && sources.get_plugin("qdrant_engine").has_value();
  if (qdrant || engine) return;
  out.push_back(Notice(
      "vector-store-scale", 3, "向量数据超过 50 万条，建议评估 Qdrant 向量存储",
      fmt::format("当前向量库已存储 {} 条向量（文本 {} 条、图片 {} 条、音视频切片 {} 条；主索引文件共 {} 个）。内置 "
                  "LanceDB 单节点舒适区为百万级向量，接近上沿后写入与索引构建开销将逐渐增大，可评估切换 Qdrant 向量数据库。",
                  st->VectorCount, st->VectorTextCount, st->VectorImageCount, st->VectorMediaCount, st->TotalFiles),
      "切换/配置 Qdrant 向量数据库可支撑更大向量规模，保持毫秒级语义检索。", "plugin", "查看向量索引", "vector",
      "vector"));
}

// Each collector adds the notices of one source, in this order; a source it cannot use adds none.
using NoticeCollector = void (*)(const StatusNoticeSources&, std::vector<StatusNotice>&);
// A collector listed here is run by collect; its position decides where its notices stand among
// others of equal priority.
constexpr NoticeCollector kCollectors[] = {PluginNotices, SemanticIndexNotices, ResourceNotices, ModelDownloadNotices,
                                           VectorScaleNotices};

}  // namespace

nlohmann::ordered_json ToJson(const StatusNotice& n) {
  nlohmann::ordered_json j;
  j["id"] = n.ID;
  j["priority"] = n.Priority;
  j["title"] = n.Title;
  j["message"] = n.Message;
  j["impact"] = n.Impact;
  j["action"] = n.Action;
  j["actionLabel"] = n.ActionLabel;
  j["pluginId"] = n.PluginID;
  j["source"] = n.Source;
  j["updatedAt"] = n.UpdatedAt;
  return j;
}

StatusNoticeSources PluginPortSources(std::shared_ptr<plugin::PluginManagerPort> port,
                                      std::function<Result<foundation::IndexStatus>()> index_status,
                                      std::function<std::optional<foundation::ResourceSnapshot>()> resources) {
  StatusNoticeSources s;
  // Without a port the three plugin callbacks stay unset, which the collectors take as a missing
  // source. Each lambda holds its own shared pointer, so the port lives as long as the callbacks
  // do.
  if (port) {
    s.list_plugins = [port] { return port->ListPlugins(); };
    s.get_plugin = [port](std::string_view id) { return port->GetPlugin(id); };
    s.trigger_hook = [port](std::string_view event, std::string_view body) { return port->TriggerHook(event, body); };
  }
  s.index_status = std::move(index_status);
  s.resources = std::move(resources);
  return s;
}

StatusNoticeService::StatusNoticeService(StatusNoticeSources sources, Clock& clock)
    : sources_(std::move(sources)), clock_(clock) {}

std::vector<StatusNotice> StatusNoticeService::GetSystemStatusNotices() {
  // Held throughout the collection, so concurrent callers wait rather than query the sources side
  // by side.
  MutexLock lk(mu_);
  const MonoTime now = clock_.Monotonic();
  // An empty list is not reused, so a first problem shows on the next call. A non-empty one is
  // returned at 2.9 seconds and collected anew at 3.0, so a solved problem can linger briefly.
  // Monotonic time keeps wall-clock changes out of this.
  if (!last_.empty() && now - last_at_ < kReuse) return last_;
  last_ = collect();
  // This is the time from before the collection, so a slow collection uses up part of the three
  // seconds.
  last_at_ = now;
  return last_;
}

std::vector<StatusNotice> StatusNoticeService::collect() {
  // Wall-clock milliseconds, read once before the collectors run, so all notices of one list carry
  // the same time.
  const int64_t stamp =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
  std::vector<StatusNotice> out;
  for (const NoticeCollector collector : kCollectors) collector(sources_, out);
  // The sort is stable: a failed index and strained resources, both priority 2, keep the
  // collectors' order, while a plugin error of priority 1 moves ahead of them.
  std::stable_sort(out.begin(), out.end(), [](const StatusNotice& a, const StatusNotice& b) { return a.Priority < b.Priority; });
  for (auto& n : out) n.UpdatedAt = stamp;
  return out;
}

std::shared_ptr<StatusNoticeService> NewStatusNoticeService(const std::shared_ptr<kernel::Kernel>& k,
                                                            std::shared_ptr<plugin::PluginManagerPort> port,
                                                            std::shared_ptr<IndexService> index) {
  std::function<Result<foundation::IndexStatus>()> status;
  // Without an index service the function stays unset, and both the semantic index and vector
  // scale collectors then add nothing.
  if (index) status = [index] { return index->GetIndexStatus(); };
  std::function<std::optional<foundation::ResourceSnapshot>()> resources;
  // The core index service is looked up once, here; if the kernel has none yet, resource notices
  // stay off for this service's lifetime.
  if (auto core = k ? k->GetCoreIndexService() : nullptr) {
    // Held weakly so that the notices do not keep the core index service alive; once it is gone,
    // the callback reports no sample.
    std::weak_ptr<indexing::IndexService> weak = core;
    resources = [weak]() -> std::optional<foundation::ResourceSnapshot> {
      auto s = weak.lock();
      auto monitor = s ? s->GetResourceMonitor() : nullptr;
      if (!monitor) return std::nullopt;
      return monitor->GetLastSnapshot();
    };
  }
  return std::make_shared<StatusNoticeService>(PluginPortSources(std::move(port), std::move(status), std::move(resources)));
}

}  // namespace pelora::app
