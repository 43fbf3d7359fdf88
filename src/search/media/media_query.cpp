/*
 * Decides from word lists and a few text tests whether a query should reach the media search, and
 * supplies the lists that name a media kind. The tests in isMediaQuery run in a fixed order and
 * the first that applies decides, so a media word outranks a general-question word. Each list is
 * built on first use and handed out by reference after that.
 */
#include "search/media/media_query.h"

#include <string>

#include "runtime/text.h"

namespace pelora::search {

namespace {

bool containsAny(std::string_view s, const std::vector<std::string_view>& words) {
  for (auto w : words) {
    if (s.find(w) != std::string_view::npos) return true;
  }
  return false;
}

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A letter or digit followed by at least one letter, digit, "_", "-" or ".".
bool hasIdentifierToken(std::string_view s) {
  // The bound i + 1 < size gives empty and one-character texts no match; "v2" matches and "a b"
  // does not.
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    const char n = s[i + 1];
    if (isAsciiAlnum(s[i]) && (isAsciiAlnum(n) || n == '_' || n == '-' || n == '.')) return true;
  }
  return false;
}

bool hasHan(std::string_view s) {
  for (char32_t c : text::DecodeUtf8(s)) {
    if (text::IsHan(c)) return true;
  }
  return false;
}

}  // namespace

const std::vector<std::string_view>& mediaImageWords() {
  static const std::vector<std::string_view> k = {"截图", "照片", "图片", "图像", "壁纸", "海报",
                                                   "头像", "相册", "封面", "找图", "画面", "插画"};
  return k;
}

const std::vector<std::string_view>& mediaVideoWords() {
  static const std::vector<std::string_view> k = {"视频", "影片", "短片", "录像", "电影", "镜头"};
  return k;
}

const std::vector<std::string_view>& mediaAudioWords() {
  static const std::vector<std::string_view> k = {"音频", "录音", "音乐", "歌曲", "播客", "语音"};
  return k;
}

const std::vector<std::string_view>& mediaWords() {
  // Words such as 风景 or logo pass the gate without naming a kind, since none of the three kind
  // lists holds them.
  static const std::vector<std::string_view> k = {"截图", "照片", "图片", "图像", "壁纸", "海报", "头像",
                                                   "相册", "风景", "封面", "动图", "自拍", "插画", "logo",
                                                   "icon", "找图", "画面", "视频", "影片", "短片", "镜头",
                                                   "摄影", "音频", "录音", "音乐"};
  return k;
}

bool isMediaQuery(std::string_view query) {
  const std::string_view trimmed = text::TrimSpace(query);
  if (trimmed.empty()) return false;
  if (query.find_first_of("\r\n\t") != std::string_view::npos || query.find("```") != std::string_view::npos) {
    return false;
  }
  const std::string lower = text::ToLower(query);
  if (containsAny(lower, mediaWords())) return true;
  static const std::vector<std::string_view> kGeneral = {"怎么", "如何", "为什么", "为何", "是什么", "什么是",
                                                          "方法论", "最佳实践", "一般", "通常", "原理"};
  // No media word matched by now: "怎么找照片" has already been accepted, while "怎么安装" is turned away
  // here.
  if (containsAny(query, kGeneral)) return false;
  // Turns away "main.cpp 在哪"; "sunset beach" has no Han character and goes on to the length test.
  if (hasIdentifierToken(query) && hasHan(query)) return false;
  return text::RuneCount(trimmed) <= 30;
}

}  // namespace pelora::search
