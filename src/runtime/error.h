// Errors as values: every operation answers Result<T> or Status, and a failure carries its context
// ("open FTS5 write database: <cause>") and its wrapped causes.
//
// An Error is a cheap, immutable, shared handle to one link of a chain. Each link has its full text
// (which already includes the texts of the causes it was formatted with), an optional kind tag with
// a numeric code, and the wrapped cause. Is() compares links by identity, so a sentinel declared once
// (`inline const Error kErrClosed = Error::New("database: closed");`) is found anywhere in a chain.
//
// Safe for concurrent use: an Error is never modified after it is made.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace pelora {

class Error {
 public:
  // A plain error with this text and no cause.
  static Error New(std::string text);

  // A new link whose text is `text` and whose wrapped cause is `cause` (the text is not altered:
  // the caller formats the text, cause included, and keeps the cause findable with Is).
  static Error WithCause(std::string text, Error cause);

  // A typed link: `kind` names what the link is ("coded", "user_facing", "permanent", ...), `code` is
  // its number (0 when the kind has none). The text is the cause's text unless `text` is given.
  static Error Tagged(std::string_view kind, int64_t code, Error cause,
                      std::optional<std::string> text = std::nullopt);

  // The full text of this link.
  const std::string& Text() const;
  // The wrapped cause, or nullopt at the end of the chain.
  std::optional<Error> Cause() const;
  // The kind tag of this link ("" for a plain link) and its code.
  std::string_view Kind() const;
  int64_t Code() const;

  // True when `other` is this very link (identity, not text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// The answer of an operation: a value of T or an Error. A thin layer over std::expected that only
// adds [[nodiscard]], so that a dropped error does not compile (-Werror): propagate it with TRY, log
// it, or drop it with `(void)` and a comment saying why dropping is right.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

// The success value of a Status.
inline Status Ok() { return {}; }

// A failure to return from a function answering Result<T> or Status.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error::New(std::move(text))); }

// Formats the text like fmt::format and fails with it.
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Error::New(fmt::format(f, std::forward<Args>(args)...)));
}
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// "context: cause", keeping `cause` as the wrapped error.
Error Wrap(const Error& cause, std::string_view context);

// True when some link of `err`'s chain is `target` (identity).
bool Is(const Error& err, const Error& target);

// The first link of `err`'s chain whose kind is `kind`.
std::optional<Error> FindKind(const Error& err, std::string_view kind);

}  // namespace pelora

template <>
struct fmt::formatter<pelora::Error> : fmt::formatter<std::string_view> {
  auto format(const pelora::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};

// Propagates a failure: `auto v = TRY(Parse(x));` evaluates to the value, or returns the error
// from the enclosing function (which answers Result<...> or Status).
#define TRY(expr)                                                    \
  ({                                                                 \
    auto&& pelora_try_result_ = (expr);                              \
    if (!pelora_try_result_)                                         \
      return ::std::unexpected<::pelora::Error>(                     \
          ::std::move(pelora_try_result_).error());                  \
    ::std::move(pelora_try_result_).value();                         \
  })
