/*
 * Checks which bytes validate_plugin_nfo_bytes accepts for a given sidecar slot, and the exact
 * text of each refusal. A helper flattens the result into a single string, so a table row is just
 * input, slot and expected text. The rows run from raw bytes (blank input, control bytes,
 * encoding) through XML structure to the root name and required fields of the slot. A separate
 * test pins the size limit and its place ahead of the other checks.
 */
#include "app/plugin/nfo_check.h"

#include <gtest/gtest.h>

#include <string>

namespace quillery::plugin::nfo_schema {
namespace {

using plugin_api::naming::SidecarKind;

// The label is always `L`, which is why that letter appears in each expected message.
std::string check(std::string_view bytes, SidecarKind slot) {
  auto r = validate_plugin_nfo_bytes(bytes, slot, "L");
  return r ? "ok" : r.error().message();
}

TEST(PluginNfoCheck, Table) {
  struct Case {
    std::string bytes;
    SidecarKind slot;
    std::string want;
  };
  // Offsets count bytes from 0: in the comment row `<movie>` takes 7, `<!--` 4 and the space 1, so
  // the control byte is at 12. The E3 80 80 row is U+3000, so blank means Unicode whitespace and
  // not just ASCII. A title must be a direct child of the root; markup or CDATA inside it counts
  // as content, a lone entity does not, and one filled title among empty ones is enough. Poster
  // and fanart slots accept any root name.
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
      {"<movie><title><b>T</b></title></movie>", SidecarKind::MovieNfo, "ok"},
      {"<movie><title>&amp;</title></movie>", SidecarKind::MovieNfo,
       "plugin NFO `L` is missing required field `<title>` (or it's empty) for MovieNfo"},
      {"<movie><title><![CDATA[T]]></title></movie>", SidecarKind::MovieNfo, "ok"},
      {"<movie><title/><title> </title><title>T</title></movie>", SidecarKind::MovieNfo, "ok"},
      {"<season><season>2</season></season>", SidecarKind::SeasonNfo, "ok"},
      {"<tvshow><title>S</title></tvshow>", SidecarKind::TvShowNfo, "ok"},
      {"<anything/>", SidecarKind::SeasonFanart, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.bytes, c.slot), c.want) << c.bytes;
}

TEST(PluginNfoCheck, SizeCapIsTestedFirst) {
  const std::string head = "<movie><title>T</title><!--";
  const std::string tail = "--></movie>";
  // The padding goes into an XML comment so the document stays valid at full size: 1048576 less 27
  // for the head and 11 for the tail leaves 1048538 fill characters.
  std::string exact =
      head + std::string(kMaxPluginNfoBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), kMaxPluginNfoBytes);
  EXPECT_EQ(check(exact, SidecarKind::MovieNfo), "ok");
  // One byte too many, and that byte is also invalid UTF-8. Getting the size message proves that
  // the cap is tested before the encoding.
  std::string over = exact + "\xFF";
  EXPECT_EQ(check(over, SidecarKind::MovieNfo),
            "plugin NFO `L` is 1048577 bytes, exceeds 1048576 byte cap");
}

}  // namespace
}  // namespace quillery::plugin::nfo_schema
