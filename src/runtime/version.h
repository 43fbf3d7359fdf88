// The program's version text: shown by the settings page, written into index snapshots and
// diagnostics bundles, and compared by the self-update.
#pragma once

#include <string_view>

namespace pelora::foundation {

inline constexpr std::string_view kAppVersion = "v0.9.48";

}  // namespace pelora::foundation
