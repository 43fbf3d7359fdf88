// The search hooks the process entry installs through the kernel (Kernel::SetSemanticBackfillHook,
// Kernel::SetKnowledgeAugmentHook), named on the kernel so that the shell speaks to the kernel only.
// What each hook is told and when: search/ports/kernel_hooks.h.
#pragma once

#include "search/ports/kernel_hooks.h"

namespace pelora::kernel {

using SemanticBackfillHook = search::SemanticBackfillHook;
using KnowledgeAugmentHook = search::KnowledgeAugmentHook;

}  // namespace pelora::kernel
