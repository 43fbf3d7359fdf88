/*
 * Opens a file, seeks to the offset and wraps the stream in a filter that counts down a byte
 * budget, so the reader meets end of stream where the range ends. OpenFileRange sets the budget
 * after construction and RangeRead spends it.
 */
#include "shell/webkit/file_range_stream.h"

#include <algorithm>

namespace {

// A filter stream that ends after a fixed number of bytes of its base stream. Asynchronous reads
// fall back to GInputStream's default, which runs the read on a GIO worker thread.
struct PeloraRangeStream {
  GFilterInputStream parent;
  guint64 remaining;
};
struct PeloraRangeStreamClass {
  GFilterInputStreamClass parent_class;
};

G_DEFINE_TYPE(PeloraRangeStream, pelora_range_stream, G_TYPE_FILTER_INPUT_STREAM)

gssize RangeRead(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  auto* self = reinterpret_cast<PeloraRangeStream*>(stream);
  if (self->remaining == 0) return 0;
  const gsize want = static_cast<gsize>(std::min<guint64>(count, self->remaining));
  GInputStream* base = g_filter_input_stream_get_base_stream(G_FILTER_INPUT_STREAM(stream));
  const gssize n = g_input_stream_read(base, buffer, want, cancellable, error);
  // Charges only bytes really delivered: with 10 remaining, a read of 4 leaves 6. End of file (0)
  // or an error (-1) leaves the count as it was.
  if (n > 0) self->remaining -= static_cast<guint64>(n);
  return n;
}

void pelora_range_stream_class_init(PeloraRangeStreamClass* klass) {
  G_INPUT_STREAM_CLASS(klass)->read_fn = RangeRead;
}

void pelora_range_stream_init(PeloraRangeStream* self) { self->remaining = 0; }

}  // namespace

namespace pelora::shell::webkit_detail {

GInputStream* OpenFileRange(const std::string& path, uint64_t offset, uint64_t length, GError** error) {
  GFile* file = g_file_new_for_path(path.c_str());
  GFileInputStream* in = g_file_read(file, nullptr, error);
  g_object_unref(file);
  if (in == nullptr) return nullptr;
  if (offset > 0 &&
      !g_seekable_seek(G_SEEKABLE(in), static_cast<goffset>(offset), G_SEEK_SET, nullptr, error)) {
    g_object_unref(in);
    return nullptr;
  }
  auto* range = static_cast<PeloraRangeStream*>(
      g_object_new(pelora_range_stream_get_type(), "base-stream", in, "close-base-stream", TRUE, nullptr));
  range->remaining = length;
  // The filter took its own reference to the base, so dropping this one leaves the range as its
  // owner, and closing the range closes the file.
  g_object_unref(in);
  return G_INPUT_STREAM(range);
}

}  // namespace pelora::shell::webkit_detail
