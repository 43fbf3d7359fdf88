/*
 * Reads a bookmark export into folders and finds a category name for each link in them.
 * ParseNetscapeBookmarks builds the folder list; NavClassifyWithAI flattens it in folder order,
 * sends numbered lines through chatOnce and reads the reply with ParseNavAICategories, where the
 * line number is the sole tie between a name and its bookmark. A missing name, or one that
 * ValidNavAICategory turns down, is replaced through NavDomainCategory, which looks up the host
 * from NavURLHost. The domain table is constant and is the one thing that outlives a call.
 */
#include "tool_runtime/nav/nav_classify.h"

#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/http/client.h"
#include "foundation/log/logger.h"
#include "runtime/json.h"
#include "runtime/text.h"
#include "tool_runtime/nav/nav_store.h"

namespace pelora::tool_runtime::nav {
namespace {

constexpr size_t kBatch = 40;
constexpr size_t kMaxReply = 16u << 20;

// Holds views, not copies: the table is filled from string literals, which last as long as the
// program. Text from a temporary string would dangle here.
struct DomainRow {
  std::string_view category;
  std::vector<std::string_view> domains;
};

// The well-known domains, 69 in 12 rows; a listed subdomain (v.qq.com, tieba.baidu.com,
// aws.amazon.com, scholar.google.com) wins over its parent by its length.
const std::vector<DomainRow>& domainTable() {
  static const std::vector<DomainRow> rows = {
      {"代码托管", {"github.com", "gitee.com", "gitlab.com", "bitbucket.org"}},
      {"技术社区", {"stackoverflow.com", "segmentfault.com", "juejin.cn", "csdn.net", "cnblogs.com", "oschina.net", "v2ex.com"}},
      {"搜索引擎", {"google.com", "bing.com", "baidu.com", "duckduckgo.com", "sogou.com", "so.com"}},
      {"包管理", {"npmjs.com", "pypi.org", "central.sonatype.com", "nuget.org", "rubygems.org", "crates.io"}},
      {"AI 工具", {"chatgpt.com", "claude.ai", "deepseek.com", "kimi.moonshot.cn", "doubao.com", "qwen.ai", "yuanbao.tencent.com"}},
      {"视频", {"youtube.com", "iqiyi.com", "youku.com", "v.qq.com", "douyin.com", "bilibili.com"}},
      {"购物", {"taobao.com", "jd.com", "tmall.com", "pinduoduo.com", "amazon.com", "suning.com"}},
      {"社交", {"weibo.com", "xiaohongshu.com", "zhihu.com", "tieba.baidu.com", "douban.com"}},
      {"邮箱", {"mail.163.com", "mail.126.com", "qq.com", "gmail.com", "outlook.com", "foxmail.com"}},
      {"云服务", {"aliyun.com", "alibabacloud.com", "cloud.tencent.com", "huaweicloud.com", "aws.amazon.com", "azure.microsoft.com"}},
      {"学术", {"cnki.net", "wanfangdata.com.cn", "arxiv.org", "scholar.google.com"}},
      {"出行生活", {"12306.cn", "ctrip.com", "qunar.com", "tuniu.com", "meituan.com", "dianping.com"}},
  };
  return rows;
}

// ParseNavAICategories reads exactly this shape, an array of objects with "i" and "c", so the two
// change together. Six Chinese characters take 18 bytes in UTF-8, within the 24 that
// ValidNavAICategory allows.
constexpr std::string_view kSystemPrompt =
    "你是书签分类助手。请为每个网址给出一个简短的中文分类名（2 到 6 个字），例如：代码托管、AI工具、视频、购物、学术、"
    "新闻、设计。只输出 JSON 数组，每个元素为 {\"i\": 行号, \"c\": \"分类名\"}，不要输出任何其他文字。";

struct Bookmark {
  std::string folder, title, url;
};

// Makes a single attempt, without retry. The body is parsed before the status is judged so that an
// error reply can supply its own message; a body that is not JSON is therefore reported as a parse
// failure, with the status in the text.
Result<std::string> chatOnce(const foundation::HttpClient& client, const NavLLMConfig& model,
                             const std::string& system, const std::string& user) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  for (auto [role, text] : {std::pair<const char*, const std::string*>{"system", &system}, {"user", &user}}) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    json::Put(m, "content", *text);
    json::Put(m, "role", role);
    messages.push_back(std::move(m));
  }
  body["messages"] = std::move(messages);
  json::Put(body, "model", model.Model);
  // The body is parsed below as one JSON document, which a streamed reply would not be.
  json::Put(body, "stream", false);
  foundation::HttpRequest req;
  req.method = "POST";
  req.url = model.APIURL;
  req.body = json::Dump(body);
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + model.APIKey}};
  req.origin_only_headers = {"Authorization"};
  auto res = client.Fetch(req, kMaxReply);
  if (!res) return Fail(Error::WithCause(fmt::format("网络请求失败: {}", res.error()), res.error()));
  auto parsed = json::Parse(res->body);
  std::string content, message;
  bool has_choice = false;
  Status shape = Ok();
  if (parsed) {
    // The type checks come before each access, and the catch turns whatever the JSON library still
    // throws into a failed Status instead of letting it leave the function.
    try {
      if (parsed->is_object()) {
        if (auto c = parsed->find("choices"); c != parsed->end() && c->is_array() && !c->empty()) {
          has_choice = true;
          const auto& first = (*c)[0];
          if (first.is_object() && first.contains("message") && first["message"].is_object()) {
            if (auto ct = first["message"].find("content"); ct != first["message"].end() && ct->is_string()) {
              content = ct->get<std::string>();
            }
          }
        }
        if (auto e = parsed->find("error"); e != parsed->end() && e->is_object()) {
          if (auto m = e->find("message"); m != e->end() && m->is_string()) message = m->get<std::string>();
        }
      } else if (!parsed->is_null()) {
        // A top-level array, string or number ends here. A bare null does not: it leaves the shape
        // Ok and is then judged by the status, as an empty reply or an "unknown" API error.
        shape = Fail("response is not an object");
      }
    } catch (const std::exception& ex) {
      shape = Fail(ex.what());
    }
  } else {
    shape = Fail(parsed.error());
  }
  if (!shape) {
    return Fail(Error::WithCause(fmt::format("解析响应失败(HTTP {}): {}", res->status, shape.error()), shape.error()));
  }
  if (res->status == 200) {
    if (!has_choice || text::TrimSpace(content).empty()) return Fail("空响应");
    return content;
  }
  return Failf("API 错误(HTTP {}): {}", res->status, message.empty() ? "unknown" : message);
}

// Works in one pass and never rescans its output, so "&amp;lt;" becomes the text "&lt;" and not
// "<". Whatever is not recognized stays as it was written.
std::string decodeEntities(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    const size_t semi = s.find(';', i);
    // The longest numeric forms, "&#1114111;" and "&#x10FFFF;", have their semicolon 9 bytes after
    // the ampersand, so 10 is enough, and a bare "&" does not pair with a semicolon far behind it.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i++];
      continue;
    }
    const std::string_view ent = s.substr(i + 1, semi - i - 1);
    std::optional<char32_t> cp;
    if (ent == "amp") cp = '&';
    else if (ent == "lt") cp = '<';
    else if (ent == "gt") cp = '>';
    else if (ent == "quot") cp = '"';
    else if (ent == "apos" || ent == "#39") cp = '\'';
    else if (ent == "nbsp") cp = 0xA0;
    else if (ent.size() > 1 && ent[0] == '#') {
      const bool hex = ent[1] == 'x' || ent[1] == 'X';
      const std::string digits(ent.substr(hex ? 2 : 1));
      char* end = nullptr;
      const unsigned long v = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      // The whole text must be digits: "&#x41;" gives 65, while "&#12a;" stays as text. A number
      // too large for strtoul comes back as ULONG_MAX and fails the upper bound.
      if (!digits.empty() && end && *end == '\0' && v > 0 && v <= 0x10FFFF) cp = static_cast<char32_t>(v);
    }
    if (!cp) {
      // Only the ampersand is copied, so an entity starting inside the rejected stretch is still
      // found: "a&b&lt;" first tries "b&lt", then yields "a&b<".
      out += s[i++];
      continue;
    }
    out += text::EncodeUtf8(*cp);
    i = semi + 1;
  }
  return out;
}

// Changes bytes in place and leaves non-ASCII ones alone, so the length stays the same. attr and
// ParseNetscapeBookmarks depend on this when they search the lowered copy and cut from the
// original at the same offsets.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The value of attribute `name` inside a tag's text, or nullopt.
std::optional<std::string> attr(std::string_view tag, std::string_view name) {
  // The search runs on the lowered copy, so `name` must be given in lower case; the value is cut
  // from `tag` and keeps its case, which matters in URL paths.
  const std::string lower = lowerAscii(tag);
  size_t at = 0;
  while ((at = lower.find(name, at)) != std::string::npos) {
    // Whitespace must precede the name, or "data-href=" would be taken for "href=".
    const bool boundary = at > 0 && (lower[at - 1] == ' ' || lower[at - 1] == '\t' || lower[at - 1] == '\n');
    size_t p = at + name.size();
    while (p < lower.size() && lower[p] == ' ') ++p;
    if (!boundary || p >= lower.size() || lower[p] != '=') {
      at += name.size();
      continue;
    }
    ++p;
    while (p < lower.size() && lower[p] == ' ') ++p;
    if (p >= tag.size()) return std::nullopt;
    const char q = tag[p];
    if (q == '"' || q == '\'') {
      const size_t end = tag.find(q, p + 1);
      // Without a closing quote the value runs to the end of the tag.
      return decodeEntities(tag.substr(p + 1, end == std::string_view::npos ? std::string_view::npos : end - p - 1));
    }
    const size_t end = tag.find_first_of(" \t\n>", p);
    return decodeEntities(tag.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p));
  }
  return std::nullopt;
}

}  // namespace

std::string NavURLHost(std::string_view url) {
  std::string u(text::TrimSpace(url));
  if (u.find("://") == std::string::npos) u = "https://" + u;
  CURLU* h = curl_url();
  if (!h) return {};
  std::string host;
  // The flag lets libcurl split URLs whose scheme it cannot transfer, such as a browser's own
  // pages; without it they would give no host.
  if (curl_url_set(h, CURLUPART_URL, u.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(h, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
      host = part;
      curl_free(part);
    }
  }
  curl_url_cleanup(h);
  host = text::ToLower(host);
  if (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

std::string NavDomainCategory(std::string_view url) {
  const std::string host = NavURLHost(url);
  if (host.empty()) return {};
  std::string_view best_cat;
  size_t best_len = 0;
  for (const auto& row : domainTable()) {
    for (std::string_view d : row.domains) {
      // A suffix counts only after a dot: "gist.github.com" has one at index 15 - 10 - 1 = 4 and
      // matches "github.com", while "notgithub.com" does not.
      const bool match = host == d || (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.');
      // Length decides, not row order: for "v.qq.com" the 8-byte entry beats "qq.com" with 6,
      // wherever the two rows stand.
      if (match && d.size() > best_len) {
        best_len = d.size();
        best_cat = row.category;
      }
    }
  }
  return std::string(best_cat);
}

bool ValidNavAICategory(std::string_view name) {
  // The limit counts bytes: 24 is eight Chinese characters at three bytes each.
  if (name.empty() || name.size() > 24) return false;
  if (name.find_first_of("\n\r\"\\") != std::string_view::npos) return false;
  // A model that answers "未分类" has not decided, so the name is refused and the domain table gets
  // its chance.
  return name.find("未分类") == std::string_view::npos;
}

// Strict about types: one element that is no object, or has a wrongly typed "i" or "c", discards
// the whole reply. Null elements and null fields are tolerated.
std::vector<std::pair<int64_t, std::string>> ParseNavAICategories(std::string_view reply) {
  std::string t(reply);
  size_t pos = 0;
  // `pos` stays put after an erase, so the text that moved up is searched next.
  while ((pos = t.find("```", pos)) != std::string::npos) {
    size_t len = 3;
    if (t.compare(pos + 3, 4, "json") == 0) len = 7;
    t.erase(pos, len);
  }
  // Cuts from the first "[" to the last "]", which drops any prose the model wrote around the
  // array.
  const size_t open = t.find('['), close = t.rfind(']');
  if (open == std::string::npos || close == std::string::npos || open >= close) return {};
  auto parsed = json::Parse(std::string_view(t).substr(open, close - open + 1));
  if (!parsed || !parsed->is_array()) return {};
  std::map<int64_t, std::string> answers;
  for (const auto& el : *parsed) {
    if (el.is_null()) continue;
    if (!el.is_object()) return {};
    int64_t i = 0;
    std::string c;
    if (auto it = el.find("i"); it != el.end() && !it->is_null()) {
      if (!it->is_number_integer()) return {};
      i = it->get<int64_t>();
    }
    if (auto it = el.find("c"); it != el.end() && !it->is_null()) {
      if (!it->is_string()) return {};
      c = it->get<std::string>();
    }
    // A missing "i" is still 0 and is dropped here. A repeated number keeps its last name, and a
    // missing "c" leaves an empty name that ValidNavAICategory later refuses.
    if (i > 0) answers[i] = std::string(text::TrimSpace(c));
  }
  return {answers.begin(), answers.end()};
}

NavAIResult NavClassifyWithAI(const NavLLMConfig& model, const std::vector<NetscapeFolder>& folders,
                              const NavProgress& progress, const NavClassifyOptions& options) {
  // The position in this flat list is also the index into Categories, so folder and item order
  // must not change on the way.
  std::vector<Bookmark> marks;
  for (const auto& f : folders) {
    for (const auto& it : f.Items) marks.push_back({f.Name, it.Title, it.URL});
  }
  NavAIResult out;
  if (marks.empty()) return out;
  out.Categories.assign(marks.size(), "");
  foundation::HttpClientOptions ho;
  ho.timeout = options.timeout;
  foundation::HttpClient client(ho);
  const std::string system(kSystemPrompt);
  for (size_t j = 0; j < marks.size(); j += kBatch) {
    const size_t e = std::min(marks.size(), j + kBatch);
    std::string user;
    for (size_t k = j; k < e; ++k) {
      user += fmt::format("{}. {} | {} | {}\n", k - j + 1, marks[k].title, marks[k].url, marks[k].folder);
    }
    std::map<int64_t, std::string> answers;
    auto reply = chatOnce(client, model, system, user);
    if (!reply) {
      // `answers` stays empty after a failure, so the loop below sends the whole batch to the
      // domain table. The logged range excludes its end: the first full batch reads 0-40.
      if (options.logger) options.logger->Warn(fmt::format("[NavAI] batch {}-{} LLM failed: {}", j, e, reply.error()));
    } else {
      for (auto& [i, c] : ParseNavAICategories(*reply)) answers[i] = std::move(c);
    }
    for (size_t k = j; k < e; ++k) {
      auto it = answers.find(static_cast<int64_t>(k - j + 1));
      if (it != answers.end() && ValidNavAICategory(it->second)) {
        out.Categories[k] = it->second;
        ++out.AICount;
        continue;
      }
      std::string cat = NavDomainCategory(marks[k].url);
      out.Categories[k] = cat.empty() ? std::string(kUncategorized) : cat;
      out.Fallback = true;
    }
    // Called after failed batches too, so the count always reaches the total: 100 bookmarks report
    // 40, 80 and 100.
    if (progress) progress(static_cast<int64_t>(e), static_cast<int64_t>(marks.size()));
  }
  return out;
}

// Walks the tags of a lowered copy and keeps a stack of open lists. Folders are referred to by
// index because push_back may move the vector's elements and would leave pointers dangling.
std::vector<NetscapeFolder> ParseNetscapeBookmarks(std::string_view html) {
  std::vector<NetscapeFolder> folders;
  std::vector<size_t> open;  // indexes of the folders whose list is open
  std::optional<size_t> root;
  const std::string lower = lowerAscii(html);
  size_t pos = 0;
  bool pending_h3 = false;
  while ((pos = lower.find('<', pos)) != std::string::npos) {
    const size_t end = lower.find('>', pos);
    // A tag cut off at the end of the text stops the walk; what was read before it is still
    // returned.
    if (end == std::string::npos) break;
    const std::string_view tag = std::string_view(lower).substr(pos + 1, end - pos - 1);
    if (tag.starts_with("h3")) {
      const size_t close = lower.find("</h3", end);
      const std::string_view name = html.substr(end + 1, (close == std::string::npos ? html.size() : close) - end - 1);
      folders.push_back({decodeEntities(text::TrimSpace(name)), {}});
      pending_h3 = true;
      // Resumes at the closing tag, so markup inside the heading is not read as tags of its own.
      pos = close == std::string::npos ? end + 1 : close;
      continue;
    }
    if (tag.starts_with("dl")) {
      // A list opens the folder named just before it; a list without heading belongs to its parent.
      open.push_back(pending_h3 ? folders.size() - 1 : (open.empty() ? SIZE_MAX : open.back()));
      pending_h3 = false;
    } else if (tag.starts_with("/dl")) {
      // A surplus closing tag is ignored instead of popping an empty stack.
      if (!open.empty()) open.pop_back();
    } else if (tag.starts_with("a ") || tag.starts_with("a\t") || tag.starts_with("a\n")) {
      const std::string_view raw = html.substr(pos + 1, end - pos - 1);
      auto href = attr(raw, "href");
      const size_t close = lower.find("</a", end);
      const std::string_view title = html.substr(end + 1, (close == std::string::npos ? html.size() : close) - end - 1);
      if (href) {
        size_t target;
        if (!open.empty() && open.back() != SIZE_MAX) {
          target = open.back();
        } else {
          // The unnamed folder is made at most once, at the first link that needs it, and takes
          // its place in the order there.
          if (!root) {
            root = folders.size();
            folders.push_back({"", {}});
          }
          target = *root;
        }
        folders[target].Items.push_back({decodeEntities(text::TrimSpace(title)), *href, attr(raw, "icon").value_or("")});
      }
      pos = close == std::string::npos ? end + 1 : close;
      continue;
    }
    pos = end + 1;
  }
  // Must wait until the walk is over: erasing earlier would shift the indexes held in `open` and
  // `root`.
  std::erase_if(folders, [](const NetscapeFolder& f) { return f.Items.empty(); });
  return folders;
}

}  // namespace pelora::tool_runtime::nav
