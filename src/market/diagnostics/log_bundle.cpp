// The log bundle: records, the zip with its manifest, and the compressed-size sample.
#include "market/diagnostics/log_bundle.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/json.h"
#include "runtime/paths.h"
#include "foundation/verify/package_verify.h"

namespace pelora::market {

using nlohmann::ordered_json;
using pelora::json::Put;
using pelora::json::PutOmitEmpty;
using pelora::json::PutValue;

// ---- records ----

ordered_json ToJson(const LogSource& s) {
  ordered_json j = ordered_json::object();
  Put(j, "id", s.ID);
  Put(j, "log_type", s.LogType);
  Put(j, "plugin_id", s.PluginID);
  Put(j, "plugin_name", s.PluginName);
  Put(j, "plugin_version", s.PluginVersion);
  Put(j, "file_name", s.FileName);
  Put(j, "size_bytes", s.SizeBytes);
  Put(j, "mod_time", s.ModTime);
  return j;
}

// Both arrays exist before the loops run, so a list without logs is written as "main":[] and
// "plugins":[] instead of null or a missing key.
ordered_json ToJson(const LogSourceList& l) {
  ordered_json main = ordered_json::array(), plugins = ordered_json::array();
  for (const auto& s : l.Main) main.push_back(ToJson(s));
  for (const auto& s : l.Plugins) plugins.push_back(ToJson(s));
  ordered_json j = ordered_json::object();
  PutValue(j, "main", std::move(main));
  PutValue(j, "plugins", std::move(plugins));
  return j;
}

Status FromJson(const nlohmann::json& j, LogUploadRequest* out) {
  json::FieldReader f(j, "LogUploadRequest");
  f.Read("ids", out->IDs);
  f.Read("since", out->Since);
  f.Read("until", out->Until);
  f.Read("levels", out->Levels);
  f.Read("user_desc", out->UserDesc);
  f.Read("repro_steps", out->ReproSteps);
  f.Read("contact", out->Contact);
  f.Read("collect_env", out->CollectEnv);
  f.Read("locale", out->Locale);
  f.Read("screen", out->Screen);
  f.Read("network", out->Network);
  return f.Finish();
}

// Uses the same eleven keys as FromJson above; a field added to one has to be added to the other,
// or it is lost on the way through JSON.
ordered_json ToJson(const LogUploadRequest& r) {
  ordered_json j = ordered_json::object();
  PutValue(j, "ids", r.IDs);
  Put(j, "since", r.Since);
  Put(j, "until", r.Until);
  PutValue(j, "levels", r.Levels);
  Put(j, "user_desc", r.UserDesc);
  Put(j, "repro_steps", r.ReproSteps);
  Put(j, "contact", r.Contact);
  Put(j, "collect_env", r.CollectEnv);
  Put(j, "locale", r.Locale);
  Put(j, "screen", r.Screen);
  Put(j, "network", r.Network);
  return j;
}

ordered_json ToJson(const BundleEstimate& e) {
  ordered_json j = ordered_json::object();
  Put(j, "raw_bytes", e.RawBytes);
  Put(j, "estimated_bytes", e.EstimatedBytes);
  Put(j, "file_count", e.FileCount);
  Put(j, "anonymous", e.Anonymous);
  Put(j, "anon_limit_bytes", e.AnonLimitBytes);
  Put(j, "over_anon_limit", e.OverAnonLimit);
  Put(j, "gray_zone", e.GrayZone);
  Put(j, "has_plugin_logs", e.HasPluginLogs);
  Put(j, "truncated", e.Truncated);
  Put(j, "warn_message", e.WarnMessage);
  return j;
}

ordered_json ToJson(const LogUploadResult& r) {
  ordered_json rejected = ordered_json::array();
  for (const auto& f : r.RejectedFiles) rejected.push_back(ToJson(f));
  ordered_json j = ordered_json::object();
  Put(j, "upload_uid", r.UploadUID);
  Put(j, "accepted_files", r.AcceptedFiles);
  PutValue(j, "rejected_files", std::move(rejected));
  Put(j, "bundle_bytes", r.BundleBytes);
  Put(j, "truncated", r.Truncated);
  Put(j, "message", r.Message);
  return j;
}

// ---- small helpers ----

std::string relativePath(const ResolvedSource& s) {
  // Only the exact type "plugin" takes this branch; any other value counts as a main log. Plugin
  // "abc" with "run.log" gives "plugins/abc/logs/run.log". The name goes in unsanitised, because
  // the result is text for the manifest and not the name of a zip entry.
  if (s.Source.LogType == "plugin") return fmt::format("plugins/{}/logs/{}", s.Source.PluginID, s.Source.FileName);
  return fmt::format("logs/{}", s.Source.FileName);
}

std::string newSessionID() {
  unsigned char b[16];
  // RAND_bytes reports success with exactly 1. The fallback is a plain decimal number without
  // dashes, so a reader of the id can't count on the UUID shape.
  if (RAND_bytes(b, sizeof b) != 1) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return std::to_string(ns);
  }
  // The high half of byte 6 becomes the version digit 4 and the low half stays random: 0xab turns
  // into 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, the standard UUID variant, so the fourth group starts
  // with 8, 9, a or b: 0xff turns into 0xbf.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  const std::string h = foundation::HexLower(std::span<const uint8_t>(b, sizeof b));
  // The 16 bytes give 32 hex digits, cut into groups of 8, 4, 4, 4 and 12.
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

std::string sanitizeFileName(std::string_view name) {
  // The last element, whichever separator the name uses.
  const size_t slash = name.find_last_of("/\\");
  // A name ending in a separator, such as "logs/", leaves an empty string here and ends up as
  // "log.txt" below.
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // Spelled out as ASCII ranges because isalnum depends on the locale and could let other bytes
    // through.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One "_" per character: skip the continuation bytes of a UTF-8 sequence (a stray byte is one).
    size_t len = 1;
    // From 0xC0 up, the byte can open a sequence of 2, 3 or 4 bytes. Only continuation bytes that
    // really follow are skipped, so a cut-off sequence doesn't swallow the next ordinary
    // character. "日志.log" becomes "__.log", one underscore for each three-byte character.
    if (c >= 0xC0) {
      const size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      while (len < want && i + len < name.size() && (static_cast<unsigned char>(name[i + len]) & 0xC0) == 0x80) ++len;
    }
    out += '_';
    i += len;
  }
  // Tested after the replacement, on the text that will really be used.
  if (out.empty() || out == "." || out == "..") return "log.txt";
  return out;
}

// ---- the sample writer ----

struct SampleDeflateWriter::Impl {
  // Zeroed because deflateInit2 reads the allocator fields; null there selects zlib's own
  // allocator.
  z_stream zs{};
  bool ok = false;
  bool closed = false;
  int64_t compressed = 0;
  // Scratch space that each pass of Pump overwrites: the compressed data itself is dropped and
  // only its length is kept.
  unsigned char buf[16384];

  // Runs deflate until it has nothing more to give for the present input. Without a flush, a
  // buffer left partly empty means that all input was taken; with Z_FINISH the loop goes on to
  // Z_STREAM_END. If 40,000 bytes are pending, the passes yield 16,384, 16,384 and 7,232, and the
  // third ends the loop.
  Status Pump(int flush) {
    do {
      zs.next_out = buf;
      zs.avail_out = sizeof buf;
      const int rc = deflate(&zs, flush);
      // Z_BUF_ERROR is deliberately not a failure: it only says that no progress was possible, as
      // when the previous pass filled the buffer exactly and nothing was left.
      if (rc == Z_STREAM_ERROR) return Fail("deflate failed");
      compressed += static_cast<int64_t>(sizeof buf - zs.avail_out);
      if (rc == Z_STREAM_END) break;
    } while (zs.avail_out == 0 || (flush == Z_FINISH));
    return Ok();
  }
};

SampleDeflateWriter::SampleDeflateWriter(int64_t sample_max) : impl_(std::make_unique<Impl>()), sample_max_(sample_max) {
  // Negative window bits select raw Deflate with a 32 KB window and no zlib header or checksum,
  // the form zip entries use. A failed start shows up later, through "ok".
  impl_->ok = deflateInit2(&impl_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

SampleDeflateWriter::~SampleDeflateWriter() {
  // Only a stream that deflateInit2 set up may be ended.
  if (impl_->ok) deflateEnd(&impl_->zs);
}

Status SampleDeflateWriter::Write(std::string_view data) {
  // Counted before the early return, so the total goes on growing once the sample is full; the
  // estimate scales by it.
  total_ += static_cast<int64_t>(data.size());
  if (sample_n_ >= sample_max_ || impl_->closed) return Ok();
  if (!impl_->ok) return Fail("deflate unavailable");
  // The piece that crosses the limit is used in part: with a limit of 262,144 and 262,000 bytes
  // sampled, a piece of 1,000 contributes 144.
  const size_t take = static_cast<size_t>(std::min<int64_t>(sample_max_ - sample_n_, static_cast<int64_t>(data.size())));
  // zlib's input pointer isn't const by default, but deflate only reads through it.
  impl_->zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  impl_->zs.avail_in = static_cast<uInt>(take);
  // Pump returns successfully only after all of this input is consumed, so the caller's buffer
  // needn't outlive the call.
  TRY(impl_->Pump(Z_NO_FLUSH));
  sample_n_ += static_cast<int64_t>(take);
  return Ok();
}

// Scales the sample's ratio up to the total: 262,144 sampled bytes that shrink to 32,768 give
// 0.125, so a total of 1,000,000 is estimated at 125,000. Writes after this call still raise the
// total but no longer feed the compressor.
Result<int64_t> SampleDeflateWriter::EstimatedCompressed() {
  if (!impl_->closed) {
    impl_->closed = true;
    if (impl_->ok) {
      // The pointer left by the last Write may refer to memory that is gone; finishing needs no
      // further input.
      impl_->zs.next_in = nullptr;
      impl_->zs.avail_in = 0;
      TRY(impl_->Pump(Z_FINISH));
    }
  }
  // Avoids dividing by zero, both when nothing was written and when the compressor couldn't start.
  if (sample_n_ == 0) return int64_t{0};
  return static_cast<int64_t>(static_cast<double>(total_) *
                              (static_cast<double>(impl_->compressed) / static_cast<double>(sample_n_)));
}

// ---- the bundle ----

namespace {

// Passes every write on to the entry's file and counts and hashes the bytes it accepted.
class MeasuringWriter : public LogWriter {
 public:
  // Borrows the file; ProcessEntry opens and closes it.
  explicit MeasuringWriter(std::FILE* dst) : dst_(dst) {}
  Status Write(std::string_view data) override {
    const size_t n = std::fwrite(data.data(), 1, data.size(), dst_);
    n_ += static_cast<int64_t>(n);
    // Only the accepted part is hashed, so count and hash describe the same bytes even after a
    // short write.
    h_.Update(data.substr(0, n));
    if (n != data.size()) return Failf("write bundle entry: {}", std::strerror(errno));
    return Ok();
  }
  int64_t Count() const { return n_; }
  std::string Hex() { return h_.FinishHex(); }

 private:
  std::FILE* dst_;
  int64_t n_ = 0;
  foundation::Sha256 h_;
};

// An open end keeps its tilde: "A ~ B", "A ~" or "~ B". With neither limit the text is empty, and
// the manifest then leaves the key out.
std::string DateRange(const BundleRequest& r) {
  if (!r.Since.empty() && !r.Until.empty()) return r.Since + " ~ " + r.Until;
  if (!r.Since.empty()) return r.Since + " ~";
  if (!r.Until.empty()) return "~ " + r.Until;
  return "";
}

std::string JoinLevels(const std::vector<std::string>& levels) {
  std::string out;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (i > 0) out += ",";
    out += levels[i];
  }
  return out;
}

ordered_json EnvJson(const ManifestEnv& e) {
  ordered_json j = ordered_json::object();
  Put(j, "os", e.OS);
  Put(j, "os_version", e.OSVersion);
  Put(j, "arch", e.Arch);
  Put(j, "runtime", e.Runtime);
  Put(j, "locale", e.Locale);
  Put(j, "timezone", e.Timezone);
  Put(j, "install_type", e.InstallType);
  Put(j, "screen", e.Screen);
  Put(j, "network", e.Network);
  return j;
}

// Writes one source's processed text into `entry_path`, filling its manifest record.
Result<ordered_json> ProcessEntry(const ResolvedSource& src, int64_t index, const std::string& entry_path,
                                  const LogFilterOptions& filter, const BundleRequest& request, bool* truncated) {
  // O_EXCL and O_NOFOLLOW make the open fail if something, even a symbolic link, already has this
  // name, so each entry needs a fresh one.
  const int fd = ::open(entry_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("create {}: {}", entry_path, std::strerror(errno));
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    ::close(fd);
    return Failf("open {}: {}", entry_path, std::strerror(errno));
  }
  MeasuringWriter w(f);
  auto r = processLogFileTo(src.Path, w, kDefaultKeepLines, filter);
  // Closed before either result is examined, so the file is released on failure too. fclose also
  // writes out the buffered bytes, which is why a full disk may show up only here.
  const bool closed = std::fclose(f) == 0;
  if (!r) return Fail(r.error());
  if (!closed) return Failf("write {}: {}", entry_path, std::strerror(errno));
  *truncated = r->Truncated;

  const LogSource& s = src.Source;
  ordered_json j = ordered_json::object();
  Put(j, "index", index);
  Put(j, "log_type", s.LogType);
  PutOmitEmpty(j, "plugin_id", s.PluginID);
  PutOmitEmpty(j, "plugin_name", s.PluginName);
  PutOmitEmpty(j, "plugin_version", s.PluginVersion);
  Put(j, "file_name", s.FileName);
  Put(j, "source_path", relativePath(src));
  PutOmitEmpty(j, "date_range", DateRange(request));
  PutOmitEmpty(j, "level_filter", JoinLevels(request.Levels));
  // Size and hash describe the processed text stored in the zip, not the log on disk, whose size
  // is in s.SizeBytes.
  Put(j, "size_bytes", w.Count());
  Put(j, "sha256", w.Hex());
  Put(j, "is_truncated", r->Truncated);
  if (r->Truncated) Put(j, "truncated_keep_lines", kDefaultKeepLines);
  Put(j, "line_count", r->KeptLines);
  Put(j, "error_count", r->ErrorLines);
  Put(j, "warn_count", r->WarnLines);
  Put(j, "has_stack", r->HasStack);
  return j;
}

// Takes over the source: the archive owns it once zip_file_add succeeds, and until then a failure
// has to free it here. Later failures must not free it, since discarding the archive does.
Status AddFile(zip_t* za, const std::string& name, zip_source_t* src, time_t mtime) {
  // Checked here so that callers can pass the result of a zip_source call straight in.
  if (src == nullptr) return Failf("zip source for {}: {}", name, zip_strerror(za));
  const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    zip_source_free(src);
    return Failf("zip add {}: {}", name, zip_strerror(za));
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  // Level 0 means libzip's default level, not "store". The data is compressed only in zip_close.
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0 || zip_file_set_mtime(za, i, mtime, 0) != 0) {
    return Failf("zip entry {}: {}", name, zip_strerror(za));
  }
  return Ok();
}

}  // namespace

Result<BuiltBundle> buildLogBundle(const std::string& temp_dir, const std::vector<ResolvedSource>& sources,
                                   const LogFilterOptions& filter, const BundleRequest& request,
                                   const ManifestEnv& env) {
  BuiltBundle out;
  out.ZipPath = paths::Join(temp_dir, "bundle.zip");
  // Created here, exclusively and for the user alone; libzip then writes it anew inside the same
  // private folder.
  const int fd = ::open(out.ZipPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("创建打包文件失败");
  ::close(fd);
  int zerr = 0;
  // ZIP_TRUNCATE starts an empty archive whatever the file holds.
  zip_t* za = zip_open(out.ZipPath.c_str(), ZIP_TRUNCATE, &zerr);
  if (za == nullptr) return Fail("创建打包文件失败");

  // A lambda, so that each early return from TRY arrives at the one place below that discards the
  // archive.
  auto build = [&]() -> Status {
    const time_t now = std::time(nullptr);
    ordered_json files = ordered_json::array();
    for (size_t i = 0; i < sources.size(); ++i) {
      // The one-based number links the temporary file, the zip entry and the manifest record:
      // source 7, "app.log", becomes "entry-0007.txt", "files/0007-app.log" and "index" 7. It also
      // keeps sources with equal file names apart.
      const int64_t index = static_cast<int64_t>(i) + 1;
      const std::string entry_path = paths::Join(temp_dir, fmt::format("entry-{:04d}.txt", index));
      bool truncated = false;
      auto rec = TRY(ProcessEntry(sources[i], index, entry_path, filter, request, &truncated));
      out.Truncated = out.Truncated || truncated;
      files.push_back(std::move(rec));
      const std::string name = fmt::format("files/{:04d}-{}", index, sanitizeFileName(sources[i].Source.FileName));
      // libzip reads the file when the archive is closed, so the temporary file must stay in place
      // and unchanged until then.
      TRY(AddFile(za, name, zip_source_file(za, entry_path.c_str(), 0, -1), now));
    }
    ordered_json m = ordered_json::object();
    Put(m, "session_id", newSessionID());
    Put(m, "app_version", kBundleAppVersion);
    Put(m, "build_no", "");
    Put(m, "channel", kBundleChannel);
    Put(m, "user_desc", request.UserDesc);
    Put(m, "repro_steps", request.ReproSteps);
    Put(m, "contact", request.Contact);
    PutValue(m, "env", EnvJson(env));
    PutValue(m, "files", std::move(files));
    // Built after the loop because it needs the hashes and counts of all entries. The text is kept
    // in "out", not in a local, as the zip source below refers to it without copying.
    out.ManifestBytes = json::Dump(m);
    // The final 0 leaves the buffer with us: ManifestBytes must not change or move before
    // zip_close.
    zip_source_t* ms = zip_source_buffer(za, out.ManifestBytes.data(), out.ManifestBytes.size(), 0);
    // "manifest.json" carries no time of its own: the earliest time the format can write.
    TRY(AddFile(za, "manifest.json", ms, 0));
    return Ok();
  };
  if (Status st = build(); !st) {
    zip_discard(za);
    return Failf("打包日志失败：{}", st.error().Text());
  }
  // The actual writing happens here. On failure the archive stays open and must still be
  // discarded; its error text belongs to it, so the text is copied first.
  if (zip_close(za) != 0) {
    const std::string why = zip_strerror(za);
    zip_discard(za);
    return Failf("打包日志失败：{}", why);
  }
  (void)::chmod(out.ZipPath.c_str(), 0600);  // libzip's fresh file: keep it the user's alone (the folder already is)
  struct stat st {};
  // The size is known only now, after zip_close has written the file.
  if (::stat(out.ZipPath.c_str(), &st) != 0) return Fail("读取打包结果失败");
  out.BundleBytes = static_cast<int64_t>(st.st_size);
  return out;
}

}  // namespace pelora::market
