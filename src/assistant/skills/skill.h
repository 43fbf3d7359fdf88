// Skills of the assistant: what a skill is, the process-wide registry of the skills that run inside
// the host (with the built-in "office_read"), and the contract of the skills a plugin serves.
//
// Registry is safe for concurrent use (registrations take the write lock, look-ups the read lock);
// Default() creates it exactly once, also under concurrent first calls.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mutex.h"

namespace pelora::assistant::skills {

class Skill {
 public:
  virtual ~Skill() = default;
  // The skill's unique name.
  virtual std::string Name() const = 0;
  // Runs the skill on `input` and answers its result text.
  virtual Result<std::string> Execute(const Context& ctx, std::string_view input) = 0;
};

class Registry {
 public:
  // Stores `skill` under its name, replacing one of the same name; a null skill is ignored.
  void Register(std::shared_ptr<Skill> skill);
  // The skill of that name, or nullptr.
  std::shared_ptr<Skill> Get(std::string_view name) const;

 private:
  mutable pelora::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<Skill>, std::less<>> skills_ GUARDED_BY(mu_);
};

// The process-wide registry, with OfficeReadSkill registered on creation.
Registry& Default();

// One skill a plugin serves; JSON keys "id", "name", "description", "version".
struct RemoteSkillInfo {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Version;
};

// The skills a plugin serves, as the engine lists them as a tool and loads them on demand.
// Implementations are safe for concurrent use.
class RemoteProvider {
 public:
  virtual ~RemoteProvider() = default;
  // The enabled skills with a non-blank id.
  virtual Result<std::vector<RemoteSkillInfo>> List(const Context& ctx) = 0;
  // The full instruction text of one skill.
  virtual Result<std::string> Load(const Context& ctx, std::string_view id) = 0;
};

}  // namespace pelora::assistant::skills
