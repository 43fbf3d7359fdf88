// What the user does with a result: open a file, its folder or a web address, activate a result
// item, copy a path or a name, and vote on a result.

#include "foundation/errors/codes.h"
#include "foundation/feedback/store.h"
#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/text.h"
#include "foundation/utils/drives.h"
#include "platform/opener.h"
#include "search/service/search_service.h"
#include "storage/repository/search_repo.h"

namespace pelora::search {

// Finds the volume serial the index holds for a path. The absolute form is tried first, then the
// caller's spelling if it differs; the first indexed entry with a serial wins. "" means not
// indexed or no serial known, and resolveOpenPath then cannot follow a moved volume.
std::string SearchService::lookupVolumeSerial(const std::string& path) {
  if (path.empty()) return "";
  std::vector<std::string> candidates{volumes_->Absolute(path)};
  if (candidates.front() != path) candidates.push_back(path);
  const auto live = repo_->GetMany(candidates);
  for (const auto& c : candidates) {
    auto it = live.find(c);
    if (it != live.end() && !it->second.VolumeSerial.empty()) return it->second.VolumeSerial;
  }
  return "";
}

Result<std::string> SearchService::resolveOpenPath(const std::string& path, const std::string& serial) {
  const std::string abs = volumes_->Absolute(path);
  // A path that exists as given is used without looking at the volume map. Both a missing and an
  // unreadable path go on to the search by serial.
  if (volumes_->Stat(abs).state == VolumeLayer::PathState::kExists) return abs;
  if (serial.empty()) return Failf("文件不存在: {}", abs);
  const auto volume_map = volumes_->VolumeToDriveMap();
  auto layer = volumes_;
  const std::string current =
      foundation::FindCurrentPath(abs, serial, &volume_map, layer->Style(), [layer](const std::string& p) {
        return layer->Stat(p).state == VolumeLayer::PathState::kExists;
      });
  // Getting the same path back means the file was not found under another drive, so this is an
  // error and not a result.
  if (current == abs) return Failf("文件不存在或所在磁盘未连接: {}", abs);
  return current;
}

// Opens the file where it is now but records the open under the path the caller gave, not the
// remapped target. Resolve errors reach the caller as they are; an opener error is logged and
// replaced by the general file access error. A failed open adds no heat.
Status SearchService::OpenFile(std::string_view path_in) {
  const std::string path(path_in);
  const std::string serial = lookupVolumeSerial(path);
  const std::string target = TRY(resolveOpenPath(path, serial));
  if (auto st = opener_->OpenPath(target); !st) {
    logger_->Warnf("[Search] Open file failed: {}", st.error());
    return Fail(foundation::NewFileAccessError());
  }
  if (auto heat = wiring().heat) heat->RecordOpen(path, serial);
  return Ok();
}

// Resolves the path as OpenFile does, but showing a folder records no heat.
Status SearchService::OpenFolder(std::string_view path_in) {
  const std::string path(path_in);
  const std::string serial = lookupVolumeSerial(path);
  const std::string target = TRY(resolveOpenPath(path, serial));
  if (auto st = opener_->ShowInFolder(target); !st) {
    logger_->Warnf("[Search] Open folder failed: {}", st.error());
    return Fail(foundation::NewFileAccessError());
  }
  return Ok();
}

Status SearchService::OpenURL(std::string_view url_in) {
  std::string url(text::TrimSpace(url_in));
  if (url.empty()) return Fail("网址为空");
  size_t sep = url.find("://");
  if (sep == std::string::npos) {
    url = "https://" + url;
    // find gave npos, so the separator position is set by hand: "https" has 5 characters, and
    // substr(0, 5) below yields that scheme.
    sep = std::string_view("https").size();
  }
  // Only web addresses leave the program: a result or a plugin item naming another scheme (file:,
  // a custom handler) could otherwise start a local program.
  const std::string scheme = text::ToLower(std::string_view(url).substr(0, sep));
  // The scheme was lower-cased first, so "HTTPS" passes too.
  if (scheme != "http" && scheme != "https") {
    logger_->Warnf("[Search] Refused to open an address with scheme {}", format::Quote(scheme));
    return Fail(foundation::NewFileAccessError());
  }
  if (auto st = opener_->OpenURL(url); !st) {
    logger_->Warnf("[Search] Open URL failed: {}", st.error());
    return Fail(foundation::NewFileAccessError());
  }
  return Ok();
}

// Routes by the item's action; the trimmed payload is the address, the file path or the note id.
// An empty payload is refused before the action is looked at, and an unknown action is an error.
Status SearchService::ActivateSearchItem(const foundation::SearchItem& item) {
  const std::string payload(text::TrimSpace(item.Payload));
  if (payload.empty()) return Fail("条目标识为空");
  if (item.Action == "open_url") return OpenURL(payload);
  if (item.Action == "open_file") return OpenFile(payload);
  if (item.Action == "open_note") {
    auto pw = plugins();
    if (!pw || !pw->manager) return Fail("插件管理器未就绪，无法打开笔记");
    std::string key(text::TrimSpace(item.Provider));
    // An item that names no provider goes to the plugin "notes".
    if (key.empty()) key = "notes";
    return pw->manager->ActivateAppItem(key, "note", payload);
  }
  return Failf("不支持的结果动作: {}", item.Action);
}

// Returns the text to the caller; no clipboard is touched here.
Result<std::string> SearchService::CopyPath(std::string_view path) { return std::string(path); }

Result<std::string> SearchService::CopyFileName(std::string_view path) { return paths::Base(path, volumes_->Style()); }

// Checks a vote and counts it under the kind of its query. The weight bias set in SetPluginManager
// classifies queries with the same function, so votes and bias meet under the same kind. Without a
// store the vote is accepted and dropped, even if malformed.
Status SearchService::RecordSearchFeedback(const foundation::SearchFeedbackRequest& request) {
  if (!feedback_) return Ok();
  std::string modality = text::ToLower(text::TrimSpace(request.Modality));
  // An absent modality counts as "keyword"; other unknown values are refused below.
  if (modality.empty()) modality = "keyword";
  if (modality != "keyword" && modality != "semantic" && modality != "hybrid" && modality != "media") {
    return Failf("无效的结果模态: {}", format::Quote(request.Modality));
  }
  const std::string action = text::ToLower(text::TrimSpace(request.Action));
  if (action != "click" && action != "like" && action != "dislike") {
    return Failf("无效的反馈动作: {}", format::Quote(request.Action));
  }
  feedback_->Record(search::ClassifyQueryKind(request.Query), modality, action);
  return Ok();
}

}  // namespace pelora::search
