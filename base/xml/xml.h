// A small XML pull tokenizer: it hands out the pieces of a document one at a
// time (tags, character data, CDATA, comments, processing instructions,
// declarations), each with its exact byte span in the input. It never reads a
// DTD and never expands anything but character references and the five
// predefined entities; every other entity reference stays as written.
//
// End tags are checked against the open elements: a mismatched or unexpected
// end tag is an error. A UTF-8 byte-order mark at the start is skipped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace quillery::xml {

enum class EventKind {
  StartTag,               // <name attr="v">
  EmptyTag,               // <name attr="v"/>
  EndTag,                 // </name>
  Text,                   // character data between two pieces of markup, raw
  CData,                  // <![CDATA[...]]>: `content` is what lies inside
  Comment,                // <!--...-->: `content` is what lies inside
  ProcessingInstruction,  // <?...?> (the XML declaration included)
  Declaration,            // <!DOCTYPE ...> and other <!...> markup
  Eof,
};

struct Event {
  EventKind kind = EventKind::Eof;
  // Tags: the element name.
  std::string_view name;
  // Tags: the text after the name (the attributes, raw). Text: the raw bytes,
  // references unresolved. CData, Comment, ProcessingInstruction,
  // Declaration: the text inside the delimiters.
  std::string_view content;
  // Byte offsets of the whole piece in the input.
  std::size_t start = 0;
  std::size_t end = 0;
};

struct Attribute {
  std::string_view name;
  // As written between the quotes; references unresolved.
  std::string_view raw_value;
};

class Tokenizer {
 public:
  // `document` must outlive the tokenizer and every event it hands out.
  explicit Tokenizer(std::string_view document);

  // The next piece; Eof at the end (and again on every later call). Errors
  // name the byte offset: "unclosed tag at byte 12", "mismatched end tag:
  // expected </a>, found </b> at byte 30", "unexpected end tag </a> at byte
  // 7", "unclosed comment at byte 3".
  [[nodiscard]] Result<Event> next();

  // The names of the elements open at this point, outermost first.
  const std::vector<std::string_view>& open_elements() const { return open_; }

 private:
  std::string_view doc_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;
};

// The attributes of a start or empty tag's `content`, in order. Pieces that
// do not read as name="value" or name='value' are skipped.
std::vector<Attribute> attributes(std::string_view tag_content);

// Resolves the references of raw character data: decimal and hexadecimal
// character references and "&amp;", "&lt;", "&gt;", "&quot;", "&apos;";
// any other entity reference stays as written. An "&" that no ";" closes
// before the next "&" (or the end), and a character reference that names no
// XML character, are errors.
[[nodiscard]] Result<std::string> unescape(std::string_view raw);

// True for the four XML white-space characters: space, tab, LF, CR.
constexpr bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// `s` without leading and trailing XML white space.
std::string_view trim_xml_space(std::string_view s);

}  // namespace quillery::xml
