/*
 * Builds and searches chains of immutable nodes. Each factory allocates one node holding a handle
 * to its cause, if any, so copies of an Error share the chain. Is and FindKind walk it from the
 * outermost link inward.
 */
#include "runtime/error.h"

namespace pelora {

struct Error::Node {
  std::string text;
  std::string kind;
  int64_t code = 0;
  std::optional<Error> cause;
};

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), {}, 0, std::nullopt}));
}

Error Error::WithCause(std::string text, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), {}, 0, std::move(cause)}));
}

Error Error::Tagged(std::string_view kind, int64_t code, Error cause, std::optional<std::string> text) {
  // The cause's text has to be copied here, before `cause` is moved into the new node.
  std::string t = text ? std::move(*text) : cause.Text();
  return Error(std::make_shared<const Node>(Node{std::move(t), std::string(kind), code, std::move(cause)}));
}

const std::string& Error::Text() const { return node_->text; }
std::optional<Error> Error::Cause() const { return node_->cause; }
std::string_view Error::Kind() const { return node_->kind; }
int64_t Error::Code() const { return node_->code; }

// Context "open" over cause "disk full" gives "open: disk full"; a kind or code stays on the
// cause's link.
Error Wrap(const Error& cause, std::string_view context) {
  return Error::WithCause(fmt::format("{}: {}", context, cause.Text()), cause);
}

bool Is(const Error& err, const Error& target) {
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

std::optional<Error> FindKind(const Error& err, std::string_view kind) {
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    if (e->Kind() == kind) return e;
  }
  return std::nullopt;
}

}  // namespace pelora
