// The XML token walk of the package readers: an entry's bytes are parsed in place into a tree and
// walked iteratively as start-element, character-data and end-element tokens by local name (the
// prefix is dropped), with entities and character references resolved and CDATA delivered as text.
// A DOCTYPE is skipped and nothing external is ever loaded.
//
// A document that fails to parse is walked as far as it was read: elements still open at the point
// of failure get no end token, and the walk then answers the parse failure, as a streaming
// tokeniser would. Internal header of the extractor (it brings pugixml along).
#pragma once

#include <pugixml.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace pelora::documents {

inline std::string_view localName(const char* name) {
  std::string_view s(name);
  const size_t colon = s.rfind(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

// The value of the attribute whose local name is `local`, or "".
inline std::string_view localAttr(const pugi::xml_node& el, std::string_view local) {
  for (pugi::xml_attribute a = el.first_attribute(); a; a = a.next_attribute()) {
    if (localName(a.name()) == local) return a.value();
  }
  return {};
}

// Parses `buf` (modified in place, and referenced by the tree while the walk runs) and walks it.
// The visitor has `bool Start(std::string_view local, const pugi::xml_node& el)`,
// `bool End(std::string_view local)` and `bool Text(std::string_view data)`; any of them answering
// false ends the walk, which then answers Ok. `read_err`, a failure of reading the bytes (the
// inflation cap), is the tokeniser's failure at the end of the bytes that were read.
template <class Visitor>
Status WalkXml(std::string& buf, const std::optional<Error>& read_err, Visitor& v) {
  pugi::xml_document doc;
  const unsigned opts = pugi::parse_default | pugi::parse_ws_pcdata;
  pugi::xml_parse_result res;
  res.status = pugi::status_ok;
  if (!buf.empty()) res = doc.load_buffer_inplace(buf.data(), buf.size(), opts, pugi::encoding_auto);
  // Nothing but white space or a prolog is an empty document, not a malformed one.
  if (res.status == pugi::status_no_document_element) res.status = pugi::status_ok;
  const bool failed = !res || read_err.has_value();

  // Elements on the last-child path were still open when a failed parse stopped.
  std::vector<pugi::xml_node> open_at_failure;
  if (failed) {
    for (pugi::xml_node n = doc.last_child(); n; n = n.last_child()) open_at_failure.push_back(n);
  }
  auto closes = [&](const pugi::xml_node& n) {
    if (!failed) return true;
    for (const auto& o : open_at_failure)
      if (o == n) return false;
    return true;
  };

  pugi::xml_node node = doc.first_child();
  while (node) {
    bool go_on = true;
    bool descend = false;
    switch (node.type()) {
      case pugi::node_element:
        go_on = v.Start(localName(node.name()), node);
        descend = static_cast<bool>(node.first_child());
        if (go_on && !descend && closes(node)) go_on = v.End(localName(node.name()));
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        go_on = v.Text(node.value());
        break;
      default:
        break;
    }
    if (!go_on) return Ok();
    if (descend) {
      node = node.first_child();
      continue;
    }
    // Next sibling, or up through the parents, closing each.
    while (node && !node.next_sibling()) {
      node = node.parent();
      if (!node || node.type() == pugi::node_document) {
        node = pugi::xml_node();
        break;
      }
      if (closes(node) && !v.End(localName(node.name()))) return Ok();
    }
    if (node) node = node.next_sibling();
  }
  if (read_err) return Fail(*read_err);
  if (!res) return Failf("XML syntax error: {} at offset {}", res.description(), res.offset);
  return Ok();
}

}  // namespace pelora::documents
