// Lists the functions of the given source trees longer than a limit, and the files longer than
// another, so that a function stays one readable step and a file one concern. Exits 1 when any is
// found. A small brace counter, not a parser: comments, string and character literals (raw strings
// included) are blanked first, and a brace opens a function where the words before it at namespace
// or class level hold a parameter list. Constructors' brace initialisers are folded into the body.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Blanks comments and literals, keeping every newline so that line numbers stay true.
std::string Blank(const std::string& s) {
  // The copy keeps every offset the same as in the input: tests read s, and only out is
  // overwritten.
  std::string out = s;
  size_t i = 0;
  const size_t n = s.size();
  // An escape at the very end of the text can push the caller's end one past n, so the loop checks
  // k < n as well.
  auto blank = [&](size_t from, size_t to) {
    for (size_t k = from; k < to && k < n; ++k) {
      if (out[k] != '\n') out[k] = ' ';
    }
  };
  while (i < n) {
    if (s.compare(i, 2, "//") == 0) {
      size_t e = s.find('\n', i);
      if (e == std::string::npos) e = n;
      blank(i, e);
      // Resumes on the newline itself, which is left in place for the line count.
      i = e;
    } else if (s.compare(i, 2, "/*") == 0) {
      size_t e = s.find("*/", i + 2);
      e = e == std::string::npos ? n : e + 2;
      blank(i, e);
      i = e;
    } else if (s[i] == 'R' && i + 1 < n && s[i + 1] == '"' &&
               (i == 0 || !(std::isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_') ||
                s[i - 1] == 'u' || s[i - 1] == 'U' || s[i - 1] == 'L' || s[i - 1] == '8')) {
      const size_t open = s.find('(', i + 2);
      if (open == std::string::npos) break;
      // For R"x(a)x" the delimiter is the text between the quote and the parenthesis, so the
      // search is for )x" and quotes or braces inside the literal cannot end it.
      const std::string close = ")" + s.substr(i + 2, open - i - 2) + "\"";
      size_t e = s.find(close, open);
      e = e == std::string::npos ? n : e + close.size();
      blank(i + 1, e);
      i = e;
    } else if (s[i] == '"' || (s[i] == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(s[i - 1])) &&
                                                  i + 1 < n && std::isxdigit(static_cast<unsigned char>(s[i + 1]))))) {
      // A quote between two hex digits is a digit separator (1'000), not a literal.
      const char q = s[i];
      size_t e = i + 1;
      while (e < n && s[e] != q && s[e] != '\n') e += s[e] == '\\' ? 2 : 1;
      // Only the inside is blanked. The scan also stops at a newline, so an unclosed quote costs
      // one line and not the rest of the file.
      blank(i + 1, e);
      i = e + 1;
    } else if (s[i] == '#' ) {
      // A preprocessor line (with its continuations) says nothing about braces.
      size_t b = i;
      while (b > 0 && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
      // A # starts a directive only when nothing but blanks stands before it on its line.
      if (b == 0 || s[b - 1] == '\n') {
        size_t e = i;
        while (e < n && s[e] != '\n') e += (s[e] == '\\' && e + 1 < n && s[e + 1] == '\n') ? 2 : 1;
        blank(i, e);
        i = e;
      } else {
        ++i;
      }
    } else {
      ++i;
    }
  }
  return out;
}

std::string Trim(const std::string& t) {
  const size_t b = t.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
}

// True when t begins with w as a whole word: "class" matches "class Foo" but not "classify(x)".
bool StartsWithWord(const std::string& t, const char* w) {
  const size_t len = std::char_traits<char>::length(w);
  return t.compare(0, len, w) == 0 && (t.size() == len || !(std::isalnum(static_cast<unsigned char>(t[len])) || t[len] == '_'));
}

// kDecl holds declarations (namespaces, classes), so functions are looked for directly inside it.
// kFunc is a body to measure, and kOther is any other brace pair.
enum class Scope { kDecl, kFunc, kOther };

struct Finding {
  std::string where;
  int lines;
  std::string name;
};

// Walks the blanked text once with a stack of open braces, and appends to found what exceeds a
// limit; a length equal to the limit passes.
void CheckFile(const fs::path& path, int max_function, int max_file, std::vector<Finding>& found) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string raw = buf.str();
  const int file_lines = static_cast<int>(std::count(raw.begin(), raw.end(), '\n'));
  if (file_lines > max_file) found.push_back({path.string(), file_lines, "(file)"});
  const std::string s = Blank(raw);

  struct Open {
    Scope scope;
    int start_line;
    std::string name;
  };
  std::vector<Open> stack;
  size_t stmt_start = 0;  // where the words before the next brace begin
  int line = 1;
  int pending_start = 0;  // a constructor whose brace initialiser just closed
  std::string pending_name;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\n') ++line;
    // Taken before the brace is pushed or popped, so for an opening brace it describes the scope
    // around it.
    const bool decl_level = stack.empty() || stack.back().scope == Scope::kDecl;
    if (c == ';') {
      if (decl_level) stmt_start = i + 1;
    } else if (c == '{') {
      const std::string header = Trim(s.substr(stmt_start, i - stmt_start));
      // Braces inside a function keep kOther, so lambdas and control blocks are not reported on
      // their own and count towards the enclosing function.
      Open o{Scope::kOther, line, ""};
      if (decl_level) {
        // The last character tells an initialiser from a body: "const int n = Max({" has a
        // parenthesis but ends in one, so it stays kOther.
        const char last = header.empty() ? ' ' : header.back();
        if (pending_start != 0) {
          // This brace continues a constructor already begun, so it inherits that start line and
          // name instead of reading the header again.
          o = {Scope::kFunc, pending_start, pending_name};
        } else if (StartsWithWord(header, "namespace") || StartsWithWord(header, "extern") ||
                   StartsWithWord(header, "class") || StartsWithWord(header, "struct") ||
                   StartsWithWord(header, "union") ||
                   (StartsWithWord(header, "template") &&
                    (header.find(" class ") != std::string::npos || header.find(" struct ") != std::string::npos) &&
                    header.find('(') == std::string::npos)) {
          o.scope = StartsWithWord(header, "enum") ? Scope::kOther : Scope::kDecl;
        } else if (header.find('(') != std::string::npos && last != '=' && last != ',' && last != '(' &&
                   last != '[' && !StartsWithWord(header, "enum")) {
          // The name is what touches the first parenthesis, found by walking back: "void
          // Foo::Bar(int a)" gives "Foo::Bar".
          const size_t paren = header.find('(');
          size_t b = paren;
          while (b > 0 && (std::isalnum(static_cast<unsigned char>(header[b - 1])) || header[b - 1] == '_' ||
                           header[b - 1] == ':' || header[b - 1] == '~')) {
            --b;
          }
          const size_t first = s.find_first_not_of(" \t\r\n", stmt_start);
          o = {Scope::kFunc, line - static_cast<int>(std::count(s.begin() + static_cast<std::ptrdiff_t>(first),
                                                                s.begin() + static_cast<std::ptrdiff_t>(i), '\n')),
               header.substr(b, paren - b)};
        }
      }
      // The pending constructor applies to one brace only; the closing branch sets it again if
      // another initialiser follows.
      pending_start = 0;
      stack.push_back(o);
      // The first member's header begins just after this brace, without the words that opened the
      // scope.
      if (o.scope == Scope::kDecl) stmt_start = i + 1;
    } else if (c == '}') {
      if (stack.empty()) continue;
      const Open o = stack.back();
      stack.pop_back();
      if (o.scope == Scope::kFunc) {
        // In "A() : x_{a}, y_{b} {" the brace after x_ is taken for the body. The comma after its
        // close, and the brace after the next one, show that the real body has not opened yet.
        const size_t next = s.find_first_not_of(" \t\r\n", i + 1);
        if (next != std::string::npos && (s[next] == ',' || s[next] == '{')) {
          pending_start = o.start_line;  // "x_{a}, y_{b} {": the body is still to come
          pending_name = o.name;
          continue;
        }
        const int len = line - o.start_line + 1;
        if (len > max_function) found.push_back({path.string() + ":" + std::to_string(o.start_line), len, o.name});
      }
      // The stack is already popped here, so this asks whether the closed brace stood at
      // declaration level, where a new header may now begin.
      if (stack.empty() || stack.back().scope == Scope::kDecl) stmt_start = i + 1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int max_function = 150;
  int max_file = 1500;
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // rfind with position 0 tests for a prefix; 11 and 7 below are the lengths of the two option
    // names with their equals signs.
    if (a.rfind("--function=", 0) == 0) {
      max_function = std::stoi(a.substr(11));
    } else if (a.rfind("--file=", 0) == 0) {
      max_file = std::stoi(a.substr(7));
    } else {
      roots.push_back(a);
    }
  }
  std::vector<Finding> found;
  for (const auto& root : roots) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const auto ext = e.path().extension();
      if (e.is_regular_file() && (ext == ".cpp" || ext == ".h" || ext == ".cc" || ext == ".hpp")) files.push_back(e.path());
    }
    // Directory iteration has no specified order, so sorting keeps the report stable within each
    // root.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) CheckFile(f, max_function, max_file, found);
  }
  for (const auto& f : found) std::printf("%s: %s is %d lines\n", f.where.c_str(), f.name.c_str(), f.lines);
  if (!found.empty()) {
    std::printf("%zu over the limits (functions %d lines, files %d lines)\n", found.size(), max_function, max_file);
    return 1;
  }
  return 0;
}
