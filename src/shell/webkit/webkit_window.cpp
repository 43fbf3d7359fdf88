#include "shell/webkit/webkit_window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/executor.h"
#include "runtime/json.h"
#include "runtime/json_bytes.h"
#include "runtime/mutex.h"
#include "runtime/one_shot.h"
#include "runtime/text.h"
#include "platform/opener.h"
#include "shell/assets.h"
#include "shell/bridge_protocol.h"
#include "shell/dispatcher.h"
#include "shell/webkit/file_range_stream.h"

namespace pelora::shell {
namespace {

using nlohmann::json;

constexpr std::string_view kBridgeScript =
#include "shell/webkit/bridge_script.js.inc"
    ;

// Calls from the page and fallback requests share one pool: enough threads that a few slow calls
// (a search on a cold disk, a plugin that takes its time) leave the rest of the page responsive.
constexpr size_t kWorkerThreads = 16;
constexpr size_t kWorkerQueue = 1024;

std::string DumpJSON(const json& j) { return pelora::json::DumpNoEscape(j); }

struct Window;

// Work handed to the GTK thread, run there in the order it was posted. Each task gets the window,
// or null once the window is gone; then it only releases what it holds or answers "window closed".
class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  MainQueue() : gtk_thread_(std::this_thread::get_id()) {}

  // False, and nothing queued, once the queue is closed.
  bool Post(std::function<void(Window*)> task) { return Enqueue(std::move(task), false); }
  // False as well once the window is gone, so that no caller waits for a window that will never
  // answer (dialogs, page scripts).
  bool PostWhileWindow(std::function<void(Window*)> task) { return Enqueue(std::move(task), true); }

  bool OnGtkThread() const { return std::this_thread::get_id() == gtk_thread_; }

  // GTK thread only.
  Window* window() const { return win_; }
  void SetWindow(Window* w) {
    MutexLock lock(mu_);
    win_ = w;
    if (w == nullptr) window_gone_ = true;
  }

  // GTK thread: runs every queued task, including those queued meanwhile.
  void RunPending() {
    for (;;) {
      std::function<void(Window*)> task;
      {
        MutexLock lock(mu_);
        if (tasks_.empty()) {
          scheduled_ = false;
          return;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task(win_);
    }
  }

  // GTK thread, after the window is gone and no worker is left: refuses further posts and runs
  // what is queued.
  void Close() {
    {
      MutexLock lock(mu_);
      open_ = false;
    }
    RunPending();
  }

 private:
  bool Enqueue(std::function<void(Window*)> task, bool need_window) {
    bool schedule = false;
    {
      MutexLock lock(mu_);
      if (!open_ || (need_window && window_gone_)) return false;
      tasks_.push_back(std::move(task));
      if (!scheduled_) schedule = scheduled_ = true;
    }
    if (schedule) {
      // An idle source rather than g_main_context_invoke: it never runs inside the caller, even on
      // the GTK thread, so a task posted from a GTK callback cannot re-enter that callback.
      GSource* source = g_idle_source_new();
      g_source_set_priority(source, G_PRIORITY_DEFAULT);
      g_source_set_callback(
          source,
          [](gpointer data) -> gboolean {
            (*static_cast<std::shared_ptr<MainQueue>*>(data))->RunPending();
            return G_SOURCE_REMOVE;
          },
          new std::shared_ptr<MainQueue>(shared_from_this()),
          [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
      g_source_attach(source, g_main_context_default());
      g_source_unref(source);
    }
    return true;
  }

  const std::thread::id gtk_thread_;
  Mutex mu_;
  bool open_ GUARDED_BY(mu_) = true;
  bool window_gone_ GUARDED_BY(mu_) = false;
  bool scheduled_ GUARDED_BY(mu_) = false;  // an idle source that runs the tasks is attached
  std::deque<std::function<void(Window*)>> tasks_ GUARDED_BY(mu_);
  Window* win_ = nullptr;  // set and read on the GTK thread only
};

class WebKitShellContext;

// The window as the GTK thread holds it.
struct Window {
  WindowOptions* options = nullptr;
  std::shared_ptr<MainQueue> queue;
  std::shared_ptr<WebKitShellContext> context;
  const BindingDispatcher* dispatcher = nullptr;
  Executor* workers = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool page_ready = false;
  // Event scripts waiting for the flush task that is already queued behind them.
  std::string emit_batch;
  bool emit_flush_posted = false;
  // Work held until the page has loaded (events, page scripts), in order; called with false when
  // the window goes away first.
  std::deque<std::function<void(bool)>> until_ready;
  // The main loop's watches of SIGTERM and SIGINT (0: none).
  guint signal_sources[2] = {0, 0};
};

void WhenPageReady(Window* w, std::function<void(bool)> fn) {
  if (w->view == nullptr) {
    fn(false);
  } else if (w->page_ready) {
    fn(true);
  } else {
    w->until_ready.push_back(std::move(fn));
  }
}

void FlushUntilReady(Window* w, bool ready) {
  while (!w->until_ready.empty()) {
    auto fn = std::move(w->until_ready.front());
    w->until_ready.pop_front();
    fn(ready);
  }
}

bool IsAppPage(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && text::HasPrefix(uri, std::string(kAppScheme) + "://");
}

// ---------------------------------------------------------------------------------------------
// The window context.

class WebKitShellContext final : public kernel::ShellContext {
 public:
  explicit WebKitShellContext(std::shared_ptr<MainQueue> queue)
      : queue_(std::move(queue)), opener_(platform::NewDesktopOpener()) {}

  bool IsMinimised() override { return minimised_.load(); }
  void SetMinimised(bool m) { minimised_.store(m); }

  void Emit(std::string_view event, std::string_view arg_json) override {
    std::string arg(text::TrimSpace(arg_json));
    if (arg.empty()) arg = "null";
    // The argument becomes part of a script: anything that is not one JSON value travels as a
    // string, so it can never run as code.
    if (!pelora::json::AcceptKeepingBytes(arg)) arg = DumpJSON(json(std::string(arg_json)));
    std::string script =
        fmt::format("window.pelora&&window.pelora.__emit({},[{}]);", DumpJSON(json(std::string(event))), arg);
    queue_->Post([script = std::move(script)](Window* w) {
      if (w == nullptr) return;
      // Events that arrive together go to the page as one script, in order.
      w->emit_batch += script;
      if (w->emit_flush_posted) return;
      w->emit_flush_posted = true;
      w->queue->Post([](Window* w) {
        if (w == nullptr) return;
        w->emit_flush_posted = false;
        std::string batch = std::move(w->emit_batch);
        w->emit_batch.clear();
        WhenPageReady(w, [w, batch = std::move(batch)](bool ready) {
          if (ready && w->view != nullptr) {
            webkit_web_view_evaluate_javascript(w->view, batch.c_str(), static_cast<gssize>(batch.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
          }
        });
      });
    });
  }

  void Show() override {
    OnWindow([](Window* w) {
      gtk_widget_show(w->window);
      gtk_window_present(GTK_WINDOW(w->window));
    });
  }
  void Hide() override {
    OnWindow([](Window* w) { gtk_widget_hide(w->window); });
  }
  void Unminimise() override {
    OnWindow([](Window* w) {
      gtk_window_deiconify(GTK_WINDOW(w->window));
      gtk_window_present(GTK_WINDOW(w->window));
    });
  }
  void Minimise() override {
    OnWindow([](Window* w) { gtk_window_iconify(GTK_WINDOW(w->window)); });
  }
  void Quit() override {
    // Always through the queue: Quit may come from inside the before-close hook itself.
    queue_->PostWhileWindow([](Window* w) {
      if (w != nullptr && w->window != nullptr) gtk_window_close(GTK_WINDOW(w->window));
    });
  }

  Result<std::string> OpenDirectoryDialog(std::string_view title) override {
    return OnWindowWait<std::string>([title = std::string(title)](Window* w) -> Result<std::string> {
      return RunChooser(w, title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, {});
    });
  }

  Result<std::string> OpenFileDialog(std::string_view title, const std::vector<kernel::DialogFilter>& filters) override {
    return OnWindowWait<std::string>([title = std::string(title), filters](Window* w) -> Result<std::string> {
      return RunChooser(w, title, GTK_FILE_CHOOSER_ACTION_OPEN, filters);
    });
  }

  Result<std::vector<std::string>> OpenMultipleFilesDialog(std::string_view title,
                                                           const std::vector<kernel::DialogFilter>& filters) override {
    return OnWindowWait<std::vector<std::string>>(
        [title = std::string(title), filters](Window* w) -> Result<std::vector<std::string>> {
          GtkFileChooserNative* chooser = newChooser(w, title, GTK_FILE_CHOOSER_ACTION_OPEN, filters);
          gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), TRUE);
          std::vector<std::string> chosen;
          if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
            for (GSList* n = names; n != nullptr; n = n->next) {
              chosen.emplace_back(static_cast<char*>(n->data));
              g_free(n->data);
            }
            g_slist_free(names);
          }
          g_object_unref(chooser);
          return chosen;
        });
  }

  using kernel::ShellContext::MessageDialog;
  Result<std::string> MessageDialog(std::string_view kind, std::string_view title, std::string_view message,
                                    std::string_view button) override {
    return OnWindowWait<std::string>([kind = std::string(kind), title = std::string(title),
                                      message = std::string(message),
                                      button = std::string(button)](Window* w) -> Result<std::string> {
      GtkMessageType type = GTK_MESSAGE_INFO;
      if (kind == "warning") type = GTK_MESSAGE_WARNING;
      if (kind == "error") type = GTK_MESSAGE_ERROR;
      const bool question = kind == "question";
      if (question) type = GTK_MESSAGE_QUESTION;
      const bool own = !button.empty();
      GtkButtonsType buttons = question ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK;
      if (own) buttons = GTK_BUTTONS_NONE;
      GtkWidget* dialog =
          gtk_message_dialog_new(GTK_WINDOW(w->window), GTK_DIALOG_MODAL, type, buttons, "%s", message.c_str());
      if (own) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), button.c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      }
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      if (own) return button;
      if (question) return std::string(response == GTK_RESPONSE_YES ? "Yes" : "No");
      return std::string("OK");
    });
  }

  Status OpenURL(std::string_view url) override {
    // Only web and mail addresses: an address from the page must not start local programs
    // through other scheme handlers.
    const std::string lower = text::ToLower(url);
    if (!text::HasPrefix(lower, "http://") && !text::HasPrefix(lower, "https://") &&
        !text::HasPrefix(lower, "mailto:")) {
      return Failf("open url: unsupported address {}", std::string(url));
    }
    return opener_->OpenURL(std::string(url));
  }

  // Runs `fn` on the GTK thread with a window and waits for its answer (inline when already on the
  // GTK thread). "window closed" when there is no window to run it with.
  template <class T>
  Result<T> OnWindowWait(std::function<Result<T>(Window*)> fn,
                         std::chrono::milliseconds timeout = std::chrono::hours(24 * 365)) {
    if (queue_->OnGtkThread()) {
      Window* w = queue_->window();
      if (w == nullptr || w->window == nullptr) return Fail("window closed");
      return fn(w);
    }
    OneShot<Result<T>> pending;
    const bool posted = queue_->PostWhileWindow([pending, fn = std::move(fn)](Window* w) {
      if (w == nullptr || w->window == nullptr) {
        pending.Set(Fail("window closed"));
        return;
      }
      pending.Set(fn(w));
    });
    if (!posted) return Fail("window closed");
    auto v = pending.WaitFor(timeout);
    if (!v) return Fail("timed out");
    return std::move(*v);
  }

  const std::shared_ptr<MainQueue>& queue() const { return queue_; }

 private:
  void OnWindow(std::function<void(Window*)> fn) {
    auto guarded = [fn = std::move(fn)](Window* w) {
      if (w != nullptr && w->window != nullptr) fn(w);
    };
    if (queue_->OnGtkThread()) {
      guarded(queue_->window());
    } else {
      queue_->PostWhileWindow(std::move(guarded));
    }
  }

  static GtkFileChooserNative* newChooser(Window* w, const std::string& title, GtkFileChooserAction action,
                                          const std::vector<kernel::DialogFilter>& filters) {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(w->window), action, nullptr, nullptr);
    for (const auto& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.DisplayName.c_str());
      for (const auto& pattern : text::Split(f.Pattern, ";")) {
        const auto p = text::TrimSpace(pattern);
        if (!p.empty()) gtk_file_filter_add_pattern(filter, std::string(p).c_str());
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the floating reference
    }
    return chooser;
  }

  static Result<std::string> RunChooser(Window* w, const std::string& title, GtkFileChooserAction action,
                                        const std::vector<kernel::DialogFilter>& filters) {
    GtkFileChooserNative* chooser = newChooser(w, title, action, filters);
    std::string chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
        chosen = name;
        g_free(name);
      }
    }
    g_object_unref(chooser);
    return chosen;
  }

  std::shared_ptr<MainQueue> queue_;
  std::shared_ptr<platform::Opener> opener_;
  std::atomic<bool> minimised_{false};
};

// ---------------------------------------------------------------------------------------------
// The app:// scheme.

struct PreparedResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  GInputStream* stream = nullptr;  // owned
  gint64 length = -1;
};

void Finish(WebKitURISchemeRequest* request, PreparedResponse r) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(r.stream, r.length);
  const char* phrase = soup_status_get_phrase(static_cast<guint>(r.status));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), phrase);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : r.headers) {
    if (text::EqualFold(k, "Content-Type")) {
      // WebKit wants the bare MIME type here; the full value (with its charset) stays a header.
      const std::string mime(text::TrimSpace(v.substr(0, v.find(';'))));
      webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    }
    soup_message_headers_append(headers, k.c_str(), v.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(r.stream);
}

PreparedResponse FromMemory(int status, std::string_view content_type, std::string_view data, bool head) {
  PreparedResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::string(content_type)}, {"Cache-Control", "no-cache"}};
  r.stream = head ? g_memory_input_stream_new()
                  : g_memory_input_stream_new_from_data(data.data(), static_cast<gssize>(data.size()), nullptr);
  r.length = head ? 0 : static_cast<gint64>(data.size());
  return r;
}

// Runs on a worker: the file, when there is one, is opened here rather than on the GTK thread.
PreparedResponse Prepare(WebResponse resp, bool head) {
  PreparedResponse r;
  r.status = resp.Status;
  r.headers = std::move(resp.Headers);
  if (head) {
    r.stream = g_memory_input_stream_new();
    r.length = 0;
    return r;
  }
  if (resp.File) {
    GError* error = nullptr;
    // An open file is read through a descriptor of its own (its own offset) on the same file, so
    // what is sent is what the handler checked, whatever the path names by now.
    const std::string path =
        resp.File->Handle ? fmt::format("/proc/self/fd/{}", resp.File->Handle->Fd()) : resp.File->Path;
    r.stream = shell::webkit_detail::OpenFileRange(path, resp.File->Offset, resp.File->Length, &error);
    if (r.stream != nullptr) {
      r.length = static_cast<gint64>(resp.File->Length);
      return r;
    }
    // The file went away between the handler's look and the open.
    g_clear_error(&error);
    WebResponse nf = WebResponse::NotFound();
    r.status = nf.Status;
    r.headers = std::move(nf.Headers);
    resp.Body = std::move(nf.Body);
  }
  auto* bytes = g_bytes_new(resp.Body.data(), resp.Body.size());
  r.stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  r.length = static_cast<gint64>(resp.Body.size());
  return r;
}

void OnAppRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const char* raw_method = webkit_uri_scheme_request_get_http_method(request);
  WebRequest req;
  req.Method = raw_method != nullptr ? raw_method : "GET";
  req.Path = raw_path != nullptr && *raw_path != '\0' ? raw_path : "/";
  const bool head = req.Method == "HEAD";
  const bool get_or_head = head || req.Method == "GET";
  if (w->view == nullptr) {
    // The window is closing; its workers may already be gone.
    Finish(request, FromMemory(503, "text/plain; charset=utf-8", "window closed\n", head));
    return;
  }

  if (get_or_head) {
    std::string decoded;
    if (char* d = g_uri_unescape_string(req.Path.c_str(), nullptr)) {
      decoded = d;
      g_free(d);
    }
    if (decoded == kBridgeScriptPath) {
      Finish(request, FromMemory(200, "text/javascript; charset=utf-8", kBridgeScript, head));
      return;
    }
    if (!decoded.empty()) {
      if (const Asset* a = FindAssetIn(w->options->Assets, decoded)) {
        Finish(request, FromMemory(200, a->ContentType, a->Data, head));
        return;
      }
    }
  }

  if (!w->options->Fallback) {
    Finish(request, Prepare(WebResponse::NotFound(), head));
    return;
  }
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) req.Headers.emplace_back(name, value);
  }

  // The local media handler looks at the disk: off the GTK thread, answered back on it.
  g_object_ref(request);
  auto queue = w->queue;
  const FallbackHandler* fallback = &w->options->Fallback;
  const bool submitted = w->workers->Submit([queue, fallback, request, req = std::move(req), head]() mutable {
    WebResponse resp;
    try {
      resp = (*fallback)(req);
    } catch (const std::exception& e) {
      resp = WebResponse{500, {{"Content-Type", "text/plain; charset=utf-8"}}, e.what(), std::nullopt};
    }
    auto prepared = std::make_shared<PreparedResponse>(Prepare(std::move(resp), head));
    queue->Post([request, prepared](Window* w) {
      if (w != nullptr && w->view != nullptr) {
        Finish(request, std::move(*prepared));
      } else {
        g_object_unref(prepared->stream);
      }
      g_object_unref(request);
    });
  });
  if (!submitted) {
    Finish(request, FromMemory(503, "text/plain; charset=utf-8", "busy\n", head));
    g_object_unref(request);
  }
}

// ---------------------------------------------------------------------------------------------
// Calls from the page.

void ReplyError(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

void ReplyJSON(WebKitScriptMessageReply* reply, JSCContext* jsc, const std::string& json_text) {
  GBytes* bytes = g_bytes_new(json_text.data(), json_text.size());
  JSCValue* value = jsc_value_new_string_from_bytes(jsc, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // The bound services are the program's own: only its own page may reach them.
  if (w->view == nullptr || !IsAppPage(w->view)) {
    ReplyError(reply, "calls are accepted only from the application page");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    ReplyError(reply, "invalid call: not a JSON text");
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  const json msg = pelora::json::ParseKeepingBytes(raw != nullptr ? raw : "").value_or(json());
  g_free(raw);
  if (!msg.is_object()) {
    ReplyError(reply, "invalid call: not a JSON object");
    return TRUE;
  }
  JSCContext* jsc = jsc_value_get_context(value);
  if (msg.contains("op")) {
    if (msg["op"] == "services") {
      ReplyJSON(reply, jsc, w->dispatcher->DescribeJSON());
    } else {
      ReplyError(reply, "invalid call: unknown operation");
    }
    return TRUE;
  }
  const auto service_it = msg.find("service");
  const auto method_it = msg.find("method");
  if (service_it == msg.end() || !service_it->is_string() || method_it == msg.end() || !method_it->is_string()) {
    ReplyError(reply, "invalid call: service and method must be texts");
    return TRUE;
  }
  std::string args = "[]";
  if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) args = pelora::json::DumpKeepingBytes(*a);

  webkit_script_message_reply_ref(reply);
  g_object_ref(jsc);
  auto queue = w->queue;
  const BindingDispatcher* dispatcher = w->dispatcher;
  const bool submitted =
      w->workers->Submit([queue, dispatcher, reply, jsc, service = service_it->get<std::string>(),
                          method = method_it->get<std::string>(), args = std::move(args)] {
        std::shared_ptr<Result<std::string>> result;
        try {
          result = std::make_shared<Result<std::string>>(dispatcher->Call(service, method, args));
        } catch (const std::exception& e) {
          result = std::make_shared<Result<std::string>>(Fail(e.what()));
        }
        queue->Post([reply, jsc, result](Window* w) {
          if (w != nullptr && w->view != nullptr) {
            if (*result) {
              ReplyJSON(reply, jsc, **result);
            } else {
              ReplyError(reply, result->error().Text());
            }
          }
          webkit_script_message_reply_unref(reply);
          g_object_unref(jsc);
        });
      });
  if (!submitted) {
    ReplyError(reply, "too many calls in progress");
    webkit_script_message_reply_unref(reply);
    g_object_unref(jsc);
  }
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Window signals.

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!w->options->OnBeforeClose) return FALSE;
  try {
    return w->options->OnBeforeClose() ? TRUE : FALSE;
  } catch (const std::exception&) {
    // A failing hook must not trap the user in a window that cannot close.
    return FALSE;
  }
}

// SIGTERM (a desktop session ending) or SIGINT: the window closes as if the user had closed it for
// good (no before-close question, which could keep it open) and the program shuts down in order. The
// signals get their default action back, so a second one ends the program at once, even while the
// shutdown runs.
gboolean OnTerminate(gpointer data) {
  auto* w = static_cast<Window*>(data);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : {SIGTERM, SIGINT}) {
    if (w->signal_sources[sig == SIGTERM ? 0 : 1] != 0) {
      g_source_remove(w->signal_sources[sig == SIGTERM ? 0 : 1]);
      w->signal_sources[sig == SIGTERM ? 0 : 1] = 0;
    }
    sigaction(sig, &dfl, nullptr);
  }
  if (w->window != nullptr) {
    gtk_widget_destroy(w->window);
  } else {
    gtk_main_quit();
  }
  return G_SOURCE_REMOVE;
}

void OnDestroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->window = nullptr;
  w->view = nullptr;
  w->page_ready = false;
  w->queue->SetWindow(nullptr);
  FlushUntilReady(w, false);
  gtk_main_quit();
}

gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->context->SetMinimised((event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  return FALSE;
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_STARTED) w->page_ready = false;
  if (event == WEBKIT_LOAD_FINISHED) {
    w->page_ready = true;
    FlushUntilReady(w, true);
  }
}

// Links to web and mail addresses that the user follows open in the user's browser; the window
// itself keeps showing the program's page (and opens no second window).
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = uri_c != nullptr ? uri_c : "";
  const std::string lower = text::ToLower(uri);
  const bool external = text::HasPrefix(lower, "http://") || text::HasPrefix(lower, "https://") ||
                        text::HasPrefix(lower, "mailto:");
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      !(external && webkit_navigation_action_is_user_gesture(action))) {
    return FALSE;
  }
  // The page has no way to hear of a failed hand-over to the desktop; the desktop shows its own error.
  if (external && webkit_navigation_action_is_user_gesture(action)) (void)w->context->OpenURL(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

template <class F>
void Guarded(F&& f) {
  try {
    f();
  } catch (const std::exception&) {
    // Hooks belong to the program above; their failures stay there.
  }
}

std::string CssColour(const Colour& c) { return fmt::format("rgb({},{},{})", c.R, c.G, c.B); }

}  // namespace

bool DisplayOpens() { return gtk_init_check(nullptr, nullptr); }

Status RunWebKit(WindowOptions options) { return RunWebKitAt(std::move(options), std::string(kAppStartURL)); }

Status RunWebKitAt(WindowOptions options, std::string start_url) {
  if (!gtk_init_check(nullptr, nullptr)) return Fail("no display: GTK cannot open a display");

  auto queue = std::make_shared<MainQueue>();
  const BindingDispatcher dispatcher(std::move(options.Bind));
  auto workers = std::make_unique<Executor>(kWorkerThreads, kWorkerQueue);
  auto context = std::make_shared<WebKitShellContext>(queue);

  Window w;
  w.options = &options;
  w.queue = queue;
  w.context = context;
  w.dispatcher = &dispatcher;
  w.workers = workers.get();

  WebKitWebContext* web_context = webkit_web_context_new();
  // The page is Chinese whatever the machine's locale: its date fields read 2026/12/24, not 12/24/2026.
  const gchar* languages[] = {"zh-CN", nullptr};
  webkit_web_context_set_preferred_languages(web_context, languages);
  webkit_web_context_register_uri_scheme(web_context, std::string(kAppScheme).c_str(), OnAppRequest, &w, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Secure and CORS-enabled, so module scripts, fetch and media load from it as from https.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string handler(kScriptHandlerName);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(OnScriptMessage),
                   &w);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
  const std::string app_pages = std::string(kAppScheme) + "://*/*";
  const char* allow[] = {app_pages.c_str(), nullptr};
  const std::string script(kBridgeScript);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), options.Title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w.window), options.Width, options.Height);
  gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
  // The window paints the colour opaque (a plain window cannot be translucent); the web view gets it
  // with its alpha, so a page that draws nothing yet shows the window's colour, never white.
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string css_text = fmt::format("window {{ background-color: {}; }}", CssColour(options.Background));
  gtk_css_provider_load_from_data(css, css_text.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w.window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  w.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
  const GdkRGBA background{options.Background.R / 255.0, options.Background.G / 255.0, options.Background.B / 255.0,
                           options.Background.A / 255.0};
  webkit_web_view_set_background_color(w.view, &background);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));

  g_signal_connect(w.window, "delete-event", G_CALLBACK(OnDelete), &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(OnDestroy), &w);
  g_signal_connect(w.window, "window-state-event", G_CALLBACK(OnWindowState), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(OnLoadChanged), &w);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(OnDecidePolicy), &w);

  w.signal_sources[0] = g_unix_signal_add(SIGTERM, OnTerminate, &w);
  w.signal_sources[1] = g_unix_signal_add(SIGINT, OnTerminate, &w);

  queue->SetWindow(&w);
  gtk_widget_show_all(w.window);
  webkit_web_view_load_uri(w.view, start_url.c_str());
  if (options.OnStartup) {
    queue->Post([&options, context](Window* win) {
      if (win != nullptr) Guarded([&] { options.OnStartup(context); });
    });
  }

  gtk_main();
  for (guint& id : w.signal_sources) {
    if (id != 0) g_source_remove(id);
    id = 0;
  }

  // The window is gone. Shut the program down, then let the calls still running finish; their
  // answers (and any waiting dialog) are settled on this thread meanwhile.
  if (options.OnShutdown) Guarded([&] { options.OnShutdown(); });
  std::atomic<bool> joined{false};
  {
    std::jthread joiner([&] {
      workers.reset();
      joined.store(true);
      g_main_context_wakeup(g_main_context_default());
    });
    while (!joined.load()) g_main_context_iteration(g_main_context_default(), TRUE);
  }
  queue->Close();
  g_signal_handlers_disconnect_by_data(content, &w);
  g_object_unref(content);
  g_object_unref(web_context);
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// Helpers for tests and the benchmark.

namespace {

Result<WebKitShellContext*> AsWebKit(kernel::ShellContext& ctx) {
  auto* c = dynamic_cast<WebKitShellContext*>(&ctx);
  if (c == nullptr) return Fail("not a WebKit window");
  if (c->queue()->OnGtkThread()) return Fail("must not be called on the window's thread");
  return c;
}

// Posts `start` (given the window and a place for the answer) once the page has loaded, and waits.
Result<std::string> RunWhenReady(WebKitShellContext* c, std::chrono::milliseconds timeout,
                                 std::function<void(Window*, OneShot<Result<std::string>>)> start) {
  OneShot<Result<std::string>> pending;
  const bool posted = c->queue()->PostWhileWindow([pending, start = std::move(start)](Window* w) {
    if (w == nullptr) {
      pending.Set(Fail("window closed"));
      return;
    }
    WhenPageReady(w, [w, pending, start](bool ready) {
      if (!ready || w->view == nullptr) {
        pending.Set(Fail("window closed"));
        return;
      }
      start(w, pending);
    });
  });
  if (!posted) return Fail("window closed");
  auto v = pending.WaitFor(timeout);
  if (!v) return Fail("timed out");
  return std::move(*v);
}

}  // namespace

Result<std::string> EvaluateInPage(kernel::ShellContext& ctx, std::string_view body, std::chrono::milliseconds timeout) {
  auto c = AsWebKit(ctx);
  if (!c) return Fail(c.error());
  return RunWhenReady(*c, timeout, [body = std::string(body)](Window* w, auto pending) {
    using Holder = OneShot<Result<std::string>>;
    webkit_web_view_call_async_javascript_function(
        w->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Holder> holder(static_cast<Holder*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (value == nullptr) {
            holder->Set(Fail(error != nullptr ? error->message : "script failed"));
            g_clear_error(&error);
            return;
          }
          std::string out = "null";
          if (!jsc_value_is_undefined(value)) {
            if (char* j = jsc_value_to_json(value, 0)) {
              out = j;
              g_free(j);
            }
          }
          g_object_unref(value);
          holder->Set(std::move(out));
        },
        new Holder(std::move(pending)));
  });
}

Status SaveSnapshotPNG(kernel::ShellContext& ctx, const std::string& path, std::chrono::milliseconds timeout) {
  auto c = AsWebKit(ctx);
  if (!c) return Fail(c.error());
  struct Job {
    std::string path;
    OneShot<Result<std::string>> pending;
  };
  auto r = RunWhenReady(*c, timeout, [path](Window* w, auto pending) {
    webkit_web_view_get_snapshot(
        w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Job> job(static_cast<Job*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (surface == nullptr) {
            job->pending.Set(Fail(fmt::format("snapshot: {}", error != nullptr ? error->message : "failed")));
            g_clear_error(&error);
            return;
          }
          const cairo_status_t st = cairo_surface_write_to_png(surface, job->path.c_str());
          cairo_surface_destroy(surface);
          if (st != CAIRO_STATUS_SUCCESS) {
            job->pending.Set(Fail(fmt::format("snapshot: write {}: {}", job->path, cairo_status_to_string(st))));
            return;
          }
          job->pending.Set(std::string());
        },
        new Job{path, std::move(pending)});
  });
  if (!r) return Fail(r.error());
  return Ok();
}

struct RoundTripProbe::State {
  Mutex mu;
  std::vector<std::chrono::steady_clock::time_point> arrivals GUARDED_BY(mu);
};

RoundTripProbe::RoundTripProbe() : state_(std::make_shared<State>()) {}

app::BoundService RoundTripProbe::Service() const {
  app::BoundService s;
  s.Name = std::string(kService);
  s.Methods[std::string(kMethod)] = [state = state_](std::string_view) -> Result<std::string> {
    const auto now = std::chrono::steady_clock::now();
    MutexLock lock(state->mu);
    state->arrivals.push_back(now);
    return std::string("null");
  };
  return s;
}

Result<RoundTripFigures> RoundTripProbe::Measure(kernel::ShellContext& ctx, int calls) {
  if (calls < 2) return Fail("measure: calls must be at least 2");
  {
    MutexLock lock(state_->mu);
    state_->arrivals.clear();
    state_->arrivals.reserve(static_cast<size_t>(calls));
  }
  const std::string body = fmt::format(
      "const n = {}; const s = performance.now();"
      "for (let i = 0; i < n; i++) await window.pelora.call({}, {});"
      "return (performance.now() - s) / n;",
      calls, DumpJSON(json(std::string(kService))), DumpJSON(json(std::string(kMethod))));
  auto mean = EvaluateInPage(ctx, body, std::chrono::minutes(10));
  if (!mean) return Fail(Wrap(mean.error(), "measure"));
  std::vector<double> gaps;
  {
    MutexLock lock(state_->mu);
    if (state_->arrivals.size() != static_cast<size_t>(calls)) {
      return Failf("measure: {} calls arrived, {} made", state_->arrivals.size(), calls);
    }
    for (size_t i = 1; i < state_->arrivals.size(); ++i) {
      gaps.push_back(std::chrono::duration<double, std::milli>(state_->arrivals[i] - state_->arrivals[i - 1]).count());
    }
  }
  std::sort(gaps.begin(), gaps.end());
  RoundTripFigures f;
  f.Calls = calls;
  f.P50Ms = gaps[(gaps.size() - 1) / 2];
  f.P95Ms = gaps[(gaps.size() - 1) * 95 / 100];
  f.MaxMs = gaps.back();
  f.MeanMs = std::strtod(mean->c_str(), nullptr);
  return f;
}

}  // namespace pelora::shell
