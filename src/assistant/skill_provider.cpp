/*
 * Asks a plugin for its skills through two hooks and turns the JSON replies into skill records or
 * instruction text. Both methods run the same steps: check the context, check that the hook
 * exists, trigger it, let hookError pick out a reported failure, and only then decode the reply.
 * List keeps its last decoded result under mu_ and answers from it until ttl_ has passed, while
 * Load asks the plugin on every call.
 */
#include "assistant/skill_provider.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/json.h"
#include "runtime/text.h"

namespace pelora::assistant {

namespace {

constexpr std::string_view kListHook = "skills.skill_list";
constexpr std::string_view kContentHook = "skills.skill_content";
constexpr std::string_view kNotInstalled = "技能管理插件未安装或未启动";

// A text member; absent or null is "", any other kind is a decoding failure.
Result<std::string> textField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Failf("field {} is not a string", key);
  return it->get<std::string>();
}

// Absent or null reads as false, so decodeList drops a skill entry that carries no "enabled"
// member.
Result<bool> boolField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean()) return Failf("field {} is not a bool", key);
  return it->get<bool>();
}

// A JSON null passes as a valid reply: decodeList makes it an empty list, and Load makes it empty
// text, which it then reports as a blank body.
Result<nlohmann::json> decodeObject(std::string_view reply) {
  auto parsed = TRY(json::Parse(reply));
  if (!parsed.is_object() && !parsed.is_null()) return Fail("reply is not a JSON object");
  return parsed;
}

Result<std::vector<skills::RemoteSkillInfo>> decodeList(std::string_view reply) {
  nlohmann::json v = TRY(decodeObject(reply));
  std::vector<skills::RemoteSkillInfo> out;
  if (v.is_null()) return out;
  auto it = v.find("skills");
  if (it == v.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail("field skills is not a list");
  for (const auto& s : *it) {
    if (!s.is_object()) return Fail("skill entry is not an object");
    skills::RemoteSkillInfo info;
    info.ID = TRY(textField(s, "id"));
    info.Name = TRY(textField(s, "name"));
    info.Description = TRY(textField(s, "description"));
    info.Version = TRY(textField(s, "version"));
    // The fields are decoded before this flag is tested, so a wrongly typed field fails the whole
    // list even when its skill is disabled.
    const bool enabled = TRY(boolField(s, "enabled"));
    if (!enabled || text::TrimSpace(info.ID).empty()) continue;
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

Status hookError(std::string_view reply) {
  if (text::TrimSpace(reply).empty()) return Fail("插件无响应");
  auto parsed = json::Parse(reply);
  // Passing an unreadable reply on is deliberate: the caller decodes the same text again and
  // reports the failure with its own prefix.
  if (!parsed || !parsed->is_object()) return {};
  auto err = textField(*parsed, "error");
  auto status = textField(*parsed, "status");
  auto message = textField(*parsed, "message");
  if (!err || !status || !message) return {};  // not the error form: the caller's decoding decides
  // "error" wins over "status": {"error":"x","status":"error","message":"y"} fails with "x".
  if (!err->empty()) return Fail(*err);
  if (text::ToLower(*status) == "error") return Fail(message->empty() ? std::string("技能插件返回错误") : *message);
  return {};
}

PluginSkillProvider::PluginSkillProvider(std::shared_ptr<plugin::HookGateway> pm, Clock& clock, Duration ttl)
    : pm_(std::move(pm)), now_(clock), ttl_(ttl) {}

Result<std::vector<skills::RemoteSkillInfo>> PluginSkillProvider::List(const Context& ctx) {
  TRY(ctx.Err());
  pelora::MutexLock lk(mu_);
  // The cache is consulted before the gateway, so a fresh list is answered even when the hook is
  // gone. The comparison is strict: at an age of exactly ttl_ the list is fetched again.
  if (has_cache_ && now_.Monotonic() - fetched_at_ < ttl_) return cached_;
  if (!pm_ || !pm_->HasHooks(kListHook)) return Fail(std::string(kNotInstalled));
  const std::string reply = pm_->TriggerHook(kListHook, "{}");
  TRY(hookError(reply));
  auto list = decodeList(reply);
  if (!list) return Fail(Error::WithCause(fmt::format("解析技能清单失败: {}", list.error().Text()), list.error()));
  // Reached only after a full decode, which is why a failure leaves the earlier list and its time
  // alone. An empty list is cached too, hence has_cache_ instead of a test for emptiness.
  cached_ = std::move(*list);
  fetched_at_ = now_.Monotonic();
  has_cache_ = true;
  return cached_;
}

Result<std::string> PluginSkillProvider::Load(const Context& ctx, std::string_view id) {
  TRY(ctx.Err());
  const std::string trimmed(text::TrimSpace(id));
  if (trimmed.empty()) return Fail("技能 ID 不能为空");
  if (!pm_ || !pm_->HasHooks(kContentHook)) return Fail(std::string(kNotInstalled));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["id"] = trimmed;
  const std::string reply = pm_->TriggerHook(kContentHook, json::Dump(body));
  TRY(hookError(reply));
  // Inside the lambda TRY returns to `decoded` and not out of Load, so every decoding error gets
  // the common prefix below.
  auto decoded = [&]() -> Result<std::string> {
    nlohmann::json v = TRY(decodeObject(reply));
    if (v.is_null()) return std::string();
    // The values are dropped; the calls check types only, so {"name":5,"content":"x"} is refused
    // although its content is usable.
    TRY(textField(v, "status"));
    TRY(textField(v, "id"));
    TRY(textField(v, "name"));
    TRY(textField(v, "description"));
    return textField(v, "content");
  }();
  if (!decoded) return Fail(Error::WithCause(fmt::format("解析技能正文失败: {}", decoded.error().Text()), decoded.error()));
  if (text::TrimSpace(*decoded).empty()) return Failf("技能 {} 正文为空", trimmed);
  return *decoded;
}

}  // namespace pelora::assistant
