// The notes store and text decoding at realistic sizes. Prints, as p50/p99 over repeated runs:
// List("", "", "all") and ListMeta over 2,000 notes of about 10 KB of mixed Chinese and English (the
// first list after the open on its own), with the floor of the bare SELECT of the same rows in the same order; Page and Outline of a 1,000,000-character note;
// TodoList over the 2,000 notes. As throughput: DecodeBytesWith(…, "GBK") and DecodeTextFileEx on
// 10 MB of GBK text, with the floors of ICU's bare GB18030 conversion and iconv(3) from GB18030 to
// UTF-8 of the same bytes; DemojibakeText on 1 MB of misread text.
#include <iconv.h>
#include <unicode/ucnv.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/sqlite.h"
#include "runtime/text.h"
#include "tool_runtime/notes/notes_store.h"
#include "tool_runtime/textdecode/text_decode.h"

namespace {

namespace fs = std::filesystem;
namespace notes = pelora::tool_runtime::notes;
namespace td = pelora::tool_runtime::textdecode;
using Steady = std::chrono::steady_clock;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t idx = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[idx];
}

void Print(const std::string& name, const std::vector<double>& v) {
  fmt::print("{}_p50: {:.3f} ms\n", name, Percentile(v, 50));
  fmt::print("{}_p99: {:.3f} ms\n", name, Percentile(v, 99));
  std::fflush(stdout);
}

template <class F>
std::vector<double> Times(int n, F&& fn) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Steady::now();
    fn();
    out.push_back(Ms(Steady::now() - t0));
  }
  return out;
}

void PrintRate(const std::string& name, size_t bytes, const std::vector<double>& ms) {
  const double best = Percentile(ms, 50);
  fmt::print("{}: {:.1f} MB/s\n", name, static_cast<double>(bytes) / 1e6 / (best / 1000.0));
  std::fflush(stdout);
}

const char* kLines[] = {
    "今天的会议讨论了第三季度的预算调整和人员安排，大家都同意下周再确认。",
    "Meeting notes for the quarterly review: revenue is up, costs are flat.",
    "- [ ] 给张老师回电话 !高 @2024-05-01 10:00",
    "## 项目进度 Project status",
    "我们需要在月底之前完成报告的初稿，然后发给客户审阅。",
    "The quick brown fox jumps over the lazy dog near the river bank.",
    "- [x] 提交差旅报销单",
    "明天早上九点在公司门口集合，一起坐车去工厂参观。",
};

std::string NoteBody(int seed, size_t bytes) {
  std::string out;
  int i = seed;
  while (out.size() < bytes) {
    out += kLines[i++ % 8];
    out += '\n';
  }
  return out;
}

std::string Gbk(const std::string& utf8) {
  UErrorCode e = U_ZERO_ERROR;
  std::string out(utf8.size() + 16, '\0');
  const int32_t n = ucnv_convert("GBK", "UTF-8", out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                 static_cast<int32_t>(utf8.size()), &e);
  out.resize(static_cast<size_t>(n));
  return out;
}

size_t IcuBare(const std::string& in) {
  UErrorCode e = U_ZERO_ERROR;
  std::string out(in.size() * 2 + 16, '\0');
  const int32_t n = ucnv_convert("UTF-8", "GB18030", out.data(), static_cast<int32_t>(out.size()), in.data(),
                                 static_cast<int32_t>(in.size()), &e);
  return static_cast<size_t>(n);
}

size_t IconvBare(const std::string& in) {
  iconv_t cd = iconv_open("UTF-8", "GB18030");
  std::string out(in.size() * 2 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  return out.size() - dst_left;
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / fmt::format("notes_bench_{}", ::getpid());
  fs::create_directories(root);
  {
    auto store = std::move(*notes::NotesStore::Open((root / "runtime_cache").string()));
    {
      // The notes go straight into the file: the figures are about reading them.
      auto db = std::move(*pelora::sqlite::Connection::Open(store->Path()));
      auto tx = *pelora::sqlite::Transaction::Begin(*db);
      for (int i = 0; i < 2000; ++i) {
        (void)db->Exec(
            "INSERT INTO notes(id, title, content, tags, pinned, created_at, updated_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?6)",
            fmt::format("20240101{:06d}-{:08x}", i, i), fmt::format("笔记 {} Note", i), NoteBody(i, 10000),
            "工作,work", i % 50 == 0 ? 1 : 0, fmt::format("2024-01-01T{:02d}:{:02d}:{:02d}Z", i / 3600, i / 60 % 60, i % 60));
      }
      (void)tx.Commit();
      // As a file stands after any checkpoint (a clean close leaves no log): the notes read from the
      // database file, not from 30 MB of log frames a bulk insert by a second connection left behind.
      (void)db->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    // The first list after the open maps the file's pages in; it is printed on its own, the rest are warm.
    Print("notes_list_all_first", Times(1, [&] { (void)store->List("", "", "all"); }));
    Print("notes_list_all", Times(100, [&] { (void)store->List("", "", "all"); }));
    Print("notes_list_meta", Times(100, [&] { (void)store->ListMeta("", "", "all"); }));
    {
      // The same connection settings as the store's own.
      pelora::sqlite::OpenOptions oo;
      oo.mmap_size = 256LL << 20;
      oo.cache_size_kib = 64 << 10;
      auto db = std::move(*pelora::sqlite::Connection::Open(store->Path(), oo));
      Print("notes_list_floor_bare_select", Times(100, [&] {
              auto st = *db->Prepare(
                  "SELECT id, title, content, tags, pinned, archived, trashed, created_at, updated_at, kb_state, kb_id,"
                  " doc_id FROM notes WHERE +trashed = 0 AND archived = 0 ORDER BY pinned DESC, updated_at DESC, rowid"
                  " LIMIT 2000");
              std::vector<std::string> keep;
              while (*st.Step()) keep.push_back(st.ColumnText(2));
            }));
    }
    Print("notes_todo_list", Times(20, [&] { (void)store->TodoList(false); }));

    std::string book;
    for (int ch = 1; pelora::text::RuneCount(book) < 1000000; ++ch) {
      book += fmt::format("第{}章 Chapter {}\n", ch, ch);
      book += NoteBody(ch, 6000);
    }
    const std::string id = store->Create("book", book, "")->id;
    Print("notes_page_1m_chars", Times(20, [&] { (void)store->Page(id, 10); }));
    Print("notes_outline_1m_chars", Times(20, [&] { (void)store->Outline(id); }));
  }
  fs::remove_all(root);

  std::string utf8;
  for (int i = 0; utf8.size() < 15'000'000; ++i) {
    utf8 += kLines[i % 8];
    utf8 += '\n';
  }
  std::string gbk = Gbk(utf8);
  gbk.resize(10'000'000);
  while (!gbk.empty() && (static_cast<unsigned char>(gbk.back()) & 0x80)) gbk.pop_back();
  PrintRate("decode_gbk_named", gbk.size(), Times(5, [&] { (void)td::DecodeBytesWith(gbk, "GBK"); }));
  PrintRate("decode_gbk_guessed", gbk.size(), Times(5, [&] { (void)td::DecodeTextFileEx(gbk); }));
  PrintRate("decode_floor_icu_bare", gbk.size(), Times(5, [&] { (void)IcuBare(gbk); }));
  PrintRate("decode_floor_iconv", gbk.size(), Times(5, [&] { (void)IconvBare(gbk); }));

  std::string misread_src;
  for (int i = 0; misread_src.size() < 1'000'000; ++i) {
    misread_src += kLines[i % 8];
    misread_src += '\n';
  }
  const std::string misread = td::DecodeBytesWith(misread_src, "GB18030")->text;
  auto fixed = td::DemojibakeText(misread);
  fmt::print("demojibake_repairs: {} runs\n", fixed.repairs);
  PrintRate("demojibake_1mb", misread.size(), Times(5, [&] { (void)td::DemojibakeText(misread); }));
  return 0;
}
