/*
 * Carries a tool process from its launch arguments to its end. ConfigureFromLaunch fixes identity
 * and folders, Init builds the logger, the single-instance lock, the history store and the
 * management server on them, and Close takes these down in an order that keeps requests away from
 * closed stores. Window and quit methods change flags under mu_, copy the window context and call
 * it after unlocking; Nav and Notes instead open their stores while holding mu_. The RPC client
 * and the pending item have mutexes of their own, and no method here holds two of the three at
 * once.
 */
#include "tool_runtime/runtime.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "documents/ocr/cloud_ocr.h"
#include "foundation/http/client.h"
#include "runtime/executor.h"
#include "runtime/json.h"
#include "runtime/json_bytes.h"
#include "runtime/text.h"
#include "platform/opener.h"
#include "platform/secret_store.h"
#include "plugin_services/rpc/parent_rpc_client.h"
#include "tool_runtime/history_store.h"
#include "tool_runtime/mgmt/mgmt_server.h"
#include "tool_runtime/nav/nav_store.h"
#include "tool_runtime/notes/notes_store.h"
#include "tool_runtime/private_files.h"
#include "tool_runtime/single_instance.h"

namespace pelora::tool_runtime {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBackgroundThreads = 4;
constexpr size_t kBackgroundQueue = 256;

// Only these exact spellings count as true; "yes", "tRUE" and an empty value are false.
bool ParseBoolFlag(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}

}  // namespace

std::string ToolDisplayName(std::string_view internal_id) {
  if (internal_id == "clipboard") return "剪贴板";
  if (internal_id == "screenshot") return "截图";
  if (internal_id == "colorpicker") return "拾色器";
  if (internal_id == "ocr") return "文字识别";
  if (internal_id == "bookmarks") return "网址收藏";
  if (internal_id == "nav") return "网址导航";
  if (internal_id == "notes") return "笔记";
  return "苇集";
}

ToolLaunch ParseToolLaunch(const std::vector<std::string>& args) {
  ToolLaunch out;
  // Stores the rest of `arg` only when `key` matches: "--plugin-id=notes" has a 12-character key
  // and leaves "notes". "--plugin-id=" alone still matches and stores "", which
  // ConfigureFromLaunch treats as not given. The || chain below has an empty body because the
  // matching call has already stored its value.
  auto value = [](std::string_view arg, std::string_view key, std::string* to) {
    if (!text::HasPrefix(arg, key)) return false;
    *to = std::string(arg.substr(key.size()));
    return true;
  };
  for (const std::string& a : args) {
    std::string resident;
    if (a == "--app-launch") {
      out.app_launch = true;
    } else if (value(a, "--plugin-id=", &out.plugin_id) || value(a, "--internal-id=", &out.internal_id) ||
               value(a, "--plugins-dir=", &out.plugins_dir) || value(a, "--parent-rpc=", &out.parent_rpc)) {
    } else if (value(a, "--resident=", &resident)) {
      out.resident = ParseBoolFlag(resident);
    }
  }
  return out;
}

std::string TakeParentSessionToken() {
  const std::string name(kParentSessionTokenEnv);
  const char* v = std::getenv(name.c_str());
  // Copied before unsetenv, because getenv's pointer refers to the environment entry that is about
  // to go.
  std::string token = v != nullptr ? v : "";
  ::unsetenv(name.c_str());
  return token;
}

Runtime::Runtime() : background_(std::make_unique<Executor>(kBackgroundThreads, kBackgroundQueue)) {}

// Close runs only after Init was called. A runtime that merely holds folder names, as from
// NewHostOCRRuntime, shares the logger its creator passed in, and Close would close that logger
// under its other users.
Runtime::~Runtime() {
  bool started = false;
  {
    MutexLock lock(mu_);
    started = inited_;
  }
  if (started) Close();
  single_.reset();  // its listener would otherwise show a window of a runtime being destroyed
  // Queued tasks reach this object through `this`, so the pool goes while the other members still
  // exist.
  background_.reset();
}

// A standalone "/opt/plugins/notes/notes-plugin" without id arguments gets InternalID and PluginID
// "notes", PluginDir "/opt/plugins/notes", PluginsDir "/opt/plugins" and PreCloseFlush true.
// InternalID must be settled first, since PluginID falls back to it and PreCloseFlush is derived
// from it.
void Runtime::ConfigureFromLaunch(const ToolLaunch& launch, const std::string& exe_path, std::string session_token) {
  const fs::path exe(exe_path);
  std::string exe_kind = exe.stem().string();
  if (text::HasSuffix(exe_kind, "-plugin")) exe_kind.resize(exe_kind.size() - std::string_view("-plugin").size());
  InternalID = !launch.internal_id.empty() ? launch.internal_id : exe_kind;
  PluginID = !launch.plugin_id.empty() ? launch.plugin_id : InternalID;
  if (launch.app_launch) {
    Standalone = false;
    PluginsDir = launch.plugins_dir;
    PluginDir = (fs::path(PluginsDir) / PluginID).string();
    Resident = launch.resident;
    residentOrig = launch.resident;
    ParentRPCAddr = launch.parent_rpc;
    SessionToken = std::move(session_token);
  } else {
    Standalone = true;
    const fs::path dir = exe.parent_path();
    PluginDir = dir.string();
    PluginsDir = dir.parent_path().filename() == "plugins" ? dir.parent_path().string() : "";
    Resident = false;
    residentOrig = false;
    ParentRPCAddr.clear();
    SessionToken.clear();
  }
  PreCloseFlush = InternalID == "notes";
}

Clock& Runtime::clock() const { return Options.clock != nullptr ? *Options.clock : RealClock(); }

foundation::Logger& Runtime::logger() const { return Logger ? *Logger : *foundation::Logger::NewLogger(); }

std::string Runtime::ModelDir() const { return (fs::path(PluginDir) / "model").string(); }
std::string Runtime::ConfigDir() const { return (fs::path(PluginDir) / "plugin_config").string(); }
std::string Runtime::CacheDir() const { return (fs::path(PluginDir) / "runtime_cache").string(); }
std::string Runtime::LogDir() const { return (fs::path(PluginDir) / "runtime_cache" / "logs").string(); }
std::string Runtime::HistoryDir() const { return (fs::path(PluginDir) / "runtime_cache" / "history").string(); }
std::string Runtime::MgmtPortPath() const { return (fs::path(PluginDir) / "runtime_cache" / "mgmt.port").string(); }

std::string Runtime::sharedOCRDir() const {
  // With PluginsDir "/srv/app/plugins" the result is "/srv/app/plugins/ocr_models" for a
  // standalone tool and "/srv/app/data/ocr_models" for one run by the host.
  if (PluginsDir.empty()) return "ocr_models";
  if (Standalone) return (fs::path(PluginsDir) / "ocr_models").string();
  fs::path plugins = fs::path(PluginsDir);
  if (!plugins.has_filename()) plugins = plugins.parent_path();  // "a/plugins/" has the parent "a"
  return (plugins.parent_path() / "data" / "ocr_models").string();
}

// ---- Life ----

Status Runtime::Init() {
  {
    MutexLock lock(mu_);
    // Set before any step that can end Init early, so the destructor also runs Close after a
    // single-instance failure and the new logger is closed.
    inited_ = true;
  }
  // The tool's folders hold the user's clipboard, notes and sites: private, as the stores make them.
  for (const std::string& dir : {PluginDir, ModelDir(), ConfigDir(), CacheDir(), LogDir()}) {
    (void)EnsurePrivateDir(dir);  // a missing folder shows where it is needed
  }
  // Replaced before the stores are opened, because their options are given this pointer.
  Logger = foundation::Logger::NewLoggerWithDirAndRetention(LogDir(), Options.log_retention_days, clock());
  Logger->Infof("[Dovrin] Host starting: plugin={} internal={} resident={}", PluginID, InternalID, Resident.load());

  if (Standalone) {
    auto single = std::make_unique<SingleInstance>();
    // Acquired before the store and the server exist, so a second instance leaves with nothing to
    // undo but its logger. mu_ is not held here, since the ShowWindow callback takes it; until
    // SetShellCtx has been called that callback does nothing.
    if (!single->Acquire(PluginDir, ToolDisplayName(InternalID), [this] { ShowWindow(); })) {
      Logger->Info("[Dovrin] standalone: existing instance active, window re-activated, exiting");
      return Fail(std::string(kStandaloneSingleInstance));
    }
    MutexLock lock(mu_);
    single_ = std::move(single);
  }

  // A failure leaves history_ null and Init goes on, so callers of History() must expect null. The
  // open comes before the server starts, so whatever the server asks of this runtime sees the
  // final result.
  auto history = HistoryStore::Open(CacheDir(), HistoryOptions{Options.clock, Logger});
  if (!history) {
    Logger->Warnf("[Dovrin] History store init failed (degraded): {}", history.error());
  } else {
    std::shared_ptr<HistoryStore> store = std::move(*history);
    store->SetLogger(Logger);
    {
      MutexLock lock(mu_);
      history_ = store;
    }
    Logger->Infof("[Dovrin] History store ready: {}", CacheDir());
  }

  if (auto st = startMgmtServer(); !st) Logger->Warnf("[Dovrin] Mgmt server failed (degraded): {}", st.error());
  return Ok();
}

// The token is 16 random bytes written as 32 hex digits, for example 0x3f as "3f". token_ is
// stored before the server starts but port_ only afterwards, as the server supplies it; when Start
// fails, TRY returns with port_ still 0, the mark of a server that is not listening.
Status Runtime::startMgmtServer() {
  auto raw = TRY(platform::SecureRandomBytes(16));
  std::string token;
  token.reserve(32);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : raw) {
    token.push_back(kHex[c >> 4]);
    token.push_back(kHex[c & 15]);
  }
  {
    MutexLock lock(mu_);
    token_ = token;
  }
  auto server = TRY(mgmt::MgmtServer::Start(*this, token));
  const int port = server->Port();
  {
    MutexLock lock(mu_);
    port_ = port;
    mgmt_srv_ = std::move(server);
  }
  // A later launch finds this process through the file (ActivateExistingInstance). The server
  // works without it, so a failed write is only a warning.
  if (auto st = mgmt::WriteMgmtPortFile(MgmtPortPath(), port, token); !st) {
    logger().Warnf("[Dovrin] write mgmt.port failed: {}", st.error());
  }
  logger().Infof("[Dovrin] Mgmt server on 127.0.0.1:{}", port);
  return Ok();
}

// The first caller takes the members out under mu_ and closes them after unlocking; a second
// caller returns at once, possibly before the first has finished. Setting closed_ in the same
// locked step stops Nav and Notes from opening a store that nobody would close.
void Runtime::Close() {
  std::unique_ptr<mgmt::MgmtServer> server;
  std::shared_ptr<HistoryStore> history;
  std::shared_ptr<nav::NavStore> nav;
  std::shared_ptr<notes::NotesStore> notes;
  TimerHandle flush_timer;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    flush_timer = flush_timer_;
    server = std::move(mgmt_srv_);
    history = std::move(history_);
    nav = std::move(nav_);
    notes = std::move(notes_);
  }
  // The timer's callback is ForceQuit, which takes mu_, so the timer is stopped with the lock
  // released.
  flush_timer.Stop();
  std::shared_ptr<plugin_services::ParentRPCClient> rpc;
  {
    MutexLock lock(rpc_mu_);
    rpc = std::move(rpc_);
  }
  // Only the file this runtime wrote goes: a second instance that never served must not take the
  // first one's endpoint away.
  const bool served = server != nullptr;
  // The server goes before the stores, so that no request is served from a closed store.
  if (server) server->Close();
  if (rpc) rpc->Close();
  if (served) {
    std::error_code ec;
    fs::remove(MgmtPortPath(), ec);
  }
  if (history) history->Close();
  if (nav) {
    if (auto st = nav->Close(); !st) logger().Warnf("[Dovrin] Nav store close failed: {}", st.error());
  }
  if (notes) {
    if (auto st = notes->Close(); !st) logger().Warnf("[Dovrin] Notes store close failed: {}", st.error());
  }
  // Last, because the store closes above may still log a failure.
  if (Logger) {
    Logger->Info("[Dovrin] Host shutting down");
    Logger->Close();
  }
}

// ---- Window ----

void Runtime::SetShellCtx(std::shared_ptr<WindowContext> ctx) {
  MutexLock lock(mu_);
  shell_ctx_ = std::move(ctx);
}

// The returned reference keeps the context alive through the caller's use even if SetShellCtx
// replaces it meanwhile.
std::shared_ptr<WindowContext> Runtime::ShellCtx() const {
  MutexLock lock(mu_);
  return shell_ctx_;
}

void Runtime::Emit(std::string_view event, std::string_view value_json) const {
  auto ctx = ShellCtx();
  if (!ctx) return;
  ctx->Emit(event, value_json.empty() ? std::string_view("null") : value_json);
}

// The flag changes under mu_, but Show and Emit run after the unlock: a window hook that calls
// back into this runtime, such as ShouldBlockClose, needs the same lock.
void Runtime::ShowWindow() {
  std::shared_ptr<WindowContext> ctx;
  {
    MutexLock lock(mu_);
    if (!shell_ctx_) return;
    ctx = shell_ctx_;
    window_hidden_ = false;
  }
  ctx->Show();
  logger().Info("[Dovrin] Window shown");
  ctx->Emit(kEventWindowShown, "null");
}

void Runtime::HideWindow() {
  std::shared_ptr<WindowContext> ctx;
  bool free_memory = false;
  {
    MutexLock lock(mu_);
    if (!shell_ctx_) return;
    ctx = shell_ctx_;
    window_hidden_ = true;
    const MonoTime now = clock().Monotonic();
    // With the default 60 s, hides at 0, 30 and 70 s return memory at 0 and 70; a gap of exactly
    // 60 s is still skipped. The time is recorded under the lock together with the decision, so
    // two threads hiding at once cannot both queue a return.
    if (!last_free_at_ || now - *last_free_at_ > Options.memory_return_every) {
      last_free_at_ = now;
      free_memory = true;
    }
  }
  ctx->Hide();
  logger().Info("[Dovrin] Window hidden (resident)");
  ctx->Emit(kEventWindowHidden, "null");
  if (free_memory) Spawn([this] { returnMemory(); });
}

bool Runtime::WindowHidden() const {
  MutexLock lock(mu_);
  return window_hidden_;
}

void Runtime::ForceQuit() {
  std::shared_ptr<WindowContext> ctx;
  TimerHandle flush_timer;
  {
    MutexLock lock(mu_);
    // Must be set before Quit: the close that follows asks ShouldBlockClose, which would otherwise
    // hide a resident tool again instead of letting it end.
    force_quit_ = true;
    ctx = shell_ctx_;
    flush_timer = flush_timer_;
  }
  flush_timer.Stop();  // a flush reported done needs no second quit
  if (ctx) {
    ctx->Quit();
    return;
  }
  // No window loop will end: close here, so pending store writes are flushed and mgmt.port goes.
  Close();
  endProcess(0);
}

// A report that no flush asked for is ignored, as is one that comes after a forced quit. The
// decision is taken under mu_ and acted on outside it, since ForceQuit locks mu_ itself.
void Runtime::ReadyToClose() {
  bool quit = false;
  {
    MutexLock lock(mu_);
    quit = close_flush_sent_ && !force_quit_;
  }
  if (quit) ForceQuit();
}

// Traced for a notes tool that is not resident, with the default 1500 ms: the first close emits
// the event, starts the timer and returns true. A ReadyToClose at 200 ms calls ForceQuit, which
// stops the timer, and the next close returns false. Without that report the timer calls ForceQuit
// at 1500 ms. A second close by the user before then finds close_flush_sent_ set and returns false
// at once.
bool Runtime::ShouldBlockClose() {
  enum class Then { kHide, kFlush } then;
  std::shared_ptr<WindowContext> ctx;
  {
    MutexLock lock(mu_);
    if (force_quit_) return false;
    ctx = shell_ctx_;
    // Tested before PreCloseFlush, so a resident tool hides at each close and never uses up its
    // single flush request. If Resident is turned off later, the next close can still ask for the
    // flush.
    if (Resident.load()) {
      then = Then::kHide;
    } else if (PreCloseFlush && !close_flush_sent_) {
      close_flush_sent_ = true;
      // With no window context nobody could receive the event or answer it, so the close is
      // allowed without waiting.
      if (!ctx) return false;
      // The timer calls ForceQuit itself: with a window that only asks the shell to quit.
      flush_timer_ = clock().AfterFunc(Options.close_flush_wait, [this] { ForceQuit(); });
      then = Then::kFlush;
    } else {
      return false;
    }
  }
  if (ctx) ctx->Emit(kEventBeforeClose, "");
  // The hide goes to the pool so that the hook can give its answer without waiting for window
  // calls.
  if (then == Then::kHide) Spawn([this] { HideWindow(); });
  return true;
}

void Runtime::returnMemory() {
  if (Options.return_memory) {
    Options.return_memory();
    return;
  }
  ::malloc_trim(0);
}

void Runtime::endProcess(int code) {
  if (Options.exit_process) {
    Options.exit_process(code);
    return;
  }
  // _exit flushes no stdio buffers and runs no destructors, so buffered output is written here and
  // whatever the stores must keep has to be saved by Close beforehand.
  std::fflush(nullptr);
  ::_exit(code);
}

// A refused task is dropped, neither run by the caller nor tried again; HideWindow's memory
// return, for one, then waits for a later hide. background_ is null once the destructor has reset
// it.
void Runtime::Spawn(std::function<void()> task) const {
  if (!background_ || !background_->Submit(std::move(task))) {
    logger().Warn("[Dovrin] background work refused: the pool is full or closing");
  }
}

// ---- Stores ----

std::shared_ptr<HistoryStore> Runtime::History() const {
  MutexLock lock(mu_);
  return history_;
}

// The open runs under mu_, so two first callers cannot open the same folder twice. The price is
// that the window methods wait while a slow open lasts. A failure is not remembered, since nav_
// stays null.
std::shared_ptr<nav::NavStore> Runtime::Nav() {
  MutexLock lock(mu_);
  if (nav_) return nav_;
  // A store opened after Close would never be flushed or closed.
  if (closed_) return nullptr;
  auto opened = nav::NavStore::Open(CacheDir(), nav::NavStoreOptions{Options.clock, Logger});
  if (!opened) {
    logger().Warnf("[Dovrin] Nav store init failed: {}", opened.error());
    return nullptr;
  }
  nav_ = std::move(*opened);
  logger().Infof("[Dovrin] Nav store ready: {}", nav_->Path());
  return nav_;
}

// Works as Nav does. As Close also takes mu_, it either comes first and makes this return null, or
// finds notes_ set and closes it.
std::shared_ptr<notes::NotesStore> Runtime::Notes() {
  MutexLock lock(mu_);
  if (notes_) return notes_;
  if (closed_) return nullptr;
  auto opened = notes::NotesStore::Open(CacheDir(), notes::NotesOptions{Options.clock, Logger});
  if (!opened) {
    logger().Warnf("[Dovrin] Notes store init failed: {}", opened.error());
    return nullptr;
  }
  notes_ = std::move(*opened);
  logger().Infof("[Dovrin] Notes store ready: {}", notes_->Path());
  return notes_;
}

// ---- Host ----

std::shared_ptr<plugin_services::ParentRPCClient> Runtime::parentRPC() const {
  if (ParentRPCAddr.empty()) return nullptr;
  // The dial below happens under this lock, so concurrent callers share one connection instead of
  // dialling one each. It is apart from mu_ so that a slow dial does not hold up the window
  // methods; Close, however, waits here for a dial in progress.
  MutexLock lock(rpc_mu_);
  if (rpc_ && !rpc_->Broken()) return rpc_;
  if (rpc_) {
    // The host went away (or restarted): every call on this connection fails from now on.
    logger().Warnf("[Dovrin] parent RPC connection lost, dialling again: {}", ParentRPCAddr);
    // Earlier callers may still hold this client; their references keep the closed object alive
    // until they let go.
    rpc_->Close();
    rpc_.reset();
  }
  auto client = plugin_services::ParentRPCClient::NewParentRPCClient(ParentRPCAddr, SessionToken);
  if (!client) {
    logger().Warnf("[Dovrin] parent RPC dial failed (will retry): {}", client.error());
    return nullptr;
  }
  rpc_ = *client;
  logger().Infof("[Dovrin] parent RPC connected: {}", ParentRPCAddr);
  return rpc_;
}

std::optional<documents::OCRModelConfig> Runtime::ResolveGlobalOCR() const {
  if (auto client = parentRPC()) {
    if (auto reply = client->GetOCRModelSettings(); reply && reply->OCR) {
      const auto& o = *reply->OCR;
      // An answer from the host is final even when its settings are unusable; falling through to
      // the file could bring back settings the host no longer reports.
      if (!documents::cloudOCRUsable(o.APIKey, o.BaseURL, o.Model)) return std::nullopt;
      return documents::OCRModelConfig{o.Provider, o.APIKey, o.BaseURL, o.Model};
    }
  }
  return documents::globalOCRFromFile(PluginsDir);
}

// To be called before Init: Init's server writes its own endpoint to the same mgmt.port, and this
// process would then find itself. Standalone tools are turned away because Init applies
// SingleInstance to them.
bool Runtime::ActivateExistingInstance() {
  if (Standalone || PluginsDir.empty()) return false;
  std::ifstream in(MgmtPortPath(), std::ios::binary);
  if (!in) return false;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto ep = mgmt::DecodeMgmtPort(bytes);
  if (!ep || ep->port <= 0) return false;

  foundation::HttpClientOptions opts;
  // Applies to each request, so the two calls with the default 800 ms can take about 1.6 s
  // together.
  opts.timeout = Options.activate_timeout;
  // The answer must come from this port itself; an unfollowed redirect is not a 200 and so counts
  // as no live instance.
  opts.follow_redirects = false;
  const foundation::HttpClient client(opts);
  auto get = [&](std::string_view path) {
    foundation::HttpRequest req;
    req.url = fmt::format("http://127.0.0.1:{}{}", ep->port, path);
    req.headers.push_back({"X-Auth-Token", ep->token});
    return client.Fetch(req, 4096);
  };
  auto health = get("/health");
  if (!health || health->status != 200) return false;  // a leftover of a process that is gone
  (void)get("/app/show");  // the earlier instance is alive; whether it showed is its own affair
  logger().Infof("[Dovrin] existing instance alive on :{}, activated and exiting", ep->port);
  return true;
}

std::optional<std::map<std::string, std::string>> Runtime::ConsumePendingOpenItem() {
  MutexLock lock(pending_mu_);
  auto item = std::move(pending_item_);
  // A moved-from optional still counts as holding a value; without the reset a second call would
  // return a leftover map instead of nothing.
  pending_item_.reset();
  return item;
}

void Runtime::SetPendingOpenItem(std::map<std::string, std::string> item) {
  // Built first, because the item is moved away below. It is stored before the event goes out, so
  // a front end that answers the event with ConsumePendingOpenItem finds it. A newer item replaces
  // one not yet taken.
  nlohmann::json value = nlohmann::json::object();
  for (const auto& [k, v] : item) value[k] = v;
  {
    MutexLock lock(pending_mu_);
    pending_item_ = std::move(item);
  }
  Emit(kEventOpenItem, json::DumpKeepingBytes(value));
}

Status Runtime::BookmarkOpen(const std::string& address) {
  std::string addr(text::TrimSpace(address));
  if (addr.empty()) return Fail("网址不能为空");
  if (addr.find("://") == std::string::npos) addr = "https://" + addr;
  auto invalid = [&] { return Failf("网址格式不正确: {}", addr); };
  // The parser below reads "http:///path" as the host "path"; an address whose authority is empty
  // has no host.
  const size_t authority = addr.find("://") + 3;
  if (authority >= addr.size() || std::string_view("/?#").find(addr[authority]) != std::string_view::npos) {
    return invalid();
  }

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return Fail("out of memory");
  // CURLU_NON_SUPPORT_SCHEME lets schemes libcurl does not handle through the parser, which leaves
  // the decision to the scheme test below. CURLU_URLENCODE accepts characters that need escaping:
  // a space in the path becomes "%20".
  if (curl_url_set(u.get(), CURLUPART_URL, addr.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK) {
    return invalid();
  }
  auto part = [&](CURLUPart p) {
    char* v = nullptr;
    // A part the address does not have comes back as "", which the tests below reject. The string
    // is allocated by libcurl, hence the copy and curl_free.
    if (curl_url_get(u.get(), p, &v, 0) != CURLUE_OK || v == nullptr) return std::string();
    std::string out(v);
    curl_free(v);
    return out;
  };
  // Only web addresses: a file:, smb: or custom-scheme address from an imported or pulled bookmark
  // would have the desktop run whatever handles it.
  const std::string scheme = text::ToLower(part(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return invalid();
  if (part(CURLUPART_HOST).empty()) return invalid();
  // Read back from the parsed handle, so the opener receives the same URL whose scheme and host
  // were just tested.
  const std::string url = part(CURLUPART_URL);
  if (url.empty()) return invalid();

  auto opener = Options.opener ? Options.opener : platform::NewDesktopOpener();
  return opener->OpenURL(url);
}

int Runtime::MgmtPort() const {
  MutexLock lock(mu_);
  return port_;
}

std::string Runtime::MgmtToken() const {
  MutexLock lock(mu_);
  return token_;
}

// ---- The host's OCR holder ----

std::shared_ptr<Runtime> NewHostOCRRuntime(const std::string& data_root, std::shared_ptr<foundation::Logger> logger) {
  // Standalone keeps its default false, so sharedOCRDir yields "data/ocr_models" under
  // `data_root`. ParentRPCAddr stays empty, so parentRPC returns null and ResolveGlobalOCR reads
  // the settings file directly.
  auto rt = std::make_shared<Runtime>();
  rt->InternalID = "vector-doc-ocr";
  rt->PluginsDir = (fs::path(data_root) / "plugins").string();
  rt->PluginDir = (fs::path(data_root) / "plugins" / "screenshot").string();
  rt->Logger = std::move(logger);
  return rt;
}

std::shared_ptr<documents::OCRService> NewHostOCREngine(const std::string& data_root,
                                                        std::shared_ptr<foundation::Logger> logger) {
  return std::make_shared<documents::OCRService>(NewHostOCRRuntime(data_root, std::move(logger)));
}

}  // namespace pelora::tool_runtime
