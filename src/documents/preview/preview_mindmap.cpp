// XMind (JSON and the older XML content), FreeMind and OPML as one tree of titled nodes, handed to
// the front end as JSON text. The tree is a flat table of nodes and is built, converted and written
// without recursion: a hostile file may nest without end, and no depth of it may overflow the stack.
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "documents/extract/xml_walk.h"
#include "documents/extract/zip_package.h"
#include "documents/preview/preview_registry.h"
#include "runtime/json.h"
#include "runtime/text.h"

namespace pelora::documents {

using text::TrimSpace;

using foundation::PreviewData;

namespace {

// Nodes by index; the first node added is the root.
struct MindTree {
  std::vector<std::string> titles;
  std::vector<std::vector<uint32_t>> children;

  bool empty() const { return titles.empty(); }
  uint32_t add(std::string title) {
    titles.push_back(std::move(title));
    children.emplace_back();
    return static_cast<uint32_t>(titles.size() - 1);
  }
  uint32_t addChild(uint32_t parent, std::string title) {
    const uint32_t id = add(std::move(title));
    children[parent].push_back(id);
    return id;
  }
};

// {"title":…,"children":[…]}, "children" left out of leaves.
std::string writeTree(const MindTree& t) {
  std::string out;
  auto open = [&](uint32_t n) {
    out += "{\"title\":";
    json::AppendString(out, t.titles[n], false);
    if (t.children[n].empty()) {
      out += '}';
      return false;
    }
    out += ",\"children\":[";
    return true;
  };
  std::vector<std::pair<uint32_t, size_t>> stack;  // node, next child
  if (open(0)) stack.emplace_back(0, 0);
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    const auto& kids = t.children[node];
    if (next == kids.size()) {
      out += "]}";
      stack.pop_back();
      continue;
    }
    if (next > 0) out += ',';
    const uint32_t child = kids[next++];
    if (open(child)) stack.emplace_back(child, 0);
  }
  return out;
}

// ---- XMind JSON ----

std::string titleOf(const nlohmann::json& topic) {
  auto it = topic.find("title");
  return it != topic.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The topic and its attached, then detached, children to any depth.
void xmindToNode(const nlohmann::json& root_topic, MindTree& tree) {
  std::vector<std::pair<const nlohmann::json*, uint32_t>> work;  // topic, its node
  work.emplace_back(&root_topic, tree.add(titleOf(root_topic)));
  while (!work.empty()) {
    auto [topic, node] = work.back();
    work.pop_back();
    auto ch = topic->find("children");
    if (ch == topic->end() || !ch->is_object()) continue;
    for (const char* kind : {"attached", "detached"}) {
      auto list = ch->find(kind);
      if (list == ch->end() || !list->is_array()) continue;
      for (const auto& sub : *list) {
        if (!sub.is_object()) continue;
        work.emplace_back(&sub, tree.addChild(node, titleOf(sub)));
      }
    }
  }
}

Result<MindTree> readXmindJSON(const std::string& text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  std::vector<const nlohmann::json*> sheets;
  if (doc->is_array()) {
    for (const auto& s : *doc) sheets.push_back(&s);
  } else if (doc->is_object()) {
    sheets.push_back(&*doc);
  } else {
    return Fail("xmind content is neither a list of sheets nor a sheet");
  }
  if (sheets.empty() || !sheets[0]->is_object()) return Fail("xmind 内容为空");
  auto root = sheets[0]->find("rootTopic");
  if (root == sheets[0]->end() || !root->is_object()) return Fail("xmind 内容为空");
  MindTree tree;
  xmindToNode(*root, tree);
  if (sheets.size() > 1) tree.addChild(0, fmt::format("（共 {} 个画布，仅显示第 1 个）", sheets.size()));
  return tree;
}

// ---- XMind XML ----

struct XmindXml {
  MindTree tree;
  std::vector<int64_t> stack;  // node index, -1 for a dropped topic
  bool gathering = false;
  std::string title;

  bool Start(std::string_view local, const pugi::xml_node&) {
    if (local == "topic") {
      int64_t id = -1;
      if (!stack.empty()) {
        if (stack.back() >= 0) id = tree.addChild(static_cast<uint32_t>(stack.back()), "");
      } else if (tree.empty()) {
        id = tree.add("");
      }
      stack.push_back(id);
    } else if (local == "title") {
      title.clear();
      gathering = true;
    }
    return true;
  }
  bool End(std::string_view local) {
    if (local == "title") {
      if (!stack.empty() && stack.back() >= 0) {
        tree.titles[static_cast<size_t>(stack.back())] = std::string(TrimSpace(title));
      }
      gathering = false;
    } else if (local == "topic" && !stack.empty()) {
      stack.pop_back();
    }
    return true;
  }
  bool Text(std::string_view data) {
    if (gathering) title.append(data);
    return true;
  }
};

Result<MindTree> readXmindXML(std::string text) {
  XmindXml w;
  (void)WalkXml(text, std::nullopt, w);  // a fault ends the walk; the tree so far is the answer
  if (w.tree.empty()) return Fail("xmind 内容为空");
  return std::move(w.tree);
}

Result<MindTree> parseXmind(const std::string& path) {
  auto pkg = ZipPackage::Open(path);
  if (!pkg) return Fail(pkg.error());
  for (const auto& name : (*pkg)->Names()) {
    if (name != "content.json" && name != "content.xml") continue;
    auto reader = (*pkg)->OpenEntry(name, false);
    if (!reader) return Fail(reader.error());
    // Cut at the cap without notice: cut JSON then fails as invalid, cut XML keeps what it holds.
    EntryBytes got = ZipPackage::ReadAll(**reader, kZipEntryCap);
    return name == "content.json" ? readXmindJSON(got.data) : readXmindXML(std::move(got.data));
  }
  return Fail("xmind 包中未找到 content.json/content.xml");
}

// ---- FreeMind, OPML ----

struct AttrTree {
  std::string_view element;
  std::string_view attribute;
  MindTree tree;
  std::vector<uint32_t> stack;

  bool Start(std::string_view local, const pugi::xml_node& el) {
    if (local != element) return true;
    std::string title;
    for (pugi::xml_attribute a = el.first_attribute(); a; a = a.next_attribute()) {
      if (localName(a.name()) != attribute) continue;
      std::string_view v = TrimSpace(a.value());
      if (!v.empty()) {
        title = std::string(v);
        break;
      }
    }
    uint32_t id;
    if (!stack.empty()) {
      id = tree.addChild(stack.back(), std::move(title));
    } else if (!tree.empty()) {
      id = tree.addChild(0, std::move(title));  // a later top-level element follows the root's children
    } else {
      id = tree.add(std::move(title));
    }
    stack.push_back(id);
    return true;
  }
  bool End(std::string_view local) {
    if (local == element && !stack.empty()) stack.pop_back();
    return true;
  }
  bool Text(std::string_view) { return true; }
};

Result<MindTree> parseAttrTreeMultiRoot(std::string xml, std::string_view element, std::string_view attribute) {
  AttrTree w{element, attribute};
  // A broken file still gives the nodes read before the break; none is answered below.
  (void)WalkXml(xml, std::nullopt, w);
  if (w.tree.empty()) return Failf("文件中未找到 {} 节点", element);
  return std::move(w.tree);
}

Result<MindTree> parseMindmap(std::string_view ext, const std::string& path, int64_t read_limit) {
  if (ext == ".xmind") return parseXmind(path);
  auto bytes = readFileLimited(path, read_limit);
  if (!bytes) return Fail(bytes.error());
  if (ext == ".mm") return parseAttrTreeMultiRoot(std::move(*bytes), "node", "TEXT");
  return parseAttrTreeMultiRoot(std::move(*bytes), "outline", "text");
}

}  // namespace

Result<std::string> parseMindmapJSON(std::string_view ext, const std::string& path, int64_t read_limit) {
  auto tree = parseMindmap(ext, path, read_limit);
  if (!tree) return Fail(tree.error());
  return writeTree(*tree);
}

PreviewData previewMindmap(const RenderEnv& env, const std::string& path, PreviewData data, bool) {
  auto text = parseMindmapJSON(previewExt(path), path, env.read_limit);
  if (!text) {
    env.Warn(fmt::format("[Preview] 解析思维导图失败: {}, err: {}", path, text.error().Text()));
    data.Error = fmt::format("解析思维导图失败: {}", text.error().Text());
    return data;
  }
  data.CanPreview = true;
  data.Content = std::move(*text);
  return data;
}

}  // namespace pelora::documents
