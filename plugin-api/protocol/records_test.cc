/*
 * Checks the readers for plugin layouts, previews and NFO results, and the writer for the make_nfo
 * params. Valid texts are compared with whole records or single members, and bad texts with the
 * exact error message, since the wording is part of what is pinned. Both the object form and the
 * array form of records are covered, at several depths of nesting. The last tests cover the
 * written keys and the debug text of a crop region.
 */
#include "plugin-api/protocol/records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillery::plugin_api::protocol {
namespace {

// Dereferences unchecked, so the text must be valid JSON; the failures tested here are in the
// shape of the value and not in its syntax.
json::Value parse(const std::string& text) { return *json::parse(text); }

// Reduces a read to one string. A text that reads without error gives "(read)", so a case that
// unexpectedly succeeds shows up as a mismatch.
std::string failure(const std::string& text) {
  auto read = read_layout_intent(parse(text));
  return read ? "(read)" : read.error().message();
}

TEST(LayoutIntentReader, AbsentMembersTakeTheirDefaults) {
  // Three routes to the same record: absent keys, a null preview with an unknown key, and an array
  // that stops after its first value.
  for (const char* text : {R"({"base_name":"Show"})",
                           R"({"base_name":"Show","preview":null,"extra":1})", R"(["Show"])"}) {
    auto read = read_layout_intent(parse(text));
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error().message();
    // Comparing with a default record that has just its name set also shows that the missing lists
    // are empty and the preview unset.
    LayoutIntent expected;
    expected.base_name = "Show";
    EXPECT_EQ(*read, expected) << text;
  }
}

TEST(LayoutIntentReader, ReadsEveryMember) {
  // Mixes the forms on purpose: the second sidecar is an array in the order name, subdir, kind,
  // content, and its region is an array too. The preview gives season before kind, so the tag need
  // not come first in an object.
  auto read = read_layout_intent(parse(R"({"base_name":"B","subdir":["S","Season 1"],
    "file_moves":[{"src_path":"/a.mkv","dest":["x","a.mkv"]}],
    "sidecars":[{"name":"movie.nfo","content":{"render_via_rpc":{"method":"make_nfo"}}},
                ["p.jpg",[],"poster",{"crop_from_url":{"url":"u","region":[0,0,1500,500]}}],
                {"name":"i","kind":null,"content":{"inline":{"bytes":[60,63]}}},
                {"name":"d","content":{"download_from_url":{"url":"https://x/y"}}}],
    "preview":{"season":1,"kind":"tv_like_episodes","show_title":"S"}})"));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->subdir, (std::vector<std::string>{"S", "Season 1"}));
  EXPECT_EQ(read->file_moves, (std::vector<FileMoveIntent>{{"/a.mkv", {"x", "a.mkv"}}}));
  // Has to be an ASSERT, because the checks below index the sidecars up to 3.
  ASSERT_EQ(read->sidecars.size(), 4u);
  // The absent subdir and kind read as an empty list and no kind.
  EXPECT_EQ(
      read->sidecars[0],
      (SidecarIntent{"movie.nfo", {}, std::nullopt, SidecarContent{RenderViaRpc{"make_nfo"}}}));
  EXPECT_EQ(read->sidecars[1],
            (SidecarIntent{"p.jpg",
                           {},
                           naming::SidecarKind::Poster,
                           SidecarContent{CropFromUrl{"u", CropRegion{0, 0, 1500, 500}}}}));
  // std::get throws when another variant is held, so this checks the chosen variant as well as the
  // bytes.
  EXPECT_EQ(std::get<InlineContent>(read->sidecars[2].content).bytes,
            (std::vector<std::uint8_t>{60, 63}));
  EXPECT_EQ(std::get<DownloadFromUrl>(read->sidecars[3].content).url, "https://x/y");
  ASSERT_TRUE(read->preview.has_value());
  EXPECT_EQ(std::get<TvLikeEpisodePreview>(*read->preview).show_title, "S");
}

TEST(LayoutIntentReader, FailuresNameWhatWasFoundAndExpected) {
  // Puts the given text in as the content of a single sidecar, so the error comes from the content
  // reader and not from the layout around it.
  auto with_content = [](const std::string& content) {
    return R"({"base_name":"B","sidecars":[{"name":"n","content":)" + content + "}]}";
  };
  // The given width is the last value, after valid ones for the other three, so the width alone
  // decides the outcome.
  auto with_region = [](const std::string& width) {
    return R"({"base_name":"B","sidecars":[{"name":"n","content":{"crop_from_url":{"url":"u",)"
           R"("region":{"x_permille":0,"y_permille":0,"height_permille":1,"width_permille":)" +
           width + "}}}}]}";
  };
  // Null is refused for subdir although the key may be left out: a default covers absence, not
  // null. An empty array lacks the required base_name and reports length 0, while six values are
  // one too many. Numbers are checked against the field's type: 256 does not fit u8, 70000 and -1
  // do not fit u16, and 2.5 is the wrong type altogether.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "missing field `base_name`"},
      {R"({"base_name":"A","subdir":null})", "invalid type: null, expected a sequence"},
      {"[]", "invalid length 0, expected struct LayoutIntent with 5 elements"},
      {R"(["a",[],[],[],null,1])", "invalid length 6, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct LayoutIntent"},
      {with_content(R"("inline")"), "invalid type: unit variant, expected struct variant"},
      {with_content("{}"), "invalid value: map, expected map with a single key"},
      {with_content(R"({"inline":{},"url":{}})"),
       "invalid value: map, expected map with a single key"},
      {with_content(R"({"file":{}})"),
       "unknown variant `file`, expected one of `inline`, `download_from_url`, `render_via_rpc`, "
       "`crop_from_url`"},
      {with_content("3"), "invalid type: integer `3`, expected string or map"},
      {with_content(R"({"inline":[[1]]})"), "invalid type: sequence, expected struct variant"},
      {with_content(R"({"inline":{}})"), "missing field `bytes`"},
      {with_content(R"({"inline":{"bytes":[256]}})"), "invalid value: integer `256`, expected u8"},
      {with_content(R"({"crop_from_url":{"url":"u"}})"), "missing field `region`"},
      {with_region("70000"), "invalid value: integer `70000`, expected u16"},
      {with_region("-1"), "invalid value: integer `-1`, expected u16"},
      {with_region("2.5"), "invalid type: floating point `2.5`, expected u16"},
      {R"({"base_name":"B","sidecars":[{"content":{"inline":{"bytes":[]}}}]})",
       "missing field `name`"},
      {R"({"base_name":"B","preview":{"show_title":"S","season":1}})", "missing field `kind`"},
      {R"({"base_name":"B","preview":{"kind":"movie","show_title":"S","season":1}})",
       "unknown variant `movie`, expected `tv_like_episodes`"},
      {R"({"base_name":"B","preview":{"kind":"tv_like_episodes","show_title":"S","season":1,
          "entries":[{"src_path":"a","episode":1,"title":"t"}]}})",
       "missing field `destination_hint`"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(failure(text), message) << text;
  // The same wrapper with a width of 1500 reads, which shows that the failures above come from the
  // width and not from the surrounding text. It also shows that the reader sets no limit of 1000.
  EXPECT_EQ(failure(with_region("1500")), "(read)");
}

TEST(LayoutPreviewRecords, AMissingEntryListReadsEmptyAndIsWrittenBack) {
  // No entries key is given, yet the written form below has "entries":[]; the absent note, by
  // contrast, stays out.
  auto preview = read_optional_layout_preview(
      parse(R"({"kind":"tv_like_episodes","show_title":"S","season":1})"));
  ASSERT_TRUE(preview.has_value()) << preview.error().message();
  ASSERT_TRUE(preview->has_value());
  EXPECT_EQ(json::write_compact(to_json(**preview)),
            R"({"kind":"tv_like_episodes","show_title":"S","season":1,"entries":[]})");
  // Every level reads the array form too: the preview and its entries.
  auto rows = read_optional_layout_preview(parse(
      R"(["tv_like_episodes","S",2,[["/a.mkv",1,"Pilot","S/a"],{"src_path":"/b.mkv","episode":2,
          "title":"Two","destination_hint":"S/b"}],"n"])"));
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_TRUE(rows->has_value());
  // Both entries are written as objects whichever form they came in, so a round trip does not keep
  // the array form.
  EXPECT_EQ(
      json::write_compact(to_json(**rows)),
      R"({"kind":"tv_like_episodes","show_title":"S","season":2,"entries":[)"
      R"({"src_path":"/a.mkv","episode":1,"title":"Pilot","destination_hint":"S/a"},)"
      R"({"src_path":"/b.mkv","episode":2,"title":"Two","destination_hint":"S/b"}],"note":"n"})");
  // With three values the entry lacks its destination_hint, which has no default; the length error
  // names the entry's struct and not the preview's.
  EXPECT_EQ(
      read_optional_layout_preview(parse(R"(["tv_like_episodes","S",2,[["/a.mkv",1,"Pilot"]]])"))
          .error()
          .message(),
      "invalid length 3, expected struct TvLikeEpisodePreviewEntry with 4 elements");
  auto none = read_optional_layout_preview(parse("null"));
  // Two layers: the outer result says that the read succeeded, the inner optional that there was
  // no preview.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(MakeNfoRecords, ResultBytesAndParamsKeys) {
  // An empty byte list is a valid result, equal to a default one; it is not treated as a missing
  // member.
  EXPECT_EQ(read_make_nfo_result(parse(R"({"bytes":[]})")).value(), MakeNfoResult{});
  // Text is not taken as bytes; the member has to be a sequence of numbers.
  EXPECT_EQ(read_make_nfo_result(parse(R"({"bytes":"abc"})")).error().message(),
            "invalid type: string \"abc\", expected a sequence");

  MakeNfoParams params;
  params.candidate.title = "T";
  params.kind_id = "movie";
  params.sidecar_kind = naming::SidecarKind::MovieNfo;
  json::Value plain = to_json(params);
  std::vector<std::string> keys;
  // Collects the keys in iteration order, so the comparison checks the sorting and also that
  // final_sidecars is left out when unset.
  for (auto it = plain.begin(); it != plain.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"candidate", "kind_id", "sidecar_kind"}));
  EXPECT_EQ(plain["sidecar_kind"], "movie_nfo");

  // One name out of three is set, and the two absent ones must not show up as null.
  params.final_sidecars = FinalSidecarContext{"movie.nfo", std::nullopt, std::nullopt};
  EXPECT_EQ(json::write_compact(to_json(params)["final_sidecars"]),
            R"({"nfo_filename":"movie.nfo"})");
  EXPECT_EQ(json::write_compact(to_json(FinalSidecarContext{})), "{}");
}

TEST(CropRegionText, ShowsEveryValueInDecimal) {
  // A width of 1200 is printed as it is; the text neither clamps nor scales the values.
  EXPECT_EQ(
      debug_text(CropRegion{0, 0, 1200, 500}),
      "CropRegion { x_permille: 0, y_permille: 0, width_permille: 1200, height_permille: 500 }");
}

}  // namespace
}  // namespace quillery::plugin_api::protocol
