/*
 * Keeps per-turn values in a Context and reads them back, and sends a skill's progress to those
 * who listen for it.
 */
#include "assistant/turn_values.h"

#include <string>
#include <utility>

#include <fmt/format.h>

namespace pelora::assistant {

namespace {

// The setter and getter of a value must agree on both the key and the stored type, here a
// shared_ptr to const Enrichment.
constexpr char kEnrichmentKey[] = "assistant.turn_enrichment";
constexpr char kSkillStatusKey[] = "assistant.skill_status";

}  // namespace

Context WithTurnEnrichment(const Context& ctx, std::shared_ptr<const archassist::Enrichment> enrichment) {
  return WithValue(ctx, kEnrichmentKey, std::move(enrichment));
}

const archassist::Enrichment* TurnEnrichment(const Context& ctx) {
  const auto* p = ctx.ValueAs<std::shared_ptr<const archassist::Enrichment>>(kEnrichmentKey);
  // A turn without the value and one holding an empty shared_ptr both answer nullptr. The raw
  // pointer shares no ownership, so it must not outlive the stored value.
  return p ? p->get() : nullptr;
}

Context WithSkillStatusHandler(const Context& ctx, SkillStatusHandler handler) {
  return WithValue(ctx, kSkillStatusKey, std::move(handler));
}

const SkillStatusHandler* SkillStatusHandlerFrom(const Context& ctx) {
  return ctx.ValueAs<SkillStatusHandler>(kSkillStatusKey);
}

void reportSkillStatus(const Context& ctx, std::string_view skill, std::string_view t, const StatusCallback& status) {
  // The two receivers are independent: either may be missing, and when both are there both are
  // told, the handler first.
  if (const auto* handler = SkillStatusHandlerFrom(ctx)) (*handler)(std::string(skill), std::string(t));
  if (status) status(fmt::format("🛠 调用技能 {}：{}", skill, t));
}

}  // namespace pelora::assistant
