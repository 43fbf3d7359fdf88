// The wire form of the plugin RPC, shared by the server and the plugin-side client: JSON-RPC 1.0 over a
// byte stream. A request is an object {"method": text, "params": [record], "id": any}; a reply is
// {"id": the request's id, "result": record or null, "error": null or text}. Messages are consecutive
// JSON values with no other framing; each reply is followed by a line feed.
//
// The splitter cuts a stream into whole top-level objects without holding more than a set number of
// bytes of one: a longer value is skipped to its end while only its top-level "id" member is kept, so
// that the sender can be told its request was too long. Records travel as raw JSON bytes: a method is
// handed the bytes of its one parameter and answers the bytes of its result, so a nested field can be
// passed on byte for byte (RawMember, RawElements).
//
// Request and reply records read their keys without regard to letter case (ReadKeysFolded); unknown
// keys are ignored and null reads as the empty value.
//
// Pure; a JsonStreamSplitter is not safe for concurrent use, everything else is.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/error.h"

namespace pelora::plugin_services {

// Cuts a byte stream into top-level JSON objects.
class JsonStreamSplitter {
 public:
  enum class Kind {
    kValue,     // `text` holds one whole object (not yet checked beyond its brackets and strings)
    kOversize,  // an object longer than the limit was skipped; `id` holds its raw "id" ("null" when absent)
    kInvalid,   // the stream is not a sequence of objects; nothing after this is read
  };
  struct Item {
    Kind kind = Kind::kValue;
    std::string text;
    std::string id;
    // kValue: the raw bytes of the top-level "id" member when the object holds exactly one top-level
    // key equal to "id" without regard to ASCII letter case and no top-level key written with an
    // escape; then, for a text AcceptJson takes, it is the member DecodeReplyPlaced reads. Empty when
    // not known that way.
    std::string sole_id;
  };

  explicit JsonStreamSplitter(size_t max_value_bytes) : max_(max_value_bytes) {}

  // Consumes `data`, calling `emit` for each item completed in it, in stream order. After kInvalid
  // the rest is ignored. Bytes of an unfinished value are kept for the next call (at most the limit).
  void Feed(std::string_view data, const std::function<void(Item&&)>& emit);
  // As Feed of the bytes `read` writes (a receive: at most `room` bytes at `to`; it answers their
  // number, or zero or less for none, which FeedFrom answers unchanged). They are read straight into
  // the text of the value they end, which is handed on as it is when it fills most of what was read:
  // after a long value, the next read asks for about that value's length, so a list of many
  // kilobytes reaches its caller without a copy.
  ptrdiff_t FeedFrom(const std::function<ptrdiff_t(char* to, size_t room)>& read,
                     const std::function<void(Item&&)>& emit);

  // True when no value is in progress (only white space seen since the last one).
  bool Idle() const { return !in_value_ && !invalid_; }
  // The bytes currently held for an unfinished value.
  size_t Buffered() const { return buf_.size(); }

 private:
  enum class Member { kExpectKey, kInKey, kExpectColon, kExpectValue, kInString, kInScalar, kInNested, kAfterValue };
  void endScalarIfAny();
  // Moves over the bytes of a value nested below the top level from data[i] on, keeping the string
  // and bracket state; answers where the top level resumes (a closing bracket back to depth 1) or
  // data.size().
  size_t skipNested(std::string_view data, size_t i);
  // Feed's cut of `data`. With `placed`, `data` is buf_'s bytes from `base` on: the values' bytes are
  // already held, so none is appended, and the items are answered in order through `placed` (each
  // value's text empty, its bytes at [begin, end) of buf_) for FeedFrom to fill, instead of emitted.
  struct Placed {
    Item item;
    size_t begin = 0, end = 0;
  };
  void cut(std::string_view data, const std::function<void(Item&&)>* emit, std::vector<Placed>* placed, size_t base);
  // The item of the value that ends at `end` (in buf_ when not `copied`, whose text is then left for
  // FeedFrom to fill).
  Item endedValue(bool copied, size_t end);
  // The bytes FeedFrom asks for when `held` bytes of a value are held.
  size_t roomFor(size_t held) const;

  size_t max_;
  bool invalid_ = false;
  bool in_value_ = false;
  bool oversize_ = false;
  int depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  Member member_ = Member::kExpectKey;
  std::string key_;        // the current top-level key (raw, capped)
  bool capturing_id_ = false;
  bool id_seen_ = false;
  int id_keys_ = 0;           // top-level keys equal to "id" without regard to case
  bool escaped_key_ = false;  // a top-level key holds a backslash
  std::string id_;         // raw bytes of the top-level "id" value (capped)
  std::string buf_;
  size_t value_begin_ = 0;  // FeedFrom: where in buf_ the value being cut began
  size_t last_value_ = 0;   // the length of the last value cut
  bool space_due_ = false;  // FeedFrom: the last read ended where a long value ended
  std::vector<Placed> placed_;
};

// A request as read off the wire.
struct WireRequest {
  std::string method;
  std::string id = "null";      // raw JSON bytes, echoed back unchanged
  std::string params = "null";  // raw JSON bytes of params[0]; "null" when the list is empty
};

// The error of DecodeRequest for a text that is not JSON at all (test with Is()).
inline const Error kErrNotJSON = Error::New("invalid JSON request");

// Reads one request object. Errors: the text is not JSON (kErrNotJSON), not an object, "method" is not a text, or
// "params" is present but not a list.
Result<WireRequest> DecodeRequest(std::string_view text);
// As above; a large parameter is cut out of `text` in place (`text` is then consumed). On an error
// `text` is left as it was.
Result<WireRequest> DecodeOwnedRequest(std::string&& text);

// The raw "id" of a request that DecodeRequest refused for its members; "null" when none can be read.
std::string RequestIDOf(std::string_view text);

// A request as the client writes it (no line feed).
std::string EncodeRequest(std::string_view method, uint64_t id, std::string_view params_json);

// A reply line: {"id":<id>,"result":<result or null>,"error":<null or text>} and a line feed.
std::string EncodeReply(std::string_view id, std::optional<std::string_view> result_json,
                        const std::optional<std::string>& error_text);

// A reply as the client reads it.
struct WireReply {
  std::optional<uint64_t> id;  // nullopt when the id is not an unsigned integer
  std::string result = "null"; // raw JSON bytes
  std::optional<std::string> error;
};
Result<WireReply> DecodeReply(std::string_view text);
// DecodeReply without a copy of the result: where its raw bytes stand in `text` (offset, size);
// nullopt when the reply has no "result" member (DecodeReply's "null").
struct PlacedReply {
  std::optional<uint64_t> id;
  std::optional<std::pair<size_t, size_t>> result;
  std::optional<std::string> error;
};
Result<PlacedReply> DecodeReplyPlaced(std::string_view text);
// Where the result stands in `text` (offset, size) when the text is written exactly as
// {"id":<id in decimal digits>,"result":<result>,"error":null}, as the server writes a success; the
// result's bytes are not looked at. Nullopt for any other form.
std::optional<std::pair<size_t, size_t>> PlainReplyResult(std::string_view text, uint64_t id);
// The id DecodeReplyPlaced reads from the raw bytes of a reply's "id" member: an integer from 0 up
// that fits 64 bits; nullopt for anything else.
std::optional<uint64_t> ReplyIDOf(std::string_view raw);

// The raw bytes of the member `key` of the JSON object `object` (exact key first, else the last key
// equal without regard to ASCII letter case); nullopt when absent or `object` is not an object.
std::optional<std::string_view> RawMember(std::string_view object, std::string_view key);
// The raw bytes of each element of the JSON array `array`; empty for null or a non-array.
std::vector<std::string_view> RawElements(std::string_view array);

// A copy of the object `obj` whose keys that equal one of `fields` without regard to ASCII letter case
// are renamed to that field's spelling (an exact match wins over a folded one); other keys are kept.
// Null gives an empty object; anything else that is not an object is returned unchanged.
nlohmann::json ReadKeysFolded(const nlohmann::json& obj, std::span<const std::string_view> fields);
nlohmann::json ReadKeysFolded(const nlohmann::json& obj, std::initializer_list<std::string_view> fields);
// As above, moving the members out of `obj` instead of copying them.
nlohmann::json ReadKeysFolded(nlohmann::json&& obj, std::span<const std::string_view> fields);
// As ReadKeysFolded, keeping only the members that one of `fields` names: for a record read field by
// field, so that a member no field names (of any size, from any peer) is never copied.
nlohmann::json FoldedFields(const nlohmann::json& obj, std::initializer_list<std::string_view> fields);
// True when `obj` is an object each of whose keys is one of `fields` spelled exactly: FoldedFields
// would give a copy equal to it, so a record read from many such objects can read them in place.
bool KeysExact(const nlohmann::json& obj, std::initializer_list<std::string_view> fields);

}  // namespace pelora::plugin_services
