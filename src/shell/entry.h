// The process entry: one run of the program from its start to its exit code.
//
// In order: opens the crash log in the data root's "logs" folder; refuses "--test" as the first
// argument (every other argument is ignored); takes the single-instance lock ".app.lock" in the data
// directory (a running instance is brought to the front instead); creates and initialises the kernel
// (a failure releases the lock and ends the start); builds the bound front-end services; runs the
// window (the WebKitGTK window, or the browser bridge under PELORA_SHELL=browser or without a
// display) until it has closed and the kernel has shut down; then removes an empty crash log and the
// lock file.
//
// Console: the refusal message on standard output; on standard error the single-instance lines,
// "Failed to ensure single instance: <error>", "[LockFile] Lock released" and one line when the
// run ends (kExitFailureLine with the error after a failed start or window, or kExitNormalLine).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "app/binding.h"
#include "kernel/search_hooks.h"

namespace pelora::app {
class PreviewService;
class UpdateService;
class WindowService;
}  // namespace pelora::app
namespace pelora::kernel {
class Kernel;
}  // namespace pelora::kernel
namespace pelora::shell::tray {
class Tray;
}  // namespace pelora::shell::tray

namespace pelora::shell {

// Printed, as one line on standard output, when "--test" is the first argument.
inline constexpr std::string_view kTestModeRefusal =
    "测试模式仅在诊断构建（-tags devlog）中可用，正式版已禁用。";
// The front-end event that carries late results of a search.
inline constexpr std::string_view kEventSearchResultsAugment = "search:results-augment";
// The lines printed when the window has returned: the failure (followed by the error) and the
// normal end.
inline constexpr std::string_view kExitFailureLine = "[App] Application exited with error: ";
inline constexpr std::string_view kExitNormalLine = "[App] Application exited normally";

// The two search hooks the entry installs on the kernel's search service. Each sends
// "search:results-augment" with one object argument through the kernel's window context:
// {"files":[FileInfo...],"query":q,"source":"semantic"} for late semantic hits and
// {"items":[SearchItem...],"query":q,"source":"knowledge"} for knowledge-base items. Before the
// window context exists (or once the kernel is gone) the event is dropped; a hook never throws.
// The hooks hold the kernel weakly, since the kernel owns the search service that holds them.
kernel::SemanticBackfillHook SemanticBackfillEmitter(std::weak_ptr<kernel::Kernel> k);
kernel::KnowledgeAugmentHook KnowledgeAugmentEmitter(std::weak_ptr<kernel::Kernel> k);

// The built services the window's hooks work with.
struct HookParts {
  std::shared_ptr<app::PreviewService> preview;
  std::shared_ptr<app::WindowService> window;
  std::shared_ptr<tray::Tray> tray;
  std::shared_ptr<app::UpdateService> update;
};

// The bound services that exist, built over the kernel in the order of their construction (the search
// hooks installed among them) and listed in binding order. Slots of services this program does not
// have yet stay empty. When `hooks` is given it receives the services the window's hooks need.
std::vector<app::BoundService> BuildBoundServices(const std::shared_ptr<kernel::Kernel>& k, HookParts* hooks = nullptr);

// Runs the program. Exit codes: 1 when the start failed (the lock could not be taken, the kernel
// could not start; after kExitFailureLine with the error) or the window could not run; 0 otherwise
// (the test switch, an earlier instance brought to the front, a normal end). Everything the program
// creates is for the user alone (umask 077). Call once, from the main thread, which the window's loop takes over.
int RunProcess(int argc, char** argv);

}  // namespace pelora::shell
