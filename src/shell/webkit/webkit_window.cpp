#include "shell/webkit/webkit_window.h"

namespace pelora::shell {

Status RunWebKit(WindowOptions options) {
  (void)options;
  return Fail("webkit window not available yet");
}

}  // namespace pelora::shell
