// The assistant's access to the skills plugin: the enabled skills ("skills.skill_list", kept for 30 s)
// and the full instructions of one skill ("skills.skill_content"), through the plugin manager as its
// hook gateway (the gated call brings its own time limit).
//
// Thread use: List serialises its callers on one lock held across the hook call, so at most one list
// request reaches the plugin at a time and callers that waited find the fresh list; callers get
// copies. Load takes no lock. The host must outlive the provider.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/skills/skill.h"
#include "runtime/clock.h"
#include "runtime/mutex.h"
#include "plugin/ports/hook_gateway.h"

namespace pelora::assistant {

// The common check of a hook reply: blank → "插件无响应"; an object with a non-empty "error" → that
// text; "status" "error" (any case) → its "message", or "技能插件返回错误" without one; anything else
// (also a reply that is not such an object) passes.
Status hookError(std::string_view reply);

class PluginSkillProvider final : public skills::RemoteProvider {
 public:
  explicit PluginSkillProvider(std::shared_ptr<plugin::HookGateway> pm, Clock& clock = RealClock(),
                               Duration ttl = seconds(30));

  // The enabled skills with a non-blank id, in the plugin's order, fields copied untrimmed. Answered
  // from the cache within `ttl` of the last successful fetch. Errors: ctx's error; "技能管理插件未安装
  // 或未启动" (no such hook); hookError's; "解析技能清单失败: ..." (the reply does not decode). A failure
  // keeps the cache as it was and is never answered with the stale list.
  Result<std::vector<skills::RemoteSkillInfo>> List(const Context& ctx) override;

  // The instructions of skill `id` (trimmed), untrimmed. Errors: ctx's error; "技能 ID 不能为空" (no
  // call); "技能管理插件未安装或未启动"; hookError's; "解析技能正文失败: ..."; "技能 %s 正文为空".
  Result<std::string> Load(const Context& ctx, std::string_view id) override;

 private:
  std::shared_ptr<plugin::HookGateway> pm_;
  pelora::Mutex mu_;  // held across the list call
  std::vector<skills::RemoteSkillInfo> cached_ GUARDED_BY(mu_);
  MonoTime fetched_at_ GUARDED_BY(mu_) {};
  bool has_cache_ GUARDED_BY(mu_) = false;
  Clock& now_;
  Duration ttl_;
};

}  // namespace pelora::assistant
