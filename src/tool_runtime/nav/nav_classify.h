// Categories for imported browser bookmarks: a chat model names one per bookmark, in batches of 40;
// a bookmark it leaves unanswered or answers badly takes the category of its web domain from a
// built-in table, else "未分类". Only titles, addresses and folder names travel, and only to the
// chosen model's address.
//
// Runs in the caller's thread, batch after batch; shares nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.h"
#include "tool_runtime/nav/nav_llm.h"

namespace pelora::foundation {
class Logger;
}

namespace pelora::tool_runtime::nav {

struct NetscapeItem {
  std::string Title, URL, Icon;
};
struct NetscapeFolder {
  std::string Name;
  std::vector<NetscapeItem> Items;
};

struct NavAIResult {
  std::vector<std::string> Categories;  // one per bookmark, folders in order
  bool Fallback = false;                // some category came from the domain table or "未分类"
  int64_t AICount = 0;                  // categories the model gave
};

struct NavClassifyOptions {
  Duration timeout = std::chrono::seconds(60);  // per request
  std::shared_ptr<foundation::Logger> logger;
};

using NavProgress = std::function<void(int64_t done, int64_t total)>;

// Never fails: a failed batch falls back bookmark by bookmark (a warning names the batch and error).
NavAIResult NavClassifyWithAI(const NavLLMConfig& model, const std::vector<NetscapeFolder>& folders,
                              const NavProgress& progress = nullptr, const NavClassifyOptions& options = {});

// The host of a URL without port, lower-cased, without a leading "www." ("https://" assumed when the
// text has no scheme); "" when it does not parse.
std::string NavURLHost(std::string_view url);
// The domain table's category for a URL (the longest matching domain wins), or "".
std::string NavDomainCategory(std::string_view url);
// Answers from a model's reply: number (from 1) -> trimmed name; empty when the reply holds none.
std::vector<std::pair<int64_t, std::string>> ParseNavAICategories(std::string_view reply);
bool ValidNavAICategory(std::string_view name);

// A Netscape bookmark file read leniently: each H3 heading opens a folder, each A HREF link is an
// item of the innermost open folder (links before any heading go to a folder named ""), entities
// decoded. Folders without links are left out.
std::vector<NetscapeFolder> ParseNetscapeBookmarks(std::string_view html);

}  // namespace pelora::tool_runtime::nav
