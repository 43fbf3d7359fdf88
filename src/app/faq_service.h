// The bound FAQ browser: the built-in help manual, a tree "faqdata" of Markdown documents with one
// folder per category ("01-安装与启动/安装与启动FAQ.md"), embedded in the program at build time. It
// lists the categories with their documents and hands out a document's text; the front end renders
// the Markdown. Nothing is read from disk or the network, and no error reaches the front end: a
// refused or missing document is empty text.
//
// Stateless after construction; safe for concurrent use.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pelora::app {

struct FAQDoc {
  std::string ID;    // the file name without ".md"
  std::string Name;  // the same as ID
  std::string Path;  // below "faqdata", "/"-separated: "03-墨渊阁/墨渊阁FAQ.md"

  bool operator==(const FAQDoc&) const = default;
};

struct FAQCategory {
  std::string ID;    // the folder name
  std::string Name;  // its display name (FAQDisplayName)
  std::vector<FAQDoc> Docs;

  bool operator==(const FAQCategory&) const = default;
};

// {"id","name","path"} and {"id","name","docs"}.
nlohmann::ordered_json ToJson(const FAQDoc& d);
nlohmann::ordered_json ToJson(const FAQCategory& c);

// A category folder's display name: a leading run of ASCII digits (possibly none) and the first "-"
// are dropped, then surrounding white space: "03-墨渊阁" -> "墨渊阁", "-x" -> "x", "v2-x" stays.
std::string FAQDisplayName(std::string_view folder);

class FAQService {
 public:
  // The documents built into the program.
  FAQService();
  // The documents given, by their path below "faqdata" ("README.md", "01-x/y.md"); for tests.
  explicit FAQService(std::map<std::string, std::string, std::less<>> docs);

  // Every top-level folder that holds at least one document directly (a name ending exactly in
  // ".md"), ordered by folder name in byte order, each with its documents in byte order of their ids.
  // Top-level files such as "README.md" are not listed.
  std::vector<FAQCategory> ListFAQCategories();
  // The text of the document at `path` (surrounding white space and one leading "/" removed); "" when
  // the path is empty, contains "..", does not end in ".md", or names no document.
  std::string GetFAQContent(std::string_view path);

 private:
  std::map<std::string, std::string, std::less<>> docs_;
};

}  // namespace pelora::app
