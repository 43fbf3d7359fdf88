// The embedding rules: which of the user's files may be turned into text vectors by the semantic
// plugin. A file qualifies when no element of its path is a system, cache, chat-app, game or hidden
// folder, it is not empty, it has a known text or document type (by extension, or one of a few
// well-known extension-less names), and it lies inside the index scope the user chose.
//
// The rules were written for Windows paths ("C:\Users\a.txt": the volume is set aside and the rest
// is split at "\" only, so a path written with "/" is not taken apart). With the style kPosix the
// same rules split at "/" only; folder names and extensions still compare without case (they
// describe kinds of folders and files), while scope folders compare with case, as the file system's
// names do.
//
// Pure functions over tables built once; safe for concurrent use. Only IsIndexablePath and Classify
// with a negative size touch the disk (one stat).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/paths.h"

namespace pelora::indexing {

// True when any element of the path (the file name included), lower-cased, other than "", "." and
// "..", is a blocked folder name ("appdata", "node_modules", "wechat files", "steamapps", ...) or
// begins with "." (hidden).
bool IsNonEmbeddablePath(std::string_view path, paths::PathStyle style = paths::NativeStyle());

// True when the path is not non-embeddable, its size is above 0 (a negative size is read from the
// disk: a file that cannot be read counts as empty), and its lower-cased extension is embeddable or
// its lower-cased base name is "dockerfile", "makefile", "readme", "license" or "changelog".
bool IsIndexablePath(std::string_view path, int64_t size, paths::PathStyle style = paths::NativeStyle());

// The normalised key of a path as the scope compares it: blanks trimmed, "/" turned into "\" and the
// path cleaned as a Windows path (a bare volume "C:" becomes "C:."), lower-cased; or, in Posix style,
// trimmed and cleaned as a Posix path with its case kept. "" for a blank path.
std::string PathKey(std::string_view path, paths::PathStyle style = paths::NativeStyle());

// The folders a file must lie in. An empty scope holds every path.
class Scope {
 public:
  Scope() = default;
  // The normalised roots, in the order given, without repeats.
  const std::vector<std::string>& Roots() const { return roots_; }
  bool Empty() const { return roots_.empty(); }
  // True for an empty scope; false for a blank path; otherwise true when the path's key equals a root
  // or lies below one ("c:\docs" holds "c:\docs\a.txt" but not "c:\docs2\a.txt").
  bool Contains(std::string_view path) const;

 private:
  friend Scope CompileScope(const std::vector<std::string>& folders, paths::PathStyle style);
  std::vector<std::string> roots_;
  paths::PathStyle style_ = paths::NativeStyle();
};

// The scope of the folders: each normalised as a path key, a key that is the bare separator dropped,
// one trailing separator removed unless it follows the volume ("c:\" keeps it); empty keys and
// repeats dropped, order kept.
Scope CompileScope(const std::vector<std::string>& folders, paths::PathStyle style = paths::NativeStyle());

struct Verdict {
  bool allowed = false;
  std::string reason;  // "system_dir", "empty", "extension", "out_of_scope" or "ok"
  bool operator==(const Verdict&) const = default;
};

// The first failing check in the order non-embeddable path ("system_dir"), size ("empty", a negative
// size read from the disk), type ("extension"), scope ("out_of_scope"; a null scope holds every
// path); else allowed with "ok".
Verdict Classify(std::string_view path, int64_t size, const Scope* scope,
                 paths::PathStyle style = paths::NativeStyle());

// The same checks as Classify, answered as a number for callers that count the reasons of many
// files (no text to build and compare per file).
enum class VerdictKind { kOk, kSystemDir, kEmpty, kExtension, kOutOfScope };
VerdictKind ClassifyKind(std::string_view path, int64_t size, const Scope* scope,
                         paths::PathStyle style = paths::NativeStyle());

// ClassifyKind for the files of one walk, in any order: the same answer for every path. A file list
// holds many files of each folder in a row, so the verdict on the folders of the last path (every
// element before its last separator) is kept and reused while the next path begins with the same
// bytes; then only the file's own name is read, once. Not for concurrent use: one per walk.
class WalkClassifier {
 public:
  explicit WalkClassifier(const Scope* scope, paths::PathStyle style = paths::NativeStyle());
  VerdictKind Kind(std::string_view path, int64_t size);

 private:
  bool nonEmbeddable(std::string_view path);
  bool embeddableType(std::string_view path) const;
  // Whether the path's last `len` bytes (1 to 8, ending the word `w`), an extension, are embeddable;
  // the last verdict of each length is kept, as a folder holds a few extensions over and over.
  bool shortExtKept(std::string_view path, uint64_t w, size_t len);

  const Scope* scope_;  // null or empty: every path is in scope
  paths::PathStyle style_;
  std::string folder_;  // the last path's bytes up to and including its last separator
  size_t folder_volume_ = 0;  // the length of that path's volume
  bool folder_blocked_ = false;
  bool has_folder_ = false;
  uint64_t ext_words_[9] = {};  // by length: the last extension's bytes (never zero: it begins with ".")
  bool ext_embeddable_[9] = {};
};

}  // namespace pelora::indexing
