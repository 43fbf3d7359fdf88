#include "assistant/skills/skill.h"

#include <mutex>

#include "assistant/skills/office_read.h"

namespace pelora::assistant::skills {

void Registry::Register(std::shared_ptr<Skill> skill) {
  if (!skill) return;
  pelora::WriterLock lk(mu_);
  skills_[skill->Name()] = std::move(skill);
}

std::shared_ptr<Skill> Registry::Get(std::string_view name) const {
  pelora::ReaderLock lk(mu_);
  auto it = skills_.find(name);
  return it == skills_.end() ? nullptr : it->second;
}

Registry& Default() {
  // Made on first use (thread-safe static initialisation) and never destroyed, so late callers
  // during process exit still find it.
  static Registry* registry = [] {
    auto* r = new Registry();
    r->Register(std::make_shared<OfficeReadSkill>());
    return r;
  }();
  return *registry;
}

}  // namespace pelora::assistant::skills
