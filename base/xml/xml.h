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
#include <cstdint>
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

// A tokenizer that also checks that the document is well-formed XML, piece
// by piece: names are XML names, attributes are name="value" pairs without
// repeats or a raw "<", every reference is a character reference to an XML
// character or one of the five predefined entities, comments hold no "--",
// the XML declaration stands only at the start (after white space at most), nothing but white space,
// comments and processing instructions stands outside the elements, text
// holds no "]]>" and no character XML forbids, and at the end every element
// is closed. A document type declaration is refused: without reading the
// DTD (which is never done) its entities could not be checked. How many
// root elements there are is the caller's question. Errors end in " at byte
// N" like the tokenizer's.
class StrictTokenizer {
 public:
  explicit StrictTokenizer(std::string_view document);

  [[nodiscard]] Result<Event> next();
  // The depth after the last event: the number of open elements.
  std::size_t depth() const { return open_.size(); }

 private:
  [[nodiscard]] Status check(const Event& event);

  Tokenizer tokens_;
  std::string_view doc_;
  std::vector<std::size_t> open_;  // where each open element's start tag began
  bool seen_element_ = false;
  bool seen_declaration_ = false;
  bool done_ = false;
};

// Nothing when `raw` (character data or an attribute value as written) has
// only well-formed references to XML characters or the predefined entities;
// else an error naming the byte offset `base` + the reference's place.
[[nodiscard]] Status check_references(std::string_view raw, std::size_t base);

// True for a code point of the XML Char production.
bool is_xml_char(std::uint32_t cp);

// `text` without the characters XML forbids (the C0 controls but tab, line
// feed and carriage return, and U+FFFE, U+FFFF); other bytes, invalid UTF-8
// included, are kept as they are.
std::string without_non_xml_chars(std::string_view text);

// The attributes of a start or empty tag's `content`, in order. Pieces that
// do not read as name="value" or name='value' are skipped.
std::vector<Attribute> attributes(std::string_view tag_content);

// How `unescape` takes an "&" that begins no well-formed reference (no
// "&name;", "&#digits;" or "&#xhex;" follows it).
enum class BareAmpersand {
  // The text is malformed, as XML has it: an "&" that no ";" closes before
  // the next "&" (or the end) is an error.
  Error,
  // The "&" is the character itself, as a person typing "Films & Friends"
  // into a hand-made file means it. For readers of files that people and
  // lax programs write; a character reference naming no XML character stays
  // an error. A reference is looked for only in the 40 bytes after the "&"
  // (so the reading stays linear however many bare "&" a text holds): a
  // longer one reads as written, which is what an entity reference other
  // than the five predefined ones gives anyway.
  Literal,
};

// Resolves the references of raw character data: decimal and hexadecimal
// character references and "&amp;", "&lt;", "&gt;", "&quot;", "&apos;";
// any other entity reference stays as written. An "&" that begins no
// reference is taken as `bare` says, and a character reference that names
// no XML character is an error.
[[nodiscard]] Result<std::string> unescape(std::string_view raw,
                                           BareAmpersand bare = BareAmpersand::Error);

// True for the four XML white-space characters: space, tab, LF, CR.
constexpr bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// `s` without leading and trailing XML white space.
std::string_view trim_xml_space(std::string_view s);

}  // namespace quillery::xml
