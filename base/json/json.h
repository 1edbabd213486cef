// The JSON codec: strict parsing of outside text, typed record reading with
// the system's reader messages, and the three writers.
//
// Reader messages follow one pattern everywhere:
//   "missing field `k`", "duplicate field `k`",
//   "invalid type: {found}, expected {what}", "invalid value: {found}, expected {what}",
//   "invalid length {n}, expected {what}",
//   "unknown variant `x`, expected one of `a`, `b`" (one: "expected `a`"; two: "expected `a` or `b`"),
// and, when a record is read straight from text, the suffix " at line L column C"
// (the position where reading stopped).
// {found} describes the offending value: "null", "boolean `true`", "integer `5`",
// "floating point `2020.0`", "string \"2020\"", "sequence", "map".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/error.h"

// The member functions of the two value types are compiled once, in
// instances.cc, and not again in every file that uses them.
extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace quillery::json {

// Free values: objects keep their keys in ascending byte order.
using Value = nlohmann::json;
// Records written in declared order.
using OrderedValue = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Parsing outside text.

struct ParseOptions {
  // Refuse an object that repeats a key ("duplicate field `k` at line L column C").
  // When false, a repeated key keeps its last value.
  bool refuse_duplicate_keys = false;
  // Nesting bound (arrays and objects); deeper text is refused with
  // "recursion limit exceeded at line L column C". A security bound.
  int max_depth = 128;
};

// Parses one JSON text strictly: trailing text (other than white space) is
// refused, invalid UTF-8 is refused. Messages end with " at line L column C".
[[nodiscard]] Result<Value> parse(std::string_view text, const ParseOptions& options = {});
// Same, keeping the document's key order.
[[nodiscard]] Result<OrderedValue> parse_ordered(std::string_view text,
                                                 const ParseOptions& options = {});

// ---------------------------------------------------------------------------
// Describing values and building reader messages.

std::string describe(const Value& value);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_type(const Value& found, std::string_view expected);
// `found` is an already described value, e.g. "integer `70000`".
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

// The error for a problem at `node`. While a record is being read from text
// (read_text below) the position where reading stopped is appended as
// " at line L column C": just after `node`, or just before it when the message
// is an invalid type found on a map or a sequence; otherwise the message
// stands alone.
Error error_at(const Value& node, std::string message);

// ---------------------------------------------------------------------------
// Typed reading. `read_into(value, out)` is an overload set: the scalar
// overloads are here, records add their own in their namespace (found by ADL).

[[nodiscard]] Status read_into(const Value& v, std::string& out);   // "a string"
[[nodiscard]] Status read_into(const Value& v, bool& out);          // "a boolean"
[[nodiscard]] Status read_into(const Value& v, std::uint8_t& out);  // "u8": integers only, range-checked
[[nodiscard]] Status read_into(const Value& v, std::uint16_t& out); // "u16"
[[nodiscard]] Status read_into(const Value& v, std::uint32_t& out); // "u32"
[[nodiscard]] Status read_into(const Value& v, std::uint64_t& out); // "u64"
[[nodiscard]] Status read_into(const Value& v, std::int32_t& out);  // "i32"
[[nodiscard]] Status read_into(const Value& v, std::int64_t& out);  // "i64"
[[nodiscard]] Status read_into(const Value& v, float& out);         // "f32": any number
[[nodiscard]] Status read_into(const Value& v, double& out);        // "f64": any number
// Any JSON value, taken as it is.
[[nodiscard]] Status read_into(const Value& v, Value& out);

// null reads as none; anything else must read as T.
template <typename T>
[[nodiscard]] Status read_into(const Value& v, std::optional<T>& out);
// An array ("a sequence") whose every element reads as T; null fails.
template <typename T>
[[nodiscard]] Status read_into(const Value& v, std::vector<T>& out);
// An object ("a map") whose every value reads as T; keys in byte order.
template <typename T>
[[nodiscard]] Status read_into(const Value& v, std::map<std::string, T>& out);

// How a record member behaves when its key (object form) or its position
// (array form) is absent.
enum class Presence {
  Required,   // absent: "missing field `k`" / "invalid length i, expected struct X with N elements"
  Optional,   // absent key: left as default-constructed; in the array form it must still be there
  Defaulted,  // absent key or trailing position: left as default-constructed
};

// Reads a record of type T from an object (keys matched exactly; undeclared
// keys ignored; recognised keys read in ascending byte order of their names,
// the first failure ends the read; then the first Required member not seen, in
// declaration order, is reported missing) or, when enabled, from an array of
// its values in declared order.
template <typename T>
class RecordReader {
 public:
  using ReadFn = std::function<Status(const Value&, T&)>;

  // `name` is the record's name in messages: "struct {name}".
  explicit RecordReader(std::string name, bool array_form = false);

  template <typename M>
  RecordReader& field(std::string_view key, M T::*member, Presence presence = Presence::Required);
  RecordReader& custom(std::string_view key, Presence presence, ReadFn read);
  // Collects every key the record does not declare, with its value, into
  // `member` (object form only); a key given twice keeps its last value.
  RecordReader& extra(std::map<std::string, Value> T::*member);

  [[nodiscard]] Status read(const Value& v, T& out) const;
  [[nodiscard]] Result<T> read(const Value& v) const;
  // Reads the members by position from the elements of `array` starting at
  // `first` (the tail of an internally tagged array form). Lengths in
  // messages count from `first`.
  [[nodiscard]] Status read_positional(const Value& array, std::size_t first, T& out) const;

 private:
  struct Member {
    std::string key;
    Presence presence;
    ReadFn read;
  };
  [[nodiscard]] Status read_object(const Value& v, T& out) const;
  std::string name_;
  bool array_form_;
  std::vector<Member> members_;
  std::function<void(T&, std::map<std::string, Value>)> extra_;
};

// Reads a unit enumeration stored as a JSON string: unknown text fails with
// unknown_variant, a non-string with invalid type expecting `expecting`.
template <typename E>
[[nodiscard]] Status read_variant(const Value& v, E& out,
                                  std::span<const std::pair<std::string_view, E>> variants,
                                  std::string_view expecting);

// Enumerations with data, externally tagged: a unit variant is a bare string
// ("movie"), a variant with data a one-key object ({"custom": {...}}).
struct ExternalVariant {
  std::size_t index = 0;           // position of the variant in the list given
  const Value* content = nullptr;  // the value under the key; null for a bare string
};
// Finds the variant: a string or a one-key object naming one of `variants`.
// An object with no or several keys fails with "invalid value: map, expected
// map with a single key", any other value with "invalid type: ..., expected
// string or map", an unknown name with unknown_variant.
[[nodiscard]] Result<ExternalVariant> read_external_tag(const Value& v,
                                                        std::span<const std::string_view> variants);
// A unit variant's content: absent or null ("expected unit" otherwise).
[[nodiscard]] Status read_unit_content(const ExternalVariant& variant);
// A variant with members: its content must be an object or an array, read
// afterwards with a RecordReader named "variant Enum::Variant". A bare string
// fails with "invalid type: unit variant, expected struct variant".
[[nodiscard]] Result<const Value*> struct_content(const Value& v, const ExternalVariant& variant);

// Enumerations with data, internally tagged: one object whose member
// `tag_key` names the variant, beside the variant's members (the tag may
// stand anywhere), or an array whose first element is the tag. Returns the
// variant's position in `variants`. A missing tag fails with
// "missing field `{tag_key}`", a tag that is not a string with "invalid type:
// ..., expected variant identifier", any other value with "invalid type: ...,
// expected {expecting}" (for example "internally tagged enum DetectedQuery").
// The members are then read from the same object with a RecordReader (which
// ignores the tag), or with read_positional(v, 1, ...) for the array form.
[[nodiscard]] Result<std::size_t> read_internal_tag(const Value& v, std::string_view tag_key,
                                                    std::span<const std::string_view> variants,
                                                    std::string_view expecting);

// Reads a record straight from outside text: parse (with positions) and
// read_into; every failure carries " at line L column C". Record members are
// then read in document order, and a declared key that an object repeats fails
// with "duplicate field `k`" (undeclared keys and map entries keep their last
// value unless `options` refuses every duplicate).
template <typename T>
[[nodiscard]] Result<T> read_text(std::string_view text, const ParseOptions& options = {});

// ---------------------------------------------------------------------------
// Writing. Output never throws on invalid UTF-8: invalid sequences become U+FFFD.

// Compact, members in the order they were inserted (replies, wire records).
std::string write_compact(const OrderedValue& v);
// Compact with sorted keys (free values).
std::string write_compact(const Value& v);
// Two-space indented form used by settings.json and journal records.
std::string write_pretty(const OrderedValue& v);
std::string write_pretty(const Value& v);

// The double that a 32-bit float is written as: the one whose shortest
// decimal form is the float's shortest round-trip form (0.72f is written 0.72).
double f32_number(float value);
// An empty declared-order object with room for `members` members. An
// object keeps its members in a vector whose keys cannot be moved, so each
// time it grows it copies every member's whole value: an object that takes
// a large value early (a reply's list of records) is built with room for
// all its members, and none of them is copied.
OrderedValue ordered_object(std::size_t members);
// A free value converted into declared-order form (keys stay in byte order).
OrderedValue to_ordered(const Value& v);
// A declared-order value converted to a free value (keys sorted).
Value to_free(const OrderedValue& v);
// Replaces invalid UTF-8 inside every string (and key) by U+FFFD.
std::string lossy(std::string_view text);

}  // namespace quillery::json

#include "base/json/json_impl.h"  // templates
