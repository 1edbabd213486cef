// Template definitions for base/json/json.h; include that header instead.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillery::json {
namespace detail {

// One member of an object as the text wrote it: repeated keys appear once per
// occurrence, each with the value it had there.
struct Occurrence {
  std::string_view key;
  const Value* value;
  std::size_t colon;  // byte offset where reading stopped after the key
};

// The parsed text a record is being read from on this thread (see read_text),
// so that readers can report positions, document order and repeated keys.
class TextDocument {
 public:
  TextDocument();
  ~TextDocument();
  TextDocument(const TextDocument&) = delete;
  TextDocument& operator=(const TextDocument&) = delete;

  [[nodiscard]] Status parse(std::string_view text, const ParseOptions& options);
  const Value& root() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend class TextScope;
};

// Makes `document` the current text of this thread for its lifetime.
class TextScope {
 public:
  explicit TextScope(const TextDocument& document);
  ~TextScope();
  TextScope(const TextScope&) = delete;
  TextScope& operator=(const TextScope&) = delete;

 private:
  const TextDocument::Impl* previous_;
};

// True while a record is being read from text and `object` is part of it;
// then `out` receives its members in document order.
bool document_members(const Value& object, std::vector<Occurrence>& out);
// The error at a byte offset of the current text (no suffix outside read_text).
Error error_at_offset(std::size_t offset, std::string message);
// "trailing characters" where `element`, one value too many, begins.
Error trailing_element(const Value& element);
// Gives an error made without a position the position after `node`.
void ensure_position(Error& error, const Value& node);
// True while a record is being read from text.
bool reading_text();

}  // namespace detail

template <typename T>
Status read_into(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  RETURN_IF_ERROR(read_into(v, value));
  out = std::move(value);
  return {};
}

template <typename T>
Status read_into(const Value& v, std::vector<T>& out) {
  if (!v.is_array()) return make_error(error_at(v, invalid_type(v, "a sequence")));
  std::vector<T> result;
  result.reserve(v.size());
  for (const Value& element : v) {
    T value{};
    RETURN_IF_ERROR(read_into(element, value));
    result.push_back(std::move(value));
  }
  out = std::move(result);
  return {};
}

template <typename T>
Status read_into(const Value& v, std::map<std::string, T>& out) {
  if (!v.is_object()) return make_error(error_at(v, invalid_type(v, "a map")));
  std::map<std::string, T> result;
  std::vector<detail::Occurrence> occurrences;
  if (detail::document_members(v, occurrences)) {
    // From text every occurrence is read, in document order; the last wins.
    for (const auto& occurrence : occurrences) {
      T value{};
      RETURN_IF_ERROR(read_into(*occurrence.value, value));
      result[std::string(occurrence.key)] = std::move(value);
    }
  } else {
    for (auto it = v.begin(); it != v.end(); ++it) {
      T value{};
      RETURN_IF_ERROR(read_into(it.value(), value));
      result.emplace(it.key(), std::move(value));
    }
  }
  out = std::move(result);
  return {};
}

template <typename T>
RecordReader<T>::RecordReader(std::string name, bool array_form)
    : name_(std::move(name)), array_form_(array_form) {}

template <typename T>
template <typename M>
RecordReader<T>& RecordReader<T>::field(std::string_view key, M T::*member, Presence presence) {
  members_.push_back(Member{std::string(key), presence, [member](const Value& v, T& out) -> Status {
                              return read_into(v, out.*member);
                            }});
  return *this;
}

template <typename T>
RecordReader<T>& RecordReader<T>::custom(std::string_view key, Presence presence, ReadFn read) {
  members_.push_back(Member{std::string(key), presence, std::move(read)});
  return *this;
}

template <typename T>
RecordReader<T>& RecordReader<T>::extra(std::map<std::string, Value> T::*member) {
  extra_ = [member](T& out, std::map<std::string, Value> rest) { out.*member = std::move(rest); };
  return *this;
}

template <typename T>
Status RecordReader<T>::read_object(const Value& v, T& out) const {
  std::vector<detail::Occurrence> occurrences;
  const bool from_text = detail::document_members(v, occurrences);
  if (!from_text) {
    // An already parsed value: keys in ascending byte order, each once.
    occurrences.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) {
      occurrences.push_back(detail::Occurrence{it.key(), &it.value(), 0});
    }
  }
  std::vector<bool> seen(members_.size(), false);
  std::map<std::string, Value> rest;
  for (const auto& occurrence : occurrences) {
    std::size_t index = 0;
    while (index < members_.size() && members_[index].key != occurrence.key) ++index;
    if (index == members_.size()) {
      if (extra_) rest[std::string(occurrence.key)] = *occurrence.value;
      continue;
    }
    if (seen[index]) {
      return make_error(detail::error_at_offset(occurrence.colon, duplicate_field(occurrence.key)));
    }
    seen[index] = true;
    Status status = members_[index].read(*occurrence.value, out);
    if (!status) {
      Error error = std::move(status).error();
      detail::ensure_position(error, *occurrence.value);
      return make_error(std::move(error));
    }
  }
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (!seen[i] && members_[i].presence == Presence::Required) {
      return make_error(error_at(v, missing_field(members_[i].key)));
    }
  }
  if (extra_) extra_(out, std::move(rest));
  return {};
}

template <typename T>
Status RecordReader<T>::read_positional(const Value& array, std::size_t first, T& out) const {
  const std::size_t count = members_.size();
  const std::size_t size = array.size() > first ? array.size() - first : 0;
  T result{};
  for (std::size_t i = 0; i < count; ++i) {
    if (i >= size) {
      if (members_[i].presence == Presence::Defaulted) continue;
      return make_error(error_at(
          array,
          invalid_length(i, "struct " + name_ + " with " + std::to_string(count) + " elements")));
    }
    const Value& element = array[first + i];
    Status status = members_[i].read(element, result);
    if (!status) {
      Error error = std::move(status).error();
      detail::ensure_position(error, element);
      return make_error(std::move(error));
    }
  }
  if (size > count) {
    if (detail::reading_text()) return make_error(detail::trailing_element(array[first + count]));
    return make_error(error_at(array, invalid_length(size, "fewer elements in array")));
  }
  out = std::move(result);
  return {};
}

template <typename T>
Status RecordReader<T>::read(const Value& v, T& out) const {
  if (v.is_object()) {
    // Read into a fresh record so that a failure leaves `out` as it was and
    // absent members are default-constructed.
    T result{};
    RETURN_IF_ERROR(read_object(v, result));
    out = std::move(result);
    return {};
  }
  if (v.is_array() && array_form_) return read_positional(v, 0, out);
  return make_error(error_at(v, invalid_type(v, "struct " + name_)));
}

template <typename T>
Result<T> RecordReader<T>::read(const Value& v) const {
  T out{};
  RETURN_IF_ERROR(read(v, out));
  return out;
}

template <typename E>
Status read_variant(const Value& v, E& out,
                    std::span<const std::pair<std::string_view, E>> variants,
                    std::string_view expecting) {
  if (!v.is_string()) return make_error(error_at(v, invalid_type(v, expecting)));
  const auto& text = v.get_ref<const std::string&>();
  for (const auto& [name, value] : variants) {
    if (name == text) {
      out = value;
      return {};
    }
  }
  std::vector<std::string_view> names;
  names.reserve(variants.size());
  for (const auto& entry : variants) names.push_back(entry.first);
  return make_error(error_at(v, unknown_variant(text, names)));
}

template <typename T>
Result<T> read_text(std::string_view text, const ParseOptions& options) {
  detail::TextDocument document;
  RETURN_IF_ERROR(document.parse(text, options));
  detail::TextScope scope(document);
  T out{};
  Status status = read_into(document.root(), out);
  if (!status) {
    Error error = std::move(status).error();
    detail::ensure_position(error, document.root());
    return make_error(std::move(error));
  }
  return out;
}

}  // namespace quillery::json
