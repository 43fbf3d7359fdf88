/*
 * Finds the chat model a tool plugin should use and turns it into an address, a key and a model
 * name. ListHostLLMs gathers the host's models, by RPC first and from its config file otherwise;
 * PickNavLLM chooses one and completes it from the provider table. ResolveNavLLM joins the two
 * with the id saved by SaveNavLLMSettings, while ResolveNotesLLM ignores that id and, when
 * standalone, reads a local file instead. No result is cached, so a changed choice takes effect at
 * the next call.
 */
#include "tool_runtime/nav/nav_llm.h"

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/config/file_io.h"
#include "foundation/config/model_settings.h"
#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/text.h"
#include "foundation/secrets/secrets.h"
#include "plugin_services/rpc/parent_rpc_client.h"
#include "tool_runtime/private_files.h"

namespace pelora::tool_runtime::nav {
namespace fs = std::filesystem;
namespace {

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// Nullopt covers a missing file, a parse failure and a document that is not an object, so callers
// can look up keys without a further test.
std::optional<nlohmann::json> readJsonFile(const std::string& path) {
  auto data = foundation::ReadWholeFile(path);
  if (!data) return std::nullopt;
  std::string_view body = *data;
  // Drops a UTF-8 byte order mark, which some editors put at the start of a file, before the text
  // is parsed.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// A missing key and a value of another type both read as "", since get<std::string>() would throw
// on a non-string.
std::string textOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Fills a blank address or model name from the provider table; false when either stays blank.
bool complete(const std::string& provider, std::string& base_url, std::string& model) {
  // Each blank is filled by itself: a custom address with no model name keeps the address and
  // takes the provider's first model. An unknown provider fills nothing.
  if (base_url.empty() || model.empty()) {
    if (const auto* p = foundation::FindLLMProvider(provider)) {
      if (base_url.empty()) base_url = p->BaseURL;
      if (model.empty() && !p->Models.empty()) model = p->Models.front();
    }
  }
  return !base_url.empty() && !model.empty();
}

std::string preferredId(const LLMContext& ctx) {
  auto j = readJsonFile((fs::path(ctx.plugin_dir) / "plugin_config" / "llm.json").string());
  return j ? textOf(*j, "llm_id") : std::string();
}

void info(const LLMContext& ctx, const std::string& msg) {
  if (ctx.logger) ctx.logger->Info(msg);
}

}  // namespace

// With models "a" and "b", default "b" and preferred "x", no id matches "x", so "b" is taken and
// Source is "default".
std::optional<NavLLMConfig> PickNavLLM(const std::vector<NavLLMItem>& models, const std::string& default_id,
                                       const std::string& preferred_id) {
  if (models.empty()) return std::nullopt;
  const NavLLMItem* chosen = nullptr;
  const std::string pref = trimmed(preferred_id);
  if (!pref.empty()) {
    for (const auto& m : models) {
      if (m.ID == pref) {
        chosen = &m;
        break;
      }
    }
  }
  if (!chosen && !trimmed(default_id).empty()) {
    for (const auto& m : models) {
      if (m.ID == default_id) {
        chosen = &m;
        break;
      }
    }
  }
  if (!chosen) chosen = &models.front();
  NavLLMConfig out;
  out.APIKey = trimmed(chosen->APIKey);
  // A chosen model without a key ends the search; no other model is tried in its place.
  if (out.APIKey.empty()) return std::nullopt;
  std::string base = trimmed(chosen->BaseURL);
  out.Model = trimmed(chosen->Model);
  if (!complete(chosen->ProviderID, base, out.Model)) return std::nullopt;
  out.APIURL = foundation::ChatCompletionsURL(base);
  out.Source = !pref.empty() && pref == chosen->ID ? "ref" : "default";
  return out;
}

std::pair<std::vector<NavLLMItem>, std::string> ListHostLLMs(const LLMContext& ctx) {
  if (ctx.client) {
    if (auto client = ctx.client()) {
      // A reply without models is treated like no reply, and the file below is read instead.
      if (auto reply = client->GetLLMConfigs(); reply && !reply->Configs.empty()) {
        std::vector<NavLLMItem> out;
        for (const auto& c : reply->Configs) out.push_back({c.ID, c.Name, c.Provider, c.APIKey, c.BaseURL, c.Model});
        return {std::move(out), reply->DefaultID};
      }
    }
  }
  // "/app/plugins" gives "/app/data/app_config.json". The folder must come without a trailing
  // slash, as parent_path() would then strip only the slash.
  const fs::path path = fs::path(ctx.plugins_dir).parent_path() / "data" / "app_config.json";
  auto j = readJsonFile(path.string());
  if (!j) return {};
  std::vector<NavLLMItem> out;
  if (auto it = j->find("llms"); it != j->end() && it->is_array()) {
    for (const auto& m : *it) {
      if (!m.is_object()) continue;
      // The values follow the order of NavLLMItem's members. All are strings, so the compiler
      // would not notice two that are swapped.
      out.push_back({textOf(m, "id"), textOf(m, "name"), textOf(m, "provider"), foundation::Decrypt(textOf(m, "api_key")),
                     textOf(m, "base_url"), textOf(m, "model")});
    }
  }
  return {std::move(out), textOf(*j, "default_llm_id")};
}

std::optional<NavLLMConfig> ResolveNavLLM(const LLMContext& ctx) {
  const std::string pref = preferredId(ctx);
  auto [models, default_id] = ListHostLLMs(ctx);
  auto chosen = PickNavLLM(models, default_id, pref);
  if (!chosen) {
    info(ctx, "[NavAI] no LLM config available, rule fallback");
    return std::nullopt;
  }
  // The id logged is the saved preference, which need not be the id of the model in use when the
  // source is "default". The key stays out of the message.
  info(ctx, fmt::format("[NavAI] LLM resolved: source={} id={} model={}", chosen->Source, format::Quote(pref),
                        chosen->Model));
  return chosen;
}

Status SaveNavLLMSettings(const LLMContext& ctx, const std::string& id) {
  const fs::path dir = fs::path(ctx.plugin_dir) / "plugin_config";
  // The folder may not exist before the first save, and the write below needs it.
  TRY(EnsurePrivateDir(dir.string()));
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  json::Put(j, "llm_id", trimmed(id));
  return foundation::WriteFileAtomic((dir / "llm.json").string(), json::DumpIndent(j, "  "), kPrivateFileMode);
}

std::string LoadNavLLMChoice(const LLMContext& ctx) { return preferredId(ctx); }

std::vector<NavLLMOption> ListNavLLMOptions(const LLMContext& ctx) {
  auto [models, default_id] = ListHostLLMs(ctx);
  std::vector<NavLLMOption> out;
  for (const auto& m : models) {
    std::string model = trimmed(m.Model);
    if (model.empty()) {
      // Shows the name that complete() would fill in, so the list agrees with the model later
      // used.
      if (const auto* p = foundation::FindLLMProvider(m.ProviderID); p && !p->Models.empty()) model = p->Models.front();
    }
    out.push_back({m.ID, m.Name, model, m.ID == default_id});
  }
  // Without a default id PickNavLLM falls back to the first model, so that one is marked.
  if (trimmed(default_id).empty() && !out.empty()) out.front().IsDefault = true;
  return out;
}

std::optional<NavLLMConfig> ResolveNotesLLM(const LLMContext& ctx) {
  if (!ctx.standalone) {
    auto [models, default_id] = ListHostLLMs(ctx);
    return PickNavLLM(models, default_id, "");
  }
  // Standalone there is no host to ask. A missing or unreadable file acts as an empty object,
  // whose blank key gives nullopt below.
  auto j = readJsonFile((fs::path(ctx.plugin_dir) / "plugin_config" / "llm_local.json").string());
  nlohmann::json empty = nlohmann::json::object();
  // A reference to one of the two objects, not a copy, so both must outlive it.
  const nlohmann::json& doc = j ? *j : empty;
  NavLLMConfig out;
  out.APIKey = trimmed(foundation::Decrypt(textOf(doc, "api_key")));
  if (out.APIKey.empty()) return std::nullopt;
  std::string base = trimmed(textOf(doc, "base_url"));
  out.Model = trimmed(textOf(doc, "model"));
  if (!complete(textOf(doc, "provider"), base, out.Model)) return std::nullopt;
  out.APIURL = foundation::ChatCompletionsURL(base);
  out.Source = "local";
  return out;
}

}  // namespace pelora::tool_runtime::nav
