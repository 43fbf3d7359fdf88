#include "market/update/apply_script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "foundation/runtime/paths.h"
#include "market/update/update_package.h"
#include "platform/spawn.h"

namespace pelora::market::update {

namespace {

// Arguments: pid, program, install folder, staging folder, package, wait limit in tenths of a
// second. Every name is quoted where it is used and read from the arguments or from find's NUL-
// separated output, never pasted into the text.
constexpr std::string_view kScript = R"SH(#!/bin/bash
# Applies a staged update after the program has ended. Arguments: pid program install staging package tenths
set -u
pid="$1"; program="$2"; install="$3"; staging="$4"; package="$5"; limit="$6"
self="$0"
main="$install/tolvane-pelora"

waited=0
while [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$program" ]; do
  if [ "$waited" -ge "$limit" ]; then
    exit 1
  fi
  sleep 0.1
  waited=$((waited + 1))
done

replaced=()
added=()
restore() {
  local i
  for i in "${added[@]}"; do rm -f -- "$i"; done
  for i in "${replaced[@]}"; do mv -f -- "$i.pelora-old" "$i"; done
  setsid -f -- "$program" >/dev/null 2>&1 </dev/null
  exit 1
}

while IFS= read -r -d '' file; do
  rel="${file#"$staging"/}"
  dest="$install/$rel"
  mkdir -p -- "$(dirname -- "$dest")" || restore
  if [ -e "$dest" ] || [ -L "$dest" ]; then
    mv -f -- "$dest" "$dest.pelora-old" || restore
    replaced+=("$dest")
  else
    added+=("$dest")
  fi
  mv -f -- "$file" "$dest" || restore
done < <(find "$staging" -type f -print0)

for i in "${replaced[@]}"; do rm -f -- "$i.pelora-old"; done
rm -rf -- "$staging"
rm -f -- "$package" "$package.part"
rm -f -- "$self"
setsid -f -- "$main" >/dev/null 2>&1 </dev/null
exit 0
)SH";

}  // namespace

Result<std::string> writeApplyScript(const std::string& updates_dir) {
  const std::string path = paths::Join(updates_dir, "apply_update.sh");
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return Failf("write {}: {}", path, std::strerror(errno));
  ::fchmod(fd, 0700);
  size_t off = 0;
  while (off < kScript.size()) {
    ssize_t n = ::write(fd, kScript.data() + off, kScript.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Failf("write {}: {}", path, std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Failf("write {}: {}", path, std::strerror(errno));
  return path;
}

Status startApplyScript(const std::string& script, const ApplyPlan& plan) {
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(plan.wait_limit).count() / 100;
  platform::SpawnOptions o;
  // setsid -f: the script runs in a session of its own and outlives this program; nothing ties its
  // life to ours.
  o.argv = {"setsid", "-f", "/bin/bash", script, std::to_string(plan.pid), plan.program, plan.install_dir,
            plan.staging_dir, plan.package, std::to_string(tenths)};
  auto child = platform::Spawn(o);
  if (!child) return Fail(Error::WithCause(fmt::format("start {}: {}", script, child.error().Text()), child.error()));
  auto rc = child->Wait();
  if (!rc) return Fail(Error::WithCause(fmt::format("start {}: {}", script, rc.error().Text()), rc.error()));
  if (*rc != 0) return Failf("start {}: setsid exited with {}", script, *rc);
  return Ok();
}

}  // namespace pelora::market::update
