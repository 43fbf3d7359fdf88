// Checking JSON text without reading it into a value.
#pragma once

#include <string_view>

namespace pelora::json {

// Whether json::Parse would accept `text`, found without building the value, so that a text of many
// MiB costs no more memory than itself. Safe for concurrent use.
bool Accept(std::string_view text);

}  // namespace pelora::json
