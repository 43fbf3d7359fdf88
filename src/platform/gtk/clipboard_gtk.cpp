/*
 * Turns each change of the clipboard's owner into at most one report, through a chain of
 * asynchronous GTK requests: owner change, offered formats, the secrecy hint if offered, then the
 * content itself. Each request carries its own heap-allocated weak reference, which its callback
 * must free exactly once. Outgoing content takes another path: setOwn stores the bytes and claims
 * the selection, and getOwn hands them out when a program pastes. The owner object ties both
 * together, as it marks the selection as this program's own and leads getOwn back to the state.
 */
#include <gtk/gtk.h>

#include <cstring>

#include "platform/clipboard.h"

namespace pelora::platform {

// Lives as long as the watcher or a request in flight; GTK's callbacks hold a weak reference, so a
// reply that arrives after the watcher went is dropped.
struct Clipboard::Impl {
  GtkClipboard* cb = nullptr;
  GObject* owner = nullptr;  // this program's selection is set with this owner
  gulong handler = 0;
  OnCopy on_copy;
  std::string own_data;
  bool own_is_png = false;
};

namespace {

using Weak = std::weak_ptr<Clipboard::Impl>;

constexpr const char* kSecretHint = "x-kde-passwordManagerHint";

// The caller gives up ownership: take frees the reference for one-shot requests, destroyWeak for
// the signal connection.
Weak* hold(const std::shared_ptr<Clipboard::Impl>& impl) { return new Weak(impl); }

// Takes back a reference handed to GTK; nullptr when the watcher is gone.
std::shared_ptr<Clipboard::Impl> take(gpointer data) {
  auto* w = static_cast<Weak*>(data);
  // The strong reference lasts until the calling callback returns, so the state stays valid even
  // if on_copy destroys the watcher.
  auto impl = w->lock();
  delete w;
  return impl;
}

void deliver(const std::shared_ptr<Clipboard::Impl>& impl, ClipboardContent::Kind kind, std::string data) {
  if (impl && impl->on_copy) impl->on_copy(ClipboardContent{kind, std::move(data)});
}

void onText(GtkClipboard*, const gchar* text, gpointer data) {
  auto impl = take(data);
  // GTK passes null when the text could not be fetched; an empty but present text is still
  // reported.
  if (text) deliver(impl, ClipboardContent::Kind::kText, text);
}

void onPng(GtkClipboard*, GtkSelectionData* sel, gpointer data) {
  auto impl = take(data);
  gint len = 0;
  const guchar* bytes = gtk_selection_data_get_data_with_length(sel, &len);
  // The length is negative when the request failed, so it is checked before the cast to size_t.
  if (bytes && len > 0) deliver(impl, ClipboardContent::Kind::kImage, std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(len)));
}

void onImage(GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
  auto impl = take(data);
  if (!pixbuf || !impl) return;
  gchar* buf = nullptr;
  gsize len = 0;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buf, &len, "png", nullptr, nullptr)) {
    deliver(impl, ClipboardContent::Kind::kImage, std::string(buf, len));
  }
  g_free(buf);
}

// Asks for the content itself, a text before a picture.
void fetch(const std::shared_ptr<Clipboard::Impl>& impl, GdkAtom* atoms, gint n) {
  // The order decides what a mixed copy becomes: text and "image/png" together are reported as
  // text. Offered PNG bytes are passed on unchanged; other picture formats are decoded by GTK and
  // encoded again in onImage.
  if (gtk_targets_include_text(atoms, n)) {
    gtk_clipboard_request_text(impl->cb, onText, hold(impl));
    return;
  }
  const GdkAtom png = gdk_atom_intern_static_string("image/png");
  for (gint i = 0; i < n; ++i) {
    if (atoms[i] == png) {
      gtk_clipboard_request_contents(impl->cb, png, onPng, hold(impl));
      return;
    }
  }
  if (gtk_targets_include_image(atoms, n, FALSE)) gtk_clipboard_request_image(impl->cb, onImage, hold(impl));
}

// Carries the list of formats across the extra round trip for the hint, so that fetch can run
// afterwards without asking for them again. onHint frees both the array and the request.
struct HintRequest {
  Weak impl;
  GdkAtom* atoms;
  gint n;
};

void onHint(GtkClipboard*, GtkSelectionData* sel, gpointer data) {
  auto* req = static_cast<HintRequest*>(data);
  auto impl = req->impl.lock();
  gint len = 0;
  const guchar* bytes = gtk_selection_data_get_data_with_length(sel, &len);
  // The value must be exactly these six bytes; selection data is counted, so no closing zero is
  // expected.
  const bool secret = bytes && len == 6 && std::memcmp(bytes, "secret", 6) == 0;
  if (impl && !secret) fetch(impl, req->atoms, req->n);
  g_free(req->atoms);
  delete req;
}

void onTargets(GtkClipboard*, GdkAtom* atoms, gint n, gpointer data) {
  auto impl = take(data);
  if (!impl || !atoms || n <= 0) return;
  const GdkAtom hint = gdk_atom_intern_static_string(kSecretHint);
  for (gint i = 0; i < n; ++i) {
    if (atoms[i] == hint) {
      // GTK frees the atoms array once this callback returns, so the later onHint needs a copy of
      // its own.
      auto* req = new HintRequest{impl, static_cast<GdkAtom*>(g_memdup2(atoms, sizeof(GdkAtom) * static_cast<gsize>(n))), n};
      gtk_clipboard_request_contents(impl->cb, hint, onHint, req);
      return;
    }
  }
  fetch(impl, atoms, n);
}

void onOwnerChange(GtkClipboard* cb, GdkEvent*, gpointer data) {
  // The signal can fire many times with this same reference, so it is only locked here; using take
  // would leave the next signal with a freed pointer.
  auto* w = static_cast<Weak*>(data);
  auto impl = w->lock();
  if (!impl) return;
  if (gtk_clipboard_get_owner(cb) == impl->owner) return;  // our own selection
  gtk_clipboard_request_targets(cb, onTargets, hold(impl));
}

void destroyWeak(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }

void getOwn(GtkClipboard*, GtkSelectionData* sel, guint, gpointer owner) {
  // GTK passes the owner object as the callback's data, and the state hangs on it under this key.
  // The destructor clears the key, so a late request finds null.
  auto* impl = static_cast<Clipboard::Impl*>(g_object_get_data(G_OBJECT(owner), "pelora-clipboard"));
  if (!impl) return;
  if (impl->own_is_png) {
    gtk_selection_data_set(sel, gdk_atom_intern_static_string("image/png"), 8,
                           reinterpret_cast<const guchar*>(impl->own_data.data()), static_cast<gint>(impl->own_data.size()));
  } else {
    gtk_selection_data_set_text(sel, impl->own_data.c_str(), static_cast<gint>(impl->own_data.size()));
  }
}

void clearOwn(GtkClipboard*, gpointer) {}

void setOwn(Clipboard::Impl& impl, std::string data, bool png) {
  // The data is in place before the selection is claimed, because GTK may call getOwn as soon as
  // this program is the owner.
  impl.own_data = std::move(data);
  impl.own_is_png = png;
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  if (png) {
    gtk_target_list_add(list, gdk_atom_intern_static_string("image/png"), 0, 0);
  } else {
    gtk_target_list_add_text_targets(list, 0);
  }
  gint n = 0;
  GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &n);
  gtk_clipboard_set_with_owner(impl.cb, entries, static_cast<guint>(n), getOwn, clearOwn, impl.owner);
  // An empty list means all offered formats may be handed to a clipboard manager, so that the
  // content can outlive the program. It applies to the current selection and therefore follows the
  // claim.
  gtk_clipboard_set_can_store(impl.cb, nullptr, 0);
  gtk_target_table_free(entries, n);
  gtk_target_list_unref(list);
}

}  // namespace

Result<std::unique_ptr<Clipboard>> Clipboard::Watch(OnCopy on_copy) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return Fail("clipboard: no display");
  auto impl = std::make_shared<Impl>();
  impl->cb = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  impl->owner = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  g_object_set_data(impl->owner, "pelora-clipboard", impl.get());
  impl->on_copy = std::move(on_copy);
  impl->handler = g_signal_connect_data(impl->cb, "owner-change", G_CALLBACK(onOwnerChange), hold(impl), destroyWeak,
                                        GConnectFlags(0));
  return std::unique_ptr<Clipboard>(new Clipboard(std::move(impl)));
}

Clipboard::~Clipboard() {
  // Disconnecting also runs destroyWeak, which frees the signal's reference. It comes before the
  // clear below, so giving up the selection does not call back into this watcher.
  g_signal_handler_disconnect(impl_->cb, impl_->handler);
  if (gtk_clipboard_get_owner(impl_->cb) == impl_->owner) gtk_clipboard_clear(impl_->cb);
  g_object_set_data(impl_->owner, "pelora-clipboard", nullptr);
  g_object_unref(impl_->owner);
}

void Clipboard::SetText(const std::string& text) { setOwn(*impl_, text, false); }

void Clipboard::SetPng(const std::string& png) { setOwn(*impl_, png, true); }

}  // namespace pelora::platform
