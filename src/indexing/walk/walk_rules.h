// The rules of the bulk disk walk: which folders are never entered, which files are never recorded,
// and, on this machine, which system folders under "/" hold no user files.
//
// The folder rules are written for Windows paths; each takes a PathStyle, so that the Windows tables
// hold as written and the program runs them on Posix paths (only "/" separates there, and the path
// fragments are matched with "/" in place of "\"). Names, fragments and extensions always compare in
// lower case: they describe kinds of noise, not particular paths.
//
// Pure functions; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/paths.h"

namespace pelora::indexing {

// Whether a folder name (its own name, any case) is one of the 34 skip-directory names
// ("node_modules", ".git", "AppData", "$RECYCLE.BIN", ...).
bool IsSkipDirName(std::string_view name);

// Whether the lower-cased folder path contains one of the 15 excluded fragments ("\AppData\Local\Temp",
// "\go\pkg", "\$RECYCLE.BIN", ...), written with the style's separator.
bool isExcludedPath(std::string_view path, paths::PathStyle style = paths::NativeStyle());

// Whether a folder named "resources" (any case) lies more than 3 components below the root:
// a\b\c\resources is deep, a\b\resources is not. `rel` is the folder's path relative to the root.
bool isDeepResourceDir(std::string_view name, std::string_view rel, paths::PathStyle style = paths::NativeStyle());

// Whether the lower-cased path, split at "\" and "/" (empty parts dropped), holds "resources"
// directly followed by "app" (an installed program's bundled files).
bool isSoftwareResourcePath(std::string_view path);

// Whether a lower-cased extension (with its dot, as paths::Ext finds it) is one of the 10 skip
// extensions (".tmp", ".log", ".bak", ...). ".thumbs.db" and "~" are listed but can never be an
// extension, so Thumbs.db (".db") and README ("") are recorded.
bool IsSkipExtension(std::string_view lower_ext);

// The system folders of a Posix machine that hold no user files and are never walked: /proc, /sys,
// /dev, /run, /tmp, /var, /usr, /lib (and /lib32, /lib64, /libx32, ... any top-level folder whose name
// begins with "lib"), /bin, /sbin, /boot, /etc and /snap. `path` is absolute and clean. Always false
// in Windows style.
bool IsPrunedSystemPath(std::string_view path, paths::PathStyle style = paths::NativeStyle());
// Whether `path` is a pruned system folder or lies below one.
bool IsUnderPrunedSystemPath(std::string_view path, paths::PathStyle style = paths::NativeStyle());

// Whether `path` is a folder whose name begins with "." directly inside a home folder ($HOME, /root or
// /home/<name>): the per-user application data (~/.cache, ~/.config, ~/.local, ~/.mozilla, ...) that no
// one searches for by name. The walks pass it over unless it (or a folder inside it) is their root.
// Always false in Windows style.
bool IsHomeAppDataFolder(std::string_view path, paths::PathStyle style = paths::NativeStyle());

// The first folder rule that holds for a folder other than a drive root, in the walk's order: its
// name is a skip-directory name, its path is excluded, it is a deep "resources" folder, it is a
// software resource path, or (Posix) it is a pruned system folder. `rel` is its path relative to the
// walk's root ("." for the root itself).
bool SkipFolder(std::string_view path, std::string_view name, std::string_view rel,
                paths::PathStyle style = paths::NativeStyle());

// The path relative to `root` of a path below it ("." for the root itself); the part after the root
// and its separator. `path` must begin with `root`.
std::string_view RelativeToRoot(std::string_view path, std::string_view root, paths::PathStyle style = paths::NativeStyle());

// The drive roots of this machine for scope "all": the mount points of the ready local file systems
// in drive order, less those that lie in a pruned system folder (a boot partition under /boot holds
// no user files). Empty when none can be read.
std::vector<std::string> LocalDriveRoots();

// The root walked when no drive can be read: "/" on this machine ("C:\" in Windows style).
std::string FallbackDriveRoot(paths::PathStyle style = paths::NativeStyle());

}  // namespace pelora::indexing
