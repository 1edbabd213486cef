#include "base/xml/xml.h"

#include <fmt/format.h>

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

bool is_xml_char(std::uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

}  // namespace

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

Result<std::string> unescape(std::string_view raw) {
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
    std::size_t semi = raw.find(';', amp + 1);
    std::size_t next_amp = raw.find('&', amp + 1);
    if (semi == std::string_view::npos || (next_amp != std::string_view::npos && next_amp < semi)) {
      return make_error(fmt::format("unterminated reference at byte {}", amp));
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
