/*
 * Turns a plugin state number into its lower-case name; numbers outside 0 to 3 give "unknown".
 */
#include "search/ports/plugin_host.h"

namespace pelora::search {

std::string PluginStateString(int state) {
  switch (state) {
    case 0: return "unloaded";
    case 1: return "loaded";
    case 2: return "running";
    case 3: return "error";
    default: return "unknown";
  }
}

}  // namespace pelora::search
