// Values of one turn that travel in its Context, never in the engine, so that concurrent turns never
// see each other's: the architecture enrichment of an architecture question and the handler a skill
// tool reports its progress to.
#pragma once

#include <memory>
#include <string_view>

#include "assistant/archassist/arch_detect.h"
#include "assistant/wiring.h"
#include "runtime/context.h"

namespace pelora::assistant {

Context WithTurnEnrichment(const Context& ctx, std::shared_ptr<const archassist::Enrichment> enrichment);
// The turn's enrichment, or nullptr for an ordinary turn.
const archassist::Enrichment* TurnEnrichment(const Context& ctx);
Context WithSkillStatusHandler(const Context& ctx, SkillStatusHandler handler);
// The handler the loop put into a call's context, or nullptr.
const SkillStatusHandler* SkillStatusHandlerFrom(const Context& ctx);

// Reports a skill's progress: the turn's skill-status handler (when the loop put one into ctx) gets
// (skill, text), and `status` the line "🛠 调用技能 %s：%s".
void reportSkillStatus(const Context& ctx, std::string_view skill, std::string_view text, const StatusCallback& status);

}  // namespace pelora::assistant
