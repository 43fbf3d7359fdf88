// The XML walk over a stream of bytes that the office readers and previews share: the same start,
// character-data and end tokens as WalkXml over the whole part (documents/extract/xml_walk.h), but
// the part is parsed a segment at a time, so that a 64 MiB sheet is never held whole nor as one
// tree (a tree costs up to 16 times the bytes of a part made of tiny elements).
//
// A light scanner follows the bytes as they come and remembers the start tags still open. Once a
// segment has grown past its size, it is cut right after an element tag, and parsed by pugixml as
// the open start tags of the previous cut, the segment's bytes and end tags for what is still open;
// the walk leaves out the tokens of those added tags (their starts were given with an earlier
// segment, their ends come with a later one). pugixml's own parse decides every token: the scanner
// only chooses where to cut, and anything it does not follow (a DOCTYPE, an encoding other than
// UTF-8, a tag it cannot place, a segment pugixml does not accept) ends the cutting, and the rest of
// the part is parsed in one piece behind the open tags, which is what the whole-part parse does
// from that point on. A faulty part therefore gives the very tokens of the whole-part walk, with one
// bound: a part that cannot be cut is read at most kMaxUncutBytes past its last cut, and a longer
// one ends there as a fault ("XML part cannot be read in pieces"), so that no part costs more than
// a few segments' trees.
//
// Internal header of the document readers (it brings pugixml along).
#pragma once

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/extract/xml_walk.h"

namespace pelora::documents {

namespace xml_stream_detail {

inline constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata;
// Past these, open tags are no longer repeated in front of each segment (a part nested without
// end would make that quadratic): the rest is parsed in one piece.
inline constexpr size_t kMaxOpenTags = 256;
inline constexpr size_t kMaxOpenBytes = 64 * 1024;
// The most a part that cannot be cut is read past its last cut.
inline constexpr size_t kMaxUncutBytes = 4 * 1048576;

// Whether pugixml reads the part as UTF-8, judged from its first bytes as pugixml judges them: a
// UTF-16 or UTF-32 form, or a declaration naming another encoding, is not cut.
inline bool startsAsUtf8(std::string_view b) {
  if (b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xEF && static_cast<unsigned char>(b[1]) == 0xBB &&
      static_cast<unsigned char>(b[2]) == 0xBF) {
    return true;
  }
  for (size_t i = 0; i < 4 && i < b.size(); ++i) {
    const auto c = static_cast<unsigned char>(b[i]);
    if (c == 0 || c == 0xFE || c == 0xFF) return false;
  }
  if (!b.starts_with("<?xm")) return true;
  const size_t end = b.find("?>");
  if (end == std::string_view::npos) return false;
  const std::string_view decl = b.substr(0, end);
  const size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return true;
  const size_t q = decl.find_first_of("\"'", at);
  if (q == std::string_view::npos) return false;
  const size_t q2 = decl.find(decl[q], q + 1);
  if (q2 == std::string_view::npos) return false;
  std::string v(decl.substr(q + 1, q2 - q - 1));
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return v == "utf-8" || v == "utf8";
}

// One open element as the scanner saw it: its start tag as written and the length of its name.
struct OpenTag {
  std::string tag;
  size_t name_len = 0;
  std::string_view name() const { return std::string_view(tag).substr(1, name_len); }
};

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Walks the tree of one parsed segment in document order. The first `skip_starts` elements down
// the first-child path are the repeated open tags: their starts were given before.
//
// Which end tokens are given follows the whole-part walk, which gives none to the elements on the
// last-child path of a tree whose parse failed, even to those already closed there. So at a cut
// (`at_cut`) no element on the last-child path gets its end yet: the first `keep_open` of them
// are still open, and the ends of the closed ones wait in `pending`, to be given as soon as a later
// segment adds a node after them, or the part parses to its end; a failed parse with nothing added
// drops them. After a failed parse (`failed`) the whole last-child path gets no end, as in the
// whole-part walk. Answers false when the visitor ended the walk.
template <class Visitor>
bool walkSegment(const pugi::xml_document& doc, bool failed, bool at_cut, size_t skip_starts, size_t keep_open,
                 std::vector<std::string>& pending, Visitor& v) {
  std::vector<pugi::xml_node> first_path, last_path;
  for (pugi::xml_node n = doc.first_child(); n && first_path.size() < skip_starts; n = n.first_child()) {
    first_path.push_back(n);
  }
  if (at_cut || failed) {
    for (pugi::xml_node n = doc.last_child(); n; n = n.last_child()) last_path.push_back(n);
  }
  // Whether this segment added any node beyond the repeated open tags.
  bool added = false;
  pugi::xml_node parent = doc;
  for (const auto& p : first_path) {
    if (parent.first_child() != p || p.next_sibling()) added = true;
    parent = p;
  }
  if (parent.first_child()) added = true;
  if (added || (!at_cut && !failed)) {
    for (const auto& name : pending) {
      if (!v.End(name)) return false;
    }
    pending.clear();
  }

  auto starts = [&](const pugi::xml_node& n, size_t depth) {
    return !(depth <= first_path.size() && first_path[depth - 1] == n);
  };
  // Gives the end of `n`, holds it back, or leaves it out; false when the visitor ended the walk.
  auto end = [&](const pugi::xml_node& n, size_t depth) {
    if (depth <= last_path.size() && last_path[depth - 1] == n) {
      if (at_cut && depth > keep_open) pending.emplace_back(localName(n.name()));
      return true;
    }
    return v.End(localName(n.name()));
  };

  size_t depth = 1;  // of `node`; the document's children are at 1
  pugi::xml_node node = doc.first_child();
  while (node) {
    bool go_on = true;
    bool descend = false;
    switch (node.type()) {
      case pugi::node_element:
        if (starts(node, depth)) go_on = v.Start(localName(node.name()), node);
        descend = static_cast<bool>(node.first_child());
        if (go_on && !descend) go_on = end(node, depth);
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        go_on = v.Text(node.value());
        break;
      default:
        break;
    }
    if (!go_on) return false;
    if (descend) {
      node = node.first_child();
      ++depth;
      continue;
    }
    while (node && !node.next_sibling()) {
      node = node.parent();
      --depth;
      if (!node || node.type() == pugi::node_document) {
        node = pugi::xml_node();
        break;
      }
      if (!end(node, depth)) return false;
    }
    if (node) node = node.next_sibling();
  }
  return true;
}

}  // namespace xml_stream_detail

// Walks the XML read from `source` (`size_t Read(char* p, size_t n)`, 0 at the end) with the visitor
// of WalkXml, cutting segments of about `segment_bytes`. `stopped` tells whether the visitor ended
// the walk (the source is then left where it was). Answers the fault of the XML that ended the walk
// early (as WalkXml answers it), or Ok.
template <class Source, class Visitor>
Status StreamXml(Source& source, Visitor& v, bool& stopped, size_t segment_bytes = size_t{1} << 20) {
  using namespace xml_stream_detail;
  stopped = false;
  std::optional<std::string> fault;
  constexpr size_t kChunk = 64 * 1024;
  std::string buf;             // the bytes since the last cut
  std::string prefix;          // the open start tags at the last cut
  size_t prefix_depth = 0;
  std::vector<OpenTag> open;   // at `scan`
  std::vector<std::string> pending;  // ends held back at the cuts (walkSegment)
  size_t open_bytes = 0;
  size_t scan = 0;
  bool cutting = true;
  bool checked = false;
  bool eof = false;

  auto parseAndWalk = [&](std::string text, size_t keep_open, bool last, bool& ok) {
    pugi::xml_document doc;
    pugi::xml_parse_result res;
    res.status = pugi::status_ok;
    if (!text.empty()) res = doc.load_buffer_inplace(text.data(), text.size(), kParseOptions, pugi::encoding_auto);
    if (res.status == pugi::status_no_document_element) res.status = pugi::status_ok;
    ok = static_cast<bool>(res);
    if (!ok && !last) return true;  // not walked: the caller stops cutting
    if (!ok) fault = fmt::format("XML syntax error: {} at offset {}", res.description(), res.offset);
    if (!last) {
      // The tree must hold the open tags just as the scanner saw them.
      size_t i = 0;
      for (pugi::xml_node n = doc.first_child(); i < prefix_depth; n = n.first_child(), ++i) {
        if (!n || n.type() != pugi::node_element) {
          ok = false;
          return true;
        }
      }
      i = 0;
      for (pugi::xml_node n = doc.last_child(); i < keep_open; n = n.last_child(), ++i) {
        if (!n || n.type() != pugi::node_element || std::string_view(n.name()) != open[i].name()) {
          ok = false;
          return true;
        }
      }
    }
    return walkSegment(doc, !ok, !last, prefix_depth, keep_open, pending, v);
  };

  for (;;) {
    if (!eof) {
      const size_t old = buf.size();
      size_t got = 0;
      buf.resize_and_overwrite(old + kChunk, [&](char* p, size_t) {
        got = source.Read(p + old, kChunk);
        return old + got;
      });
      if (got == 0) eof = true;
    }
    if (!checked && (buf.size() >= 256 || eof)) {
      checked = true;
      cutting = startsAsUtf8(buf);
    }
    // Follow the tags as far as the bytes go.
    while (cutting && checked && scan < buf.size()) {
      const char* b = buf.data();
      const size_t n = buf.size();
      const void* lt = std::memchr(b + scan, '<', n - scan);
      if (!lt) {
        scan = n;
        break;
      }
      const size_t i = static_cast<size_t>(static_cast<const char*>(lt) - b);
      std::string_view rest(b + i, n - i);
      auto skipTo = [&](std::string_view end, size_t from) -> bool {
        const size_t at = rest.find(end, from);
        if (at == std::string_view::npos) return false;
        scan = i + at + end.size();
        return true;
      };
      if (rest.size() < 9) {
        scan = i;
        break;  // wait for more
      }
      bool element = false;
      if (rest[1] == '!') {
        if (rest.starts_with("<!--")) {
          if (!skipTo("-->", 4)) {
            scan = i;
            break;
          }
        } else if (rest.starts_with("<![CDATA[")) {
          if (!skipTo("]]>", 9)) {
            scan = i;
            break;
          }
        } else {
          cutting = false;  // a DOCTYPE
        }
      } else if (rest[1] == '?') {
        if (!skipTo("?>", 2)) {
          scan = i;
          break;
        }
      } else if (rest[1] == '/') {
        const size_t gt = rest.find('>', 2);
        if (gt == std::string_view::npos) {
          scan = i;
          break;
        }
        std::string_view name = rest.substr(2, gt - 2);
        while (!name.empty() && isSpace(name.back())) name.remove_suffix(1);
        if (open.empty() || open.back().name() != name) {
          cutting = false;
        } else {
          open_bytes -= open.back().tag.size();
          open.pop_back();
          scan = i + gt + 1;
          element = true;
        }
      } else {
        size_t k = 1;
        while (k < rest.size() && !isSpace(rest[k]) && rest[k] != '/' && rest[k] != '>') ++k;
        const size_t name_len = k - 1;
        char quote = 0;
        for (; k < rest.size(); ++k) {
          const char c = rest[k];
          if (quote) {
            if (c == quote) quote = 0;
          } else if (c == '"' || c == '\'') {
            quote = c;
          } else if (c == '>') {
            break;
          }
        }
        if (k == rest.size()) {
          scan = i;
          break;
        }
        if (name_len == 0) {
          cutting = false;
        } else {
          if (rest[k - 1] != '/') {
            open.push_back({std::string(rest.substr(0, k + 1)), name_len});
            open_bytes += k + 1;
            if (open.size() > kMaxOpenTags || open_bytes > kMaxOpenBytes) cutting = false;
          }
          scan = i + k + 1;
          element = true;
        }
      }
      if (cutting && element && scan >= segment_bytes && !open.empty()) {
        // Cut here: this segment, closed behind, is parsed and walked now.
        std::string text;
        text.reserve(prefix.size() + scan + open_bytes);
        text += prefix;
        text.append(buf, 0, scan);
        for (size_t o = open.size(); o-- > 0;) {
          text += "</";
          text += open[o].name();
          text += '>';
        }
        bool ok = true;
        if (!parseAndWalk(std::move(text), open.size(), false, ok)) {
          stopped = true;
          return Ok();
        }
        if (!ok) {
          cutting = false;
          break;
        }
        buf.erase(0, scan);
        scan = 0;
        prefix.clear();
        for (const auto& o : open) prefix += o.tag;
        prefix_depth = open.size();
      }
    }
    if (eof) break;
    if (!cutting && checked && buf.size() > kMaxUncutBytes) {
      fault = "XML part cannot be read in pieces";
      break;
    }
  }
  std::string text;
  text.reserve(prefix.size() + buf.size());
  text += prefix;
  text += buf;
  buf = std::string();
  bool ok = true;
  const std::optional<std::string> uncut = std::move(fault);
  fault.reset();
  if (!parseAndWalk(std::move(text), 0, true, ok)) {
    stopped = true;
    return Ok();
  }
  if (fault) return Fail(*fault);
  if (uncut) return Fail(*uncut);
  return Ok();
}

// StreamXml for walks that keep whatever came before a fault: true when the bytes ran out (or a
// fault ended the walk), false when the visitor ended it.
template <class Source, class Visitor>
bool WalkXmlStream(Source& source, Visitor& v, size_t segment_bytes = size_t{1} << 20) {
  bool stopped = false;
  (void)StreamXml(source, v, stopped, segment_bytes);
  return !stopped;
}

}  // namespace pelora::documents
