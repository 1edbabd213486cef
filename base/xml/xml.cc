#include "base/xml/xml.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/text/text.h"

namespace quillery::xml {

namespace {

bool ends_name(char c) { return is_xml_space(c) || c == '/' || c == '>'; }

tl::unexpected<Error> error_at(std::string_view what, std::size_t offset) {
  return make_error(fmt::format("{} at byte {}", what, offset));
}

// The offset of the '>' that closes a construct whose inside starts at
// `from`, skipping quoted attribute values and, with `subset` (a "<!..."
// declaration), a bracketed internal subset (skipped, never read); npos when
// the input ends first.
std::size_t find_close(std::string_view doc, std::size_t from, bool subset) {
  int depth = 0;
  char quote = 0;
  for (std::size_t i = from; i < doc.size(); ++i) {
    char c = doc[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (subset && c == '[') {
      ++depth;
    } else if (subset && c == ']') {
      if (depth > 0) --depth;
    } else if (c == '>' && depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

bool is_xml_char(std::uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

namespace {

// The code point of the UTF-8 sequence at `s[i]`, advancing `i`; invalid
// UTF-8 gives 0xFFFFFFFF (no XML character).
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = 1;
  std::uint32_t cp = b0;
  if (b0 >= 0xF0 && b0 <= 0xF4) len = 4, cp = b0 & 0x07;
  else if (b0 >= 0xE0) len = 3, cp = b0 & 0x0F;
  else if (b0 >= 0xC2 && b0 < 0xE0) len = 2, cp = b0 & 0x1F;
  else if (b0 >= 0x80) return ++i, 0xFFFFFFFF;
  if (len > 1) {
    if (i + len > s.size()) return i = s.size(), 0xFFFFFFFF;
    for (int k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return ++i, 0xFFFFFFFF;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return i += len, 0xFFFFFFFF;
    }
  }
  i += len;
  return cp;
}

// The offset of the first character of `s` that is no XML character (or no
// valid UTF-8), or npos.
std::size_t first_non_char(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (!is_xml_char(next_code_point(s, i))) return at;
  }
  return std::string_view::npos;
}

bool is_name_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
bool is_name_char(unsigned char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
// An XML name, on bytes: every non-ASCII character is taken as a name
// character (the document is checked for valid UTF-8 and XML characters
// apart).
bool is_xml_name(std::string_view name) {
  if (name.empty() || !is_name_start(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!is_name_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Checks the attribute list of a tag strictly; `base` is the byte offset of
// `content` in the document.
Status check_attributes(std::string_view content, std::size_t base) {
  std::vector<std::string_view> names;
  std::size_t i = 0;
  const std::size_t n = content.size();
  while (true) {
    const std::size_t before_space = i;
    while (i < n && is_xml_space(content[i])) ++i;
    if (i >= n) return {};
    if (i == before_space) return error_at("malformed attributes", base + i);
    const std::size_t name_start = i;
    while (i < n && !is_xml_space(content[i]) && content[i] != '=') ++i;
    const std::string_view name = content.substr(name_start, i - name_start);
    if (!is_xml_name(name)) return error_at("malformed attribute name", base + name_start);
    for (std::string_view seen : names) {
      if (seen == name) {
        return error_at(fmt::format("attribute `{}` given twice", name), base + name_start);
      }
    }
    names.push_back(name);
    while (i < n && is_xml_space(content[i])) ++i;
    if (i >= n || content[i] != '=') return error_at("attribute without a value", base + i);
    ++i;
    while (i < n && is_xml_space(content[i])) ++i;
    if (i >= n || (content[i] != '"' && content[i] != '\'')) {
      return error_at("unquoted attribute value", base + i);
    }
    const char quote = content[i++];
    const std::size_t value_end = content.find(quote, i);
    if (value_end == std::string_view::npos) return error_at("unclosed attribute value", base + i);
    const std::string_view value = content.substr(i, value_end - i);
    if (const auto lt = value.find('<'); lt != std::string_view::npos) {
      return error_at("\"<\" in an attribute value", base + i + lt);
    }
    if (auto ok = check_references(value, base + i); !ok) return ok;
    i = value_end + 1;
  }
}

}  // namespace

Status check_references(std::string_view raw, std::size_t base) {
  for (std::size_t amp = raw.find('&'); amp != std::string_view::npos; amp = raw.find('&', amp + 1)) {
    const std::size_t semi = raw.find(';', amp + 1);
    if (semi == std::string_view::npos) return error_at("unterminated reference", base + amp);
    const std::string_view name = raw.substr(amp + 1, semi - amp - 1);
    if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos") continue;
    if (!name.starts_with('#')) {
      if (!is_xml_name(name)) return error_at("unterminated reference", base + amp);
      return error_at(fmt::format("undefined entity &{};", name), base + amp);
    }
    std::string_view digits = name.substr(1);
    int radix = 10;
    if (!digits.empty() && digits[0] == 'x') {
      digits.remove_prefix(1);
      radix = 16;
    }
    std::uint32_t cp = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, radix);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        !is_xml_char(cp)) {
      return error_at(fmt::format("invalid character reference &{};", name), base + amp);
    }
  }
  return {};
}

std::string without_non_xml_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') continue;
    if (b == 0xEF && i + 2 < text.size() && text[i + 1] == '\xBF' &&
        (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

StrictTokenizer::StrictTokenizer(std::string_view document) : tokens_(document), doc_(document) {}

Result<Event> StrictTokenizer::next() {
  if (done_) {
    Event eof;
    eof.start = eof.end = doc_.size();
    return eof;
  }
  auto event = tokens_.next();
  if (!event) return event;
  if (auto ok = check(*event); !ok) return tl::unexpected(std::move(ok).error());
  if (event->kind == EventKind::Eof) done_ = true;
  return event;
}

Status StrictTokenizer::check(const Event& e) {
  const std::size_t body = e.start;
  switch (e.kind) {
    case EventKind::Eof:
      if (!open_.empty()) return error_at("unclosed element", open_.back());
      return {};
    case EventKind::StartTag:
    case EventKind::EmptyTag: {
      if (!is_xml_name(e.name)) return error_at("malformed element name", body + 1);
      if (auto bad = first_non_char(e.content); bad != std::string_view::npos) {
        return error_at("character not allowed in XML", body + 1 + e.name.size() + bad);
      }
      if (auto ok = check_attributes(e.content, body + 1 + e.name.size()); !ok) return ok;
      seen_element_ = true;
      if (e.kind == EventKind::StartTag) open_.push_back(e.start);
      return {};
    }
    case EventKind::EndTag:
      if (!open_.empty()) open_.pop_back();
      return {};
    case EventKind::Text: {
      if (open_.empty()) {
        if (!trim_xml_space(e.content).empty()) {
          const std::size_t at = e.content.find_first_not_of(" \t\r\n");
          return error_at(seen_element_ ? "text after the root element" : "text before the root element",
                          body + at);
        }
        return {};
      }
      if (auto bad = first_non_char(e.content); bad != std::string_view::npos) {
        return error_at("character not allowed in XML", body + bad);
      }
      if (auto cdata_end = e.content.find("]]>"); cdata_end != std::string_view::npos) {
        return error_at("\"]]>\" in character data", body + cdata_end);
      }
      return check_references(e.content, body);
    }
    case EventKind::CData:
      if (open_.empty()) return error_at("CDATA section outside the root element", body);
      if (auto bad = first_non_char(e.content); bad != std::string_view::npos) {
        return error_at("character not allowed in XML", body + 9 + bad);
      }
      return {};
    case EventKind::Comment: {
      if (auto bad = first_non_char(e.content); bad != std::string_view::npos) {
        return error_at("character not allowed in XML", body + 4 + bad);
      }
      const std::size_t dashes = e.content.find("--");
      if (dashes != std::string_view::npos) return error_at("\"--\" in a comment", body + 4 + dashes);
      if (e.content.ends_with('-')) return error_at("\"-\" ending a comment", body + 3 + e.content.size());
      return {};
    }
    case EventKind::ProcessingInstruction: {
      std::size_t target_end = 0;
      while (target_end < e.content.size() && !is_xml_space(e.content[target_end])) ++target_end;
      const std::string_view target = e.content.substr(0, target_end);
      if (auto bad = first_non_char(e.content); bad != std::string_view::npos) {
        return error_at("character not allowed in XML", body + 2 + bad);
      }
      const bool reserved = target.size() == 3 && (target[0] | 0x20) == 'x' &&
                            (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l';
      if (reserved) {
        // Only white space may stand before the declaration (leading blank
        // lines are common in files written by hand and harmless to readers).
        const std::size_t first = doc_.starts_with("\xEF\xBB\xBF") ? 3 : 0;
        const bool at_start = !seen_element_ && e.start >= first &&
                              trim_xml_space(doc_.substr(first, e.start - first)).empty() &&
                              !seen_declaration_;
        seen_declaration_ = true;
        if (target != "xml" || !at_start) {
          return error_at("XML declaration not at the start of the document", body);
        }
        return {};
      }
      if (!is_xml_name(target)) return error_at("malformed processing instruction", body + 2);
      return {};
    }
    case EventKind::Declaration:
      if (e.content.starts_with("DOCTYPE")) {
        return error_at("document type declaration not allowed", body);
      }
      return error_at("markup declaration outside a document type declaration", body);
  }
  return {};
}

Tokenizer::Tokenizer(std::string_view document) : doc_(document) {
  if (doc_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

Result<Event> Tokenizer::next() {
  Event event;
  event.start = pos_;
  if (pos_ >= doc_.size()) {
    event.kind = EventKind::Eof;
    event.end = pos_;
    return event;
  }
  if (doc_[pos_] != '<') {
    std::size_t lt = doc_.find('<', pos_);
    if (lt == std::string_view::npos) lt = doc_.size();
    event.kind = EventKind::Text;
    event.content = doc_.substr(pos_, lt - pos_);
    pos_ = lt;
    event.end = pos_;
    return event;
  }

  const std::size_t open = pos_;
  std::string_view rest = doc_.substr(open);
  auto finish = [&](EventKind kind, std::size_t content_from, std::size_t content_to,
                    std::size_t end) {
    event.kind = kind;
    event.content = doc_.substr(content_from, content_to - content_from);
    pos_ = end;
    event.end = end;
    return event;
  };

  // A construct whose content runs from its opener to the first `closer`.
  auto delimited = [&](std::string_view opener, std::string_view closer, EventKind kind,
                       std::string_view unclosed) -> Result<Event> {
    std::size_t close = doc_.find(closer, open + opener.size());
    if (close == std::string_view::npos) return error_at(unclosed, open);
    return finish(kind, open + opener.size(), close, close + closer.size());
  };

  if (rest.starts_with("<!--")) {
    return delimited("<!--", "-->", EventKind::Comment, "unclosed comment");
  }
  if (rest.starts_with("<![CDATA[")) {
    return delimited("<![CDATA[", "]]>", EventKind::CData, "unclosed CDATA section");
  }
  if (rest.starts_with("<!")) {
    std::size_t close = find_close(doc_, open + 2, /*subset=*/true);
    if (close == std::string_view::npos) return error_at("unclosed declaration", open);
    return finish(EventKind::Declaration, open + 2, close, close + 1);
  }
  if (rest.starts_with("<?")) {
    return delimited("<?", "?>", EventKind::ProcessingInstruction,
                     "unclosed processing instruction");
  }
  if (rest.starts_with("</")) {
    std::size_t close = doc_.find('>', open + 2);
    if (close == std::string_view::npos) return error_at("unclosed tag", open);
    std::string_view inside = doc_.substr(open + 2, close - open - 2);
    std::size_t name_end = 0;
    while (name_end < inside.size() && !is_xml_space(inside[name_end])) ++name_end;
    std::string_view name = inside.substr(0, name_end);
    if (name.empty() || !trim_xml_space(inside.substr(name_end)).empty()) {
      return error_at("malformed end tag", open);
    }
    if (open_.empty()) return error_at(fmt::format("unexpected end tag </{}>", name), open);
    if (open_.back() != name) {
      return error_at(
          fmt::format("mismatched end tag: expected </{}>, found </{}>", open_.back(), name), open);
    }
    open_.pop_back();
    event.name = name;
    return finish(EventKind::EndTag, open + 2 + name_end, close, close + 1);
  }

  std::size_t close = find_close(doc_, open + 1, /*subset=*/false);
  if (close == std::string_view::npos) return error_at("unclosed tag", open);
  std::string_view inside = doc_.substr(open + 1, close - open - 1);
  bool empty = !inside.empty() && inside.back() == '/';
  if (empty) inside.remove_suffix(1);
  std::size_t name_end = 0;
  while (name_end < inside.size() && !ends_name(inside[name_end])) ++name_end;
  std::string_view name = inside.substr(0, name_end);
  if (name.empty()) return error_at("malformed start tag", open);
  event.name = name;
  event.kind = empty ? EventKind::EmptyTag : EventKind::StartTag;
  event.content = inside.substr(name_end);
  pos_ = close + 1;
  event.end = pos_;
  if (!empty) open_.push_back(name);
  return event;
}

std::vector<Attribute> attributes(std::string_view content) {
  std::vector<Attribute> out;
  std::size_t i = 0;
  const std::size_t n = content.size();
  while (i < n) {
    while (i < n && is_xml_space(content[i])) ++i;
    std::size_t name_start = i;
    while (i < n && !is_xml_space(content[i]) && content[i] != '=') ++i;
    std::string_view name = content.substr(name_start, i - name_start);
    while (i < n && is_xml_space(content[i])) ++i;
    if (name.empty()) {
      ++i;  // a stray '=' with no name
      continue;
    }
    if (i >= n || content[i] != '=') continue;  // a bare word: the next piece starts here
    ++i;                                        // '='
    while (i < n && is_xml_space(content[i])) ++i;
    if (i >= n || (content[i] != '"' && content[i] != '\'')) {
      while (i < n && !is_xml_space(content[i])) ++i;
      continue;
    }
    char quote = content[i++];
    std::size_t value_start = i;
    std::size_t value_end = content.find(quote, i);
    if (value_end == std::string_view::npos) break;
    out.push_back(Attribute{name, content.substr(value_start, value_end - value_start)});
    i = value_end + 1;
  }
  return out;
}

namespace {

bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return !s.empty();
}
bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True when "&" + `name` + ";" is a reference by XML's grammar: an entity
// reference to a name, or a decimal or hexadecimal character reference
// (whether that names an XML character is asked apart).
bool is_reference_syntax(std::string_view name) {
  if (!name.starts_with('#')) return is_xml_name(name);
  if (name.starts_with("#x")) return all_of(name.substr(2), is_hex_digit);
  return all_of(name.substr(1), is_decimal_digit);
}

// The longest reference a lenient reading looks for after an "&", the "&"
// and ";" not counted: the longest entity names in use are about thirty
// bytes, a character reference is "#x" and six digits.
constexpr std::size_t kMaxLenientReferenceBytes = 40;

// Where the ";" that closes a reference beginning with the "&" at `amp`
// stands: within kMaxLenientReferenceBytes, with only bytes of a name or a
// character reference before it. npos otherwise.
std::size_t reference_end(std::string_view raw, std::size_t amp) {
  const std::size_t last = std::min(raw.size(), amp + 2 + kMaxLenientReferenceBytes);
  for (std::size_t at = amp + 1; at < last; ++at) {
    const unsigned char c = static_cast<unsigned char>(raw[at]);
    if (c == ';') return at;
    if (c != '#' && !is_name_char(c)) break;
  }
  return std::string_view::npos;
}

}  // namespace

Result<std::string> unescape(std::string_view raw, BareAmpersand bare) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    std::size_t semi;
    if (bare == BareAmpersand::Literal) {
      // Only the few bytes a reference can span are looked at: searching
      // the rest of the text for a ";" after every bare "&" would make a
      // text of many of them quadratic to read.
      semi = reference_end(raw, amp);
      if (semi == std::string_view::npos ||
          !is_reference_syntax(raw.substr(amp + 1, semi - amp - 1))) {
        out.push_back('&');
        i = amp + 1;
        continue;
      }
    } else {
      semi = raw.find(';', amp + 1);
      std::size_t next_amp = raw.find('&', amp + 1);
      if (semi == std::string_view::npos ||
          (next_amp != std::string_view::npos && next_amp < semi)) {
        return make_error(fmt::format("unterminated reference at byte {}", amp));
      }
    }
    std::string_view name = raw.substr(amp + 1, semi - amp - 1);
    if (name == "amp") {
      out.push_back('&');
    } else if (name == "lt") {
      out.push_back('<');
    } else if (name == "gt") {
      out.push_back('>');
    } else if (name == "quot") {
      out.push_back('"');
    } else if (name == "apos") {
      out.push_back('\'');
    } else if (name.starts_with('#')) {
      std::string_view digits = name.substr(1);
      int base = 10;
      if (!digits.empty() && digits[0] == 'x') {
        digits.remove_prefix(1);
        base = 16;
      }
      std::uint32_t cp = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
          !is_xml_char(cp)) {
        return make_error(fmt::format("invalid character reference &{}; at byte {}", name, amp));
      }
      text::append_utf8(out, static_cast<char32_t>(cp));
    } else {
      out.append(raw.substr(amp, semi - amp + 1));
    }
    i = semi + 1;
  }
  return out;
}

std::string_view trim_xml_space(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && is_xml_space(s[b])) ++b;
  while (e > b && is_xml_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace quillery::xml
