/*
 * Checks validate_plugin_nfo_bytes by its exact messages, with "ok" standing for success. One
 * table covers the slots, their schemas and the XML declaration; a second covers well-formedness
 * with byte positions; a last test covers the size cap. The rows pass through one helper that uses
 * the fixed label `L`, which is why `L` appears in each expected text. The messages of the
 * tokenizer are part of those texts, so rewording them breaks rows here too.
 */
#include "app/organise/apply/nfo_check.h"

#include <gtest/gtest.h>

#include <string>

namespace quillery::apply::nfo_schema {
namespace {

using plugin_api::naming::SidecarKind;

// Shared by the rows with a bad declaration, since the validator gives the same text whichever
// part is wrong.
const std::string kBadDeclaration =
    "plugin NFO `L` has a malformed XML declaration (it must come first and read "
    "`<?xml version=\"1.0\"?>`, with an optional UTF-8 encoding and standalone)";

// The expected text for an element inside `<title>`; it names the MovieNfo slot, so it fits rows
// of that slot only.
std::string element_in_title(const std::string& element) {
  return "plugin NFO `L` required field `<title>` holds an element `<" + element +
         ">`; it must hold text only for MovieNfo";
}

// Status converts to true on success, and error() is read only when it does not.
std::string check(std::string_view bytes, SidecarKind slot) {
  auto r = validate_plugin_nfo_bytes(bytes, slot, "L");
  return r ? "ok" : r.error().message();
}

// Rows with an image slot show that any root name is accepted there, while the NFO slots demand
// their own root and fields.
TEST(PluginNfoCheck, Table) {
  struct Case {
    std::string bytes;
    SidecarKind slot;
    std::string want;
  };
  // Offsets count bytes from 0: `<movie>` takes 7 and `<!-- ` takes 5, so the control byte after
  // them is at 12. In `<a><b></a>` the wrong end tag starts at byte 6. The row of three bytes E3
  // 80 80 is one ideographic space, which must count as blank. Line breaks before the declaration
  // are allowed, and `<xml-stylesheet` targets are not taken for a declaration. A title that is
  // only `&amp;` counts as missing, but one in CDATA counts as present.
  const Case cases[] = {
      {"\n\n<?xml version=\"1.0\"?>\n<movie><title>T</title></movie>", SidecarKind::MovieNfo, "ok"},
      {" \t\n", SidecarKind::MovieNfo, "plugin NFO `L` is empty / whitespace-only"},
      {"\xE3\x80\x80", SidecarKind::Poster, "plugin NFO `L` is empty / whitespace-only"},
      {"<movie><!-- \x0B --><title>T</title></movie>", SidecarKind::MovieNfo,
       "plugin NFO `L` contains illegal control byte 0x0B at offset 12 (only TAB / CR / LF "
       "allowed)"},
      {"<a>\x0C</a>", SidecarKind::Poster,
       "plugin NFO `L` contains illegal control byte 0x0C at offset 3 (only TAB / CR / LF "
       "allowed)"},
      {"<a>\x7F\t\r\n</a>", SidecarKind::Poster, "ok"},
      {"ab\xFF", SidecarKind::MovieNfo,
       "plugin NFO `L` is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"<!-- only -->", SidecarKind::Fanart, "plugin NFO `L` has no root element"},
      {"<a/><b/>", SidecarKind::Fanart, "plugin NFO `L` has multiple root elements"},
      {"<a></a><b/>", SidecarKind::Fanart, "plugin NFO `L` has multiple root elements"},
      {"<a><b></a>", SidecarKind::Fanart,
       "plugin NFO `L` is not well-formed XML at byte 6: mismatched end tag: expected </b>, "
       "found </a>"},
      {"<movie/>", SidecarKind::MovieNfo,
       "plugin NFO `L` is missing required field `<title>` (or it's empty) for MovieNfo"},
      {"<Movie><title>T</title></Movie>", SidecarKind::MovieNfo,
       "plugin NFO `L` root element is `<Movie>`, expected `<movie>` for MovieNfo"},
      {"<tvshow/>", SidecarKind::MovieNfo,
       "plugin NFO `L` root element is `<tvshow/>`, expected `<movie>` for MovieNfo"},
      {"<episodedetails><title>T</title><season>1</season><episode>  </episode></episodedetails>",
       SidecarKind::TvEpisodeNfo,
       "plugin NFO `L` is missing required field `<episode>` (or it's empty) for TvEpisodeNfo"},
      {"<movie><x><title>T</title></x></movie>", SidecarKind::MovieNfo,
       "plugin NFO `L` is missing required field `<title>` (or it's empty) for MovieNfo"},
      {"<movie><title><b>T</b></title></movie>", SidecarKind::MovieNfo, element_in_title("b")},
      {"<movie><title>T<br/></title></movie>", SidecarKind::MovieNfo, element_in_title("br")},
      {"<movie><plot><b>x</b></plot><title>T</title></movie>", SidecarKind::MovieNfo, "ok"},
      // The XML declaration: first, and in its one form.
      {"<?xml version='1.1' encoding=\"utf-8\" standalone=\"yes\" ?><movie><title>T</title></movie>",
       SidecarKind::MovieNfo, "ok"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", SidecarKind::Poster, "ok"},
      {"<?xml ?><a/>", SidecarKind::Poster, kBadDeclaration},
      {"<?xml version=\"2.0\"?><a/>", SidecarKind::Poster, kBadDeclaration},
      {"<?xml version=\"1.0\" encoding=\"latin1\"?><a/>", SidecarKind::Poster, kBadDeclaration},
      {"<?xml encoding=\"UTF-8\" version=\"1.0\"?><a/>", SidecarKind::Poster, kBadDeclaration},
      {"<?xml version=\"1.0\" standalone=\"maybe\"?><a/>", SidecarKind::Poster, kBadDeclaration},
      {"<?xml version=\"1.0\" junk?><a/>", SidecarKind::Poster, kBadDeclaration},
      {"<?xml-stylesheet href=\"a\"?><a/>", SidecarKind::Poster, "ok"},
      {"<movie><title>&amp;</title></movie>", SidecarKind::MovieNfo,
       "plugin NFO `L` is missing required field `<title>` (or it's empty) for MovieNfo"},
      {"<movie><title><![CDATA[T]]></title></movie>", SidecarKind::MovieNfo, "ok"},
      {"<movie><title/><title> </title><title>T</title></movie>", SidecarKind::MovieNfo, "ok"},
      {"<season><season>2</season></season>", SidecarKind::SeasonNfo, "ok"},
      {"<tvshow><title>S</title></tvshow>", SidecarKind::TvShowNfo, "ok"},
      {"<anything/>", SidecarKind::SeasonFanart, "ok"},
  };
  // Prints the document itself, as the rows have no label.
  for (const auto& c : cases) EXPECT_EQ(check(c.bytes, c.slot), c.want) << c.bytes;
}

// Documents here would mostly satisfy the movie schema, so what fails is the XML itself and the
// error must come from the strict walk.
TEST(PluginNfoCheck, WellFormedForReal) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  // Each failing row but the two with a DOCTYPE adds its position and description to this prefix.
  const std::string wf = "plugin NFO `L` is not well-formed XML at byte ";
  // The positions can be worked out from the tags: `<movie><title>` is 14 bytes, so a bad
  // reference at the start of the title is at 14, and the `&` in `a & b` at 16. The full movie
  // document is 31 bytes, so what follows it starts at 31. EF BF BE is valid UTF-8 but encodes
  // U+FFFE, which XML forbids, so it passes the encoding test and fails in the tokenizer. EF BB BF
  // is a byte order mark and may stand before the declaration.
  const Case cases[] = {
      {"<movie><title>T</title>", wf + "0: unclosed element"},
      {"<movie><title>T</title></movie>junk", wf + "31: text after the root element"},
      {"x<movie><title>T</title></movie>", wf + "0: text before the root element"},
      {"<movie><title>&bogus;T</title></movie>", wf + "14: undefined entity &bogus;"},
      {"<movie><title>&#0;T</title></movie>", wf + "14: invalid character reference &#0;"},
      {"<movie><title>&#xFFFE;T</title></movie>", wf + "14: invalid character reference &#xFFFE;"},
      {"<movie><title>a & b</title></movie>", wf + "16: unterminated reference"},
      {"<movie><title>T]]></title></movie>", wf + "15: \"]]>\" in character data"},
      {"<movie a=1><title>T</title></movie>", wf + "9: unquoted attribute value"},
      {"<movie a='1' a='2'><title>T</title></movie>", wf + "13: attribute `a` given twice"},
      {"<movie a='<'><title>T</title></movie>", wf + "10: \"<\" in an attribute value"},
      {"<movie a='&x;'><title>T</title></movie>", wf + "10: undefined entity &x;"},
      {"<movie a='1'b='2'><title>T</title></movie>", wf + "12: malformed attributes"},
      {"<1movie><title>T</title></1movie>", wf + "1: malformed element name"},
      {"<movie><!-- a -- b --><title>T</title></movie>", wf + "14: \"--\" in a comment"},
      {"<movie><title>T</title></movie><?xml version='1.0'?>",
       wf + "31: XML declaration not at the start of the document"},
      {"<movie><title>\xEF\xBF\xBE</title></movie>", wf + "14: character not allowed in XML"},
      {"<![CDATA[x]]><movie><title>T</title></movie>",
       wf + "0: CDATA section outside the root element"},
      // Comments, processing instructions and white space may follow the root.
      {"<movie><title>T</title></movie>\n<!-- end --><?pi x?>\n", "ok"},
      {"\xEF\xBB\xBF<?xml version='1.0'?><movie x='&amp;&#x41;'><title>&lt;T</title></movie>",
       "ok"},
      {"<!DOCTYPE movie [<!ENTITY x \"y\">]><movie><title>&x;</title></movie>",
       "plugin NFO `L` has a DOCTYPE declaration (not allowed in an NFO file)"},
      {"<!DOCTYPE movie><movie><title>T</title></movie>",
       "plugin NFO `L` has a DOCTYPE declaration (not allowed in an NFO file)"},
  };
  // The slot is fixed, so the rows expected to pass need a `movie` root and a title with text
  // besides the reference.
  for (const auto& c : cases) EXPECT_EQ(check(c.bytes, SidecarKind::MovieNfo), c.want) << c.bytes;
}

// Covers both sides of the cap: a document of exactly that size passes, one byte more does not.
TEST(PluginNfoCheck, SizeCapIsTestedFirst) {
  const std::string head = "<movie><title>T</title><!--";
  const std::string tail = "--></movie>";
  // The filler goes inside a comment, so the document can grow to any size and still have one root
  // and a title.
  std::string exact =
      head + std::string(kMaxPluginNfoBytes - head.size() - tail.size(), 'x') + tail;
  // Stops the test if the filler was computed wrongly, as the two checks below would then prove
  // nothing about the boundary.
  ASSERT_EQ(exact.size(), kMaxPluginNfoBytes);
  EXPECT_EQ(check(exact, SidecarKind::MovieNfo), "ok");
  // The added byte is also invalid UTF-8. Getting the size message shows that the cap is tested
  // before the encoding.
  std::string over = exact + "\xFF";
  EXPECT_EQ(check(over, SidecarKind::MovieNfo),
            "plugin NFO `L` is 1048577 bytes, exceeds 1048576 byte cap");
}

}  // namespace
}  // namespace quillery::apply::nfo_schema
