/*
 * Turns a flat map from document path to text into a two-level category list, and looks up single
 * documents. A constructor fills the map once, from the embedded table or from the caller, and the
 * methods here only read it. Listing splits each key at its slash to find the folder, while a
 * look-up normalises the caller's path until it has the form of a key. The path handed out in a
 * listing is the key itself.
 */
#include "app/faq_service.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/faq_files.h"
#include "runtime/json.h"
#include "runtime/paths.h"
#include "runtime/text.h"

namespace pelora::app {
namespace {

constexpr std::string_view kMarkdown = ".md";

std::map<std::string, std::string, std::less<>> BuiltinDocs() {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& f : detail::FAQFiles()) {
    std::string_view path = f.path;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // The text is copied by length, so it needs no terminator and may hold zero bytes.
    out.emplace(std::string(path), std::string(reinterpret_cast<const char*>(f.begin),
                                               static_cast<size_t>(f.end - f.begin)));
  }
  return out;
}

// An empty view passes as well, which is how FAQDisplayName turns "-x" into "x".
bool IsAsciiDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

nlohmann::ordered_json ToJson(const FAQDoc& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  json::Put(j, "id", d.ID);
  json::Put(j, "name", d.Name);
  json::Put(j, "path", d.Path);
  return j;
}

nlohmann::ordered_json ToJson(const FAQCategory& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  json::Put(j, "id", c.ID);
  json::Put(j, "name", c.Name);
  nlohmann::ordered_json docs = nlohmann::ordered_json::array();
  for (const FAQDoc& d : c.Docs) docs.push_back(ToJson(d));
  j["docs"] = std::move(docs);
  return j;
}

std::string FAQDisplayName(std::string_view folder) {
  std::string_view name = folder;
  if (const size_t dash = name.find('-'); dash != std::string_view::npos && IsAsciiDigits(name.substr(0, dash))) {
    name.remove_prefix(dash + 1);
  }
  return std::string(text::TrimSpace(name));
}

FAQService::FAQService() : docs_(BuiltinDocs()) {}

FAQService::FAQService(std::map<std::string, std::string, std::less<>> docs) : docs_(std::move(docs)) {}

std::vector<FAQCategory> FAQService::ListFAQCategories() {
  std::map<std::string, FAQCategory> folders;  // by folder name, in byte order
  for (const auto& [path, text] : docs_) {
    const size_t slash = path.find('/');
    if (slash == std::string::npos) continue;  // a top-level file
    const std::string folder = path.substr(0, slash);
    const std::string file = path.substr(slash + 1);
    if (file.find('/') != std::string::npos) continue;  // inside a sub-folder
    // The size test drops a file named just ".md", whose id would be empty.
    if (file.size() <= kMarkdown.size() || !text::HasSuffix(file, kMarkdown)) continue;
    FAQCategory& c = folders[folder];
    // An empty ID marks an entry that operator[] has just created, so the category is filled in
    // with its first document.
    if (c.ID.empty()) c = FAQCategory{folder, FAQDisplayName(folder), {}};
    const std::string id = file.substr(0, file.size() - kMarkdown.size());
    c.Docs.push_back(FAQDoc{id, id, path});
  }
  std::vector<FAQCategory> out;
  out.reserve(folders.size());
  for (auto& [folder, c] : folders) {
    // The map's order compares whole paths, which is not the order of the ids: "a-b.md" precedes
    // "a.md" because "-" sorts before ".", yet "a" precedes "a-b".
    std::sort(c.Docs.begin(), c.Docs.end(), [](const FAQDoc& a, const FAQDoc& b) { return a.ID < b.ID; });
    out.push_back(std::move(c));
  }
  return out;
}

std::string FAQService::GetFAQContent(std::string_view path_in) {
  std::string_view path = text::TrimSpace(path_in);
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Two dots are refused anywhere, even inside a name such as "a..b.md".
  if (path.empty() || path.find("..") != std::string_view::npos || !text::HasSuffix(path, kMarkdown)) return "";
  const std::string joined = paths::Clean(paths::Join("faqdata", path, paths::PathStyle::kPosix), paths::PathStyle::kPosix);
  constexpr std::string_view kRoot = "faqdata/";
  if (!text::HasPrefix(joined, kRoot)) return "";
  auto it = docs_.find(std::string_view(joined).substr(kRoot.size()));
  return it == docs_.end() ? "" : it->second;
}

}  // namespace pelora::app
