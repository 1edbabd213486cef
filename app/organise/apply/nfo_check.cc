/*
 * Decides whether the bytes of an NFO may be used for a slot, and returns the first failure as a
 * whole message. Size, encoding, blankness and control bytes are tested first; then a strict
 * tokenizer walks the document for well-formedness, its declaration and a single root. Slots
 * without a schema stop there. For the others a second walk checks the root's name and gathers the
 * text of the required fields. The order matters: the declaration rule relies on the UTF-8 test,
 * and the second walk relies on the strict one having refused malformed input.
 */
#include "app/organise/apply/nfo_check.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "base/text/case.h"
#include "base/text/text.h"
#include "base/xml/xml.h"

namespace quillery::apply::nfo_schema {

namespace {

using plugin_api::naming::SidecarKind;

// `required` lists direct children of the root. Its order decides which missing field is reported
// first, and its indexes are shared with `texts` in the second walk.
struct Schema {
  std::string_view root;
  std::vector<std::string_view> required;
};

// Returns a pointer to a function-local static, so it stays valid after the call. Null means the
// slot has no field rules, and the caller then skips the second walk.
const Schema* schema_for(SidecarKind slot) {
  static const Schema movie{"movie", {"title"}};
  static const Schema show{"tvshow", {"title"}};
  static const Schema episode{"episodedetails", {"title", "season", "episode"}};
  // Root and field share a name here; they are told apart by depth, the root at 0 and the field at
  // 1.
  static const Schema season{"season", {"season"}};
  switch (slot) {
    case SidecarKind::MovieNfo:
      return &movie;
    case SidecarKind::TvShowNfo:
      return &show;
    case SidecarKind::TvEpisodeNfo:
      return &episode;
    case SidecarKind::SeasonNfo:
      return &season;
    default:
      return nullptr;
  }
}

// Character data without its references: an entity or character reference
// contributes nothing to a field's text.
void append_without_references(std::string& out, std::string_view raw) {
  // Copies the stretches between references: `a&amp;b` gives `ab`, and `&amp;` alone gives
  // nothing, so a field holding just that counts as empty.
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const auto amp = raw.find('&', pos);
    if (amp == std::string_view::npos) {
      out += raw.substr(pos);
      return;
    }
    out += raw.substr(pos, amp - pos);
    const auto semi = raw.find(';', amp);
    // Without this return, npos + 1 would wrap to 0 and the loop would start again from the
    // beginning.
    if (semi == std::string_view::npos) return;
    pos = semi + 1;
  }
}

// The tokenizer's messages end in " at byte N": split them into the
// description and the position.
std::string not_well_formed(std::string_view label, const Error& error) {
  const std::string& message = error.message();
  // Searches from the end, because the description may quote text from the document and the
  // position comes last. `unclosed element at byte 0` becomes `at byte 0: unclosed element`; the 9
  // below is the length of the mark.
  const auto at = message.rfind(" at byte ");
  if (at == std::string::npos) {
    return fmt::format("plugin NFO `{}` is not well-formed XML at byte 0: {}", label, message);
  }
  return fmt::format("plugin NFO `{}` is not well-formed XML at byte {}: {}", label,
                     message.substr(at + 9), message.substr(0, at));
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The target of a processing instruction is "xml" in any case: reserved for
// the XML declaration.
bool names_xml(std::string_view content) {
  if (content.size() < 3) return false;
  // A longer target such as `xml-stylesheet` has a `-` here and is an ordinary processing
  // instruction.
  if (content.size() > 3 && !is_xml_space(content[3])) return false;
  return text::ascii_lower(content.substr(0, 3)) == "xml";
}

// The inside of an XML declaration: `xml`, then version="1.n", then
// optionally encoding="UTF-8" (the bytes were checked as UTF-8) and
// standalone="yes"|"no", in that order, in single or double quotes.
bool is_xml_declaration(std::string_view content) {
  // Case counts here, unlike in names_xml: `<?XML ...?>` is recognised as an attempt at a
  // declaration and then refused.
  if (!content.starts_with("xml")) return false;
  std::string_view rest = content.substr(3);
  // One ` name="value"` pair; the value, or none when the text does not start with one.
  auto pair = [&rest](std::string_view name) -> std::optional<std::string_view> {
    // Works on a copy and moves `rest` on only after a full match, so an absent optional pair
    // leaves the text untouched for the next attempt.
    std::string_view in = rest;
    if (in.empty() || !is_xml_space(in.front())) return std::nullopt;
    while (!in.empty() && is_xml_space(in.front())) in.remove_prefix(1);
    if (!in.starts_with(name)) return std::nullopt;
    in.remove_prefix(name.size());
    while (!in.empty() && is_xml_space(in.front())) in.remove_prefix(1);
    if (in.empty() || in.front() != '=') return std::nullopt;
    in.remove_prefix(1);
    while (!in.empty() && is_xml_space(in.front())) in.remove_prefix(1);
    if (in.empty() || (in.front() != '"' && in.front() != '\'')) return std::nullopt;
    const char quote = in.front();
    // Starts at 1 to skip the opening quote, and looks for the same kind of quote to close the
    // value.
    const std::size_t end = in.find(quote, 1);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view value = in.substr(1, end - 1);
    rest = in.substr(end + 1);
    return value;
  };
  const auto version = pair("version");
  // At least one digit must follow `1.`: `1.1` passes, `1.` and `2.0` do not.
  if (!version || version->size() < 3 || !version->starts_with("1.") ||
      version->substr(2).find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  if (auto encoding = pair("encoding")) {
    const std::string lowered = text::ascii_lower(*encoding);
    if (lowered != "utf-8" && lowered != "utf8") return false;
  }
  if (auto standalone = pair("standalone")) {
    if (*standalone != "yes" && *standalone != "no") return false;
  }
  while (!rest.empty() && is_xml_space(rest.front())) rest.remove_prefix(1);
  // Whatever no pair took ends up here: ` junk`, or an `encoding` placed after `standalone`.
  return rest.empty();
}

}  // namespace

std::string_view slot_name(SidecarKind slot) {
  switch (slot) {
    case SidecarKind::MovieNfo:
      return "MovieNfo";
    case SidecarKind::TvShowNfo:
      return "TvShowNfo";
    case SidecarKind::TvEpisodeNfo:
      return "TvEpisodeNfo";
    case SidecarKind::Poster:
      return "Poster";
    case SidecarKind::Fanart:
      return "Fanart";
    case SidecarKind::ShowPoster:
      return "ShowPoster";
    case SidecarKind::ShowFanart:
      return "ShowFanart";
    case SidecarKind::SeasonNfo:
      return "SeasonNfo";
    case SidecarKind::SeasonPoster:
      return "SeasonPoster";
    case SidecarKind::SeasonFanart:
      return "SeasonFanart";
  }
  // Reached only for a value that is none of the enumerators above.
  return "";
}

Status validate_plugin_nfo_bytes(std::string_view bytes, SidecarKind slot, std::string_view label) {
  // Comes before the steps that scan the bytes, so an oversized document costs no more than this
  // comparison.
  if (bytes.size() > kMaxPluginNfoBytes) {
    return make_error(fmt::format("plugin NFO `{}` is {} bytes, exceeds {} byte cap", label,
                                  bytes.size(), kMaxPluginNfoBytes));
  }
  if (auto bad = text::validate_utf8(bytes)) {
    return make_error(fmt::format("plugin NFO `{}` is not valid UTF-8: {}", label, bad->message()));
  }
  if (text::trim(bytes).empty()) {
    return make_error(fmt::format("plugin NFO `{}` is empty / whitespace-only", label));
  }
  // Looking at single bytes is enough, since the bytes of a multi-byte UTF-8 character are all
  // 0x80 or above. The test covers comments too, and lets 0x7F through.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') {
      return make_error(fmt::format(
          "plugin NFO `{}` contains illegal control byte 0x{:02X} at offset {} (only TAB / CR / "
          "LF allowed)",
          label, b, i));
    }
  }

  {
    // Well-formed for real (what media-server software will parse): every
    // element closed, only defined entities and XML characters referenced,
    // nothing but comments and processing instructions after the root. A
    // document type declaration is refused outright: it is never read, and
    // readers that do read one could be made to expand or fetch entities.
    xml::StrictTokenizer reader(bytes);
    bool has_root = false;
    // Whether nothing but white space came yet: the one place for an XML
    // declaration.
    bool at_start = true;
    while (true) {
      // Taken before next(), which may change it: a start tag read at depth 0 is a root.
      const std::size_t depth = reader.depth();
      auto event = reader.next();
      if (!event) {
        // Recognised by the start of the tokenizer's message, so that wording must stay in step
        // with this test.
        if (event.error().message().starts_with("document type declaration not allowed")) {
          return make_error(fmt::format(
              "plugin NFO `{}` has a DOCTYPE declaration (not allowed in an NFO file)", label));
        }
        return make_error(not_well_formed(label, event.error()));
      }
      if (event->kind == xml::EventKind::Eof) break;
      if (event->kind == xml::EventKind::ProcessingInstruction && names_xml(event->content) &&
          (!at_start || !is_xml_declaration(event->content))) {
        return make_error(fmt::format(
            "plugin NFO `{}` has a malformed XML declaration (it must come first and read "
            "`<?xml version=\"1.0\"?>`, with an optional UTF-8 encoding and standalone)",
            label));
      }
      // A declaration clears the flag as well, so a second one is refused.
      if (event->kind != xml::EventKind::Text ||
          event->content.find_first_not_of(" \t\r\n") != std::string_view::npos) {
        at_start = false;
      }
      if ((event->kind == xml::EventKind::StartTag || event->kind == xml::EventKind::EmptyTag) &&
          depth == 0) {
        if (has_root) {
          return make_error(fmt::format("plugin NFO `{}` has multiple root elements", label));
        }
        has_root = true;
      }
    }
    if (!has_root) return make_error(fmt::format("plugin NFO `{}` has no root element", label));
  }

  const Schema* schema = schema_for(slot);
  if (schema == nullptr) return {};

  xml::Tokenizer reader(bytes);
  std::size_t depth = 0;
  bool root_seen = false;
  // Holds one name at most, because an element inside an open field is an error before it could be
  // pushed.
  std::vector<std::string_view> open_fields;
  // Repeated fields add to the same text: an empty `<title/>` followed by `<title>T</title>`
  // passes.
  std::vector<std::string> texts(schema->required.size());
  auto field_index = [&](std::string_view name) -> std::size_t {
    for (std::size_t i = 0; i < schema->required.size(); ++i) {
      if (schema->required[i] == name) return i;
    }
    return schema->required.size();
  };
  while (true) {
    auto event = reader.next();
    // A tokenizer error ends the walk just as Eof does; fields not gathered by then count as
    // missing.
    if (!event || event->kind == xml::EventKind::Eof) break;
    switch (event->kind) {
      case xml::EventKind::StartTag:
      case xml::EventKind::EmptyTag: {
        const bool empty = event->kind == xml::EventKind::EmptyTag;
        if (depth == 0 && !root_seen) {
          root_seen = true;
          if (event->name != schema->root) {
            return make_error(
                fmt::format("plugin NFO `{}` root element is `<{}{}>`, expected `<{}>` for {}",
                            label, event->name, empty ? "/" : "", schema->root, slot_name(slot)));
          }
        }
        // Readers take a field's text only: an element inside a required
        // field would leave it reading as empty.
        if (!open_fields.empty()) {
          return make_error(fmt::format(
              "plugin NFO `{}` required field `<{}>` holds an element `<{}>`; it must hold text "
              "only for {}",
              label, open_fields.back(), event->name, slot_name(slot)));
        }
        if (!empty) {
          // Only children of the root count, so the title in
          // `<movie><x><title>T</title></x></movie>` is not found. An empty tag opens nothing and
          // adds no text.
          if (depth == 1 && field_index(event->name) < schema->required.size()) {
            open_fields.push_back(event->name);
          }
          ++depth;
        }
        break;
      }
      case xml::EventKind::EndTag:
        if (!open_fields.empty() && open_fields.back() == event->name) open_fields.pop_back();
        if (depth > 0) --depth;
        break;
      case xml::EventKind::Text:
        if (!open_fields.empty()) {
          append_without_references(texts[field_index(open_fields.back())], event->content);
        }
        break;
      case xml::EventKind::CData:
        // Added whole, since `&` starts no reference inside CDATA.
        if (!open_fields.empty()) texts[field_index(open_fields.back())] += event->content;
        break;
      default:
        break;
    }
  }
  for (std::size_t i = 0; i < schema->required.size(); ++i) {
    if (text::trim(texts[i]).empty()) {
      return make_error(
          fmt::format("plugin NFO `{}` is missing required field `<{}>` (or it's empty) for {}",
                      label, schema->required[i], slot_name(slot)));
    }
  }
  return {};
}

}  // namespace quillery::apply::nfo_schema
