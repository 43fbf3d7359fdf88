#include "market/update/apply_script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "runtime/paths.h"
#include "market/update/update_package.h"
#include "platform/spawn.h"

namespace pelora::market::update {

namespace {

// Arguments: pid, program, install folder, staging folder, package, wait limit in tenths of a
// second. Every name is read from the arguments or from a directory listing, never pasted into the
// text. The waiting and the replacement run in one perl process (perl-base is part of every Debian
// system): a shell loop would start several processes per file, and the new program must be running
// within a few hundred milliseconds of the old one's end. Its exit code: 0 replaced, 1 failed and
// put back, 2 the program did not end in time (nothing touched).
constexpr std::string_view kScript = R"SH(#!/bin/bash
# Applies a staged update after the program has ended. Arguments: pid program install staging package tenths
set -u
pid="$1"; program="$2"; install="$3"; staging="$4"; package="$5"; limit="$6"
self="$0"
main="$install/tolvane-pelora"

replace='
use strict;
use warnings;
use File::Path qw(make_path);
my ($pid, $program, $install, $staging, $tenths) = @ARGV;
my $polls = 0;
while (1) {
  my $exe = readlink("/proc/$pid/exe");
  last unless defined $exe && $exe eq $program;
  exit 2 if $polls >= $tenths * 10;
  select(undef, undef, undef, 0.01);
  $polls++;
}
my @files;
my @dirs = ("");
while (@dirs) {
  my $rel = shift @dirs;
  my $dir = $rel eq "" ? $staging : "$staging/$rel";
  opendir(my $dh, $dir) or exit 1;
  for my $name (sort readdir $dh) {
    next if $name eq "." || $name eq "..";
    my $r = $rel eq "" ? $name : "$rel/$name";
    next if -l "$staging/$r";
    if (-d _) { push @dirs, $r; } elsif (-f _) { push @files, $r; }
  }
  closedir $dh;
}
my (@replaced, @added);
sub restore {
  unlink $_ for @added;
  rename("$_.pelora-old", $_) for reverse @replaced;
  exit 1;
}
for my $r (@files) {
  my $dest = "$install/$r";
  (my $parent = $dest) =~ s{/[^/]*\z}{};
  if (!-d $parent) {
    make_path($parent, { error => \my $err });
    restore() if !-d $parent;
  }
  if (-e $dest || -l $dest) {
    rename($dest, "$dest.pelora-old") or restore();
    push @replaced, $dest;
  } else {
    push @added, $dest;
  }
  rename("$staging/$r", $dest) or restore();
}
unlink "$_.pelora-old" for @replaced;
exit 0;
'

/usr/bin/perl -e "$replace" -- "$pid" "$program" "$install" "$staging" "$limit"
case $? in
  0)
    rm -rf -- "$staging" "$package" "$package.part" "$self"
    setsid -f -- "$main" >/dev/null 2>&1 </dev/null
    exit 0
    ;;
  2)
    exit 1
    ;;
  *)
    setsid -f -- "$program" >/dev/null 2>&1 </dev/null
    exit 1
    ;;
esac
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
