/*
 * Runs the library commands against real temporary folder trees and compares the replies with
 * exact rows, text and error strings. Each test writes its files first and then calls a command by
 * name through a headless app, so argument checks and JSON writing are covered along with the
 * scan. Artwork found by a scan lands in the app's shared image allow-list, which the tests read
 * back, and the scheme test requests an image against that same list. Plugin patterns take part
 * only in tests that hand a detection registry to the app before scanning.
 */
#include "app/library/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <future>

#include "app/core/commands/testing/headless_app.h"
#include "app/library/detection.h"
#include "app/library/local_images.h"
#include "app/library/scan.h"
#include "app/library/test_tree.h"
#include "app/core/schemes/schemes.h"
#include "tests/timing/deadline.h"

namespace quillery::library {
namespace {

using commands::testing::call_command;
using commands::testing::HeadlessApp;
using testing::TempTree;

// Returned as a shared pointer because the app keeps the registry as shared state while a test may
// also pass the same object straight to the scan.
std::shared_ptr<detection::DetectionRegistry> code_and_clip_patterns() {
  return std::make_shared<detection::DetectionRegistry>(
      detection::DetectionRegistry::from_manifests(testing::code_and_clip_manifests()));
}

// Gives each test its own app, command table and temporary tree, so artwork registered by one test
// cannot be seen by another. The constructor shares the allow-list but no detection registry; a
// test that wants plugin kinds adds one with `app_.manage` before its first scan.
class LibraryCommands : public ::testing::Test {
 protected:
  LibraryCommands() {
    register_library_commands(registry_);
    share_local_image_access(app_);
  }
  json::OrderedValue call(std::string_view name, const json::Value& args) {
    return call_command(app_, registry_, name, args);
  }
  // Looks the list up in the app's state on each call, so a test sees the very object the commands
  // fill. It relies on the constructor having shared one.
  std::shared_ptr<local_image::LocalImageAccess> access() {
    return app_.try_state<local_image::LocalImageAccess>();
  }

  HeadlessApp app_;
  commands::Registry registry_;
  TempTree tree_;
};

// Follows one identified film and one unidentifiable video through a scan: the first must give a
// tagged row and registered artwork, the second an error row and nothing registered.
TEST_F(LibraryCommands, ScanFolderRepliesRowsAndRegistersTaggedArtwork) {
  const std::string video = tree_.write("Film (2001)/Film (2001).mkv");
  tree_.write("Film (2001)/Film (2001).nfo", "<movie><title>Film</title><year>2001</year></movie>");
  const std::string poster = tree_.write("Film (2001)/poster.jpg");
  const std::string fanart = tree_.write("Film (2001)/fanart.png");
  // This poster has a normal artwork name, but the one video beside it gives an error row, so the
  // poster must stay out of the allow-list.
  const std::string loose = tree_.write("Other/poster.jpg");
  tree_.write("Other/nothing.mkv");

  json::OrderedValue reply = call("scan_folder", {{"path", tree_.root().string()}});
  ASSERT_TRUE(reply.is_array()) << reply.dump();
  ASSERT_EQ(reply.size(), 2u);
  const json::OrderedValue& tagged = reply[0];
  EXPECT_EQ(tagged["id"], "typed:" + video);
  EXPECT_EQ(tagged["status"], "tagged");
  // Compared as dumped text so that the key order counts too, not just the values.
  EXPECT_EQ(tagged["detected_query"].dump(), R"({"kind":"movie","title":"Film","year":2001})");
  EXPECT_EQ(tagged["detected_label"], "Film (2001)");
  EXPECT_TRUE(tagged["picked_id"].is_null());
  // The two pictures have separate roles: the fanart file becomes the cover and the poster file
  // the poster. Both carry the `local-applied:` prefix in front of the plain path.
  EXPECT_EQ(tagged["applied_metadata"]["cover_url"], "local-applied:" + fanart);
  EXPECT_EQ(tagged["applied_metadata"]["poster_url"], "local-applied:" + poster);
  EXPECT_EQ(reply[1]["status"], "error");
  EXPECT_EQ(reply[1]["error"], "Could not extract an identifier from the filename");

  EXPECT_TRUE(access()->allowed(poster));
  EXPECT_TRUE(access()->allowed(fanart));
  EXPECT_FALSE(access()->allowed(loose));

  // A folder that does not exist gives an empty list, not an error. Leaving the path out
  // altogether is an error, and its text names both the argument and the command.
  EXPECT_EQ(call("scan_folder", {{"path", tree_.path("missing")}}), json::OrderedValue::array());
  EXPECT_EQ(call("scan_folder", json::Value::object()),
            "error: invalid args `path` for command `scan_folder`: command scan_folder missing "
            "required key path");
}

// Sidecars that are not files (a FIFO with no writer, a folder, a link to a
// device), as an unpacked archive or a shared folder may bring: the scan
// answers at once, each such video tagged without metadata read back, and
// the command after it answers too.
TEST_F(LibraryCommands, ScanFolderAnswersAtOnceWhenSidecarsAreNotFiles) {
  // Each film meets a different obstacle: opening a FIFO for reading normally blocks until a
  // writer appears, a folder cannot be read as text, and `/dev/zero` never reaches an end. A scan
  // that opened these like ordinary sidecars could hang or read without limit.
  const std::string fifo_video = tree_.write("Heat (1995)/Heat (1995).mkv");
  ASSERT_EQ(::mkfifo(tree_.path("Heat (1995)/Heat (1995).nfo").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(tree_.path("Heat (1995)/poster.jpg").c_str(), 0644), 0);
  const std::string folder_video = tree_.write("Ran (1985)/Ran (1985).mkv");
  tree_.mkdir("Ran (1985)/movie.nfo");
  const std::string device_video = tree_.write("Alien (1979)/Alien (1979).mkv");
  tree_.symlink("/dev/zero", "Alien (1979)/Alien (1979).nfo");

  // Uses `invoke` with its own deadline instead of `call`, so that a blocked scan shows up as a
  // missing reply. The 30 seconds are scaled by the timing helper.
  auto scanned = commands::testing::invoke(app_, registry_, "scan_folder",
                                           {{"path", tree_.root().string()}},
                                           quillery::testing::scaled(std::chrono::seconds(30)));
  ASSERT_TRUE(scanned.reply.has_value()) << "the scan did not answer";
  ASSERT_TRUE(scanned.reply->ok);
  const json::Value rows = json::Value::parse(*scanned.reply->value_text);
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  // Collected in a set because the order of the three folders depends on the file system.
  std::set<std::string> videos;
  for (const json::Value& row : rows) {
    SCOPED_TRACE(row.dump());
    EXPECT_EQ(row["status"], "tagged");
    // The sidecar's presence alone makes the row tagged; the metadata key is left out entirely
    // when nothing could be read, rather than written as null.
    EXPECT_FALSE(row.contains("applied_metadata"));
    videos.insert(row["src_paths"][0].get<std::string>());
  }
  EXPECT_EQ(videos, (std::set<std::string>{fifo_video, folder_video, device_video}));
  // A FIFO with an artwork name is not registered as an image, although its video is tagged.
  EXPECT_FALSE(access()->allowed(tree_.path("Heat (1995)/poster.jpg")));

  EXPECT_EQ(call("scan_folder", {{"path", tree_.path("missing")}}), json::OrderedValue::array());
}

// The reply is written as text row by row; it must be the text the JSON
// document of the same rows gives, byte for byte.
TEST_F(LibraryCommands, ScanFolderReplyTextIsTheDocumentsText) {
  // The same registry goes to the app and to the direct scan below; with different patterns the
  // two row lists would differ before their text was even compared.
  auto detection = code_and_clip_patterns();
  app_.manage(detection);
  tree_.write("Film (2001)/Film (2001).mkv", std::string(2048, 'x'));
  tree_.write("Film (2001)/Film (2001).nfo",
              "<movie><title>Film \"quoted\"</title><year>2001</year><genre>A</genre>"
              "<actor><name>B\\C</name></actor><uniqueid type=\"tmdb\">7</uniqueid></movie>");
  tree_.write("Film (2001)/poster.jpg");
  tree_.write("TV/Show/poster.png");
  tree_.write("TV/Show/Season 1/Show.S01E02.mkv");
  tree_.write("TV/Show/Season 1/Show.S01E02.nfo",
              "<episodedetails><title>Pilot</title><season>1</season></episodedetails>");
  tree_.write("A/abc-1 part2.mkv");
  tree_.write("A/abc-1 part1.mkv");
  tree_.write("B/abc-1.mkv");
  tree_.write("C/clip_one.mp4");
  // The name holds quotes, a backslash and a tab, three characters that JSON must escape, so any
  // difference in escaping between the two writers shows here.
  tree_.write("C/odd \"name\"\\\tx (2002).mkv");
  // The byte 0xff is never valid UTF-8, so both writers must replace it in the same way. The space
  // after it also ends the hex escape in the literal.
  tree_.write("C/Caf\xff (2003).mkv");
  tree_.write("C/nothing.avi");

  auto result =
      commands::testing::invoke(app_, registry_, "scan_folder", {{"path", tree_.root().string()}});
  ASSERT_TRUE(result.reply.has_value());
  ASSERT_TRUE(result.reply->ok);
  ASSERT_TRUE(result.reply->value_text.has_value());
  // A second scan of the unchanged tree supplies the rows for the reference text.
  const auto rows = scan::scan_folder(tree_.root().string(), detection.get());
  // Nine videos make eight rows, since the two `abc-1` parts in folder A share one. The count also
  // keeps the comparison below from passing on two empty lists.
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(*result.reply->value_text, json::write_compact(plugin_api::to_json(rows)));
}

// The reply of a tree with every kind of row the scan makes, against the
// text it must stay. The walk keeps each folder's listing order, which the
// file system decides, so rows are compared as a sorted list; the grouped
// rows come first in their fixed order, then the per-file and error rows.
TEST_F(LibraryCommands, ScanFolderReplyOfAVariedTreeIsTheKnownText) {
  // The registry must be in place before the scan, or the `code` and `clip` rows would not appear.
  app_.manage(code_and_clip_patterns());
  tree_.write("Film (2001)/Film (2001).mkv", std::string(2048, 'x'));
  // Two `uniqueid` entries check where each goes: the `tmdb` one becomes the number `tmdb_id` 7,
  // while the other, `q1`, becomes `external_id`. Rows without such an entry use the file stem
  // there.
  tree_.write("Film (2001)/Film (2001).nfo",
              "<movie><title>Film \"quoted\"</title><year>2001</year><genre>A</genre>"
              "<genre>B</genre><actor><name>B\\C</name></actor>"
              "<uniqueid type=\"tmdb\">7</uniqueid><uniqueid type=\"x\">q1</uniqueid></movie>");
  tree_.write("Film (2001)/poster.jpg");
  tree_.write("Film (2001)/fanart.png");
  tree_.write("Film (2001)/notes.txt");
  // 5 << 20 is 5,242,880 bytes, which the row must show as "5.0 MB"; the 2048 bytes of the first
  // film become "2.0 KB".
  tree_.write("Movies/Other.Film.1999.720p.mp4", std::string(5 << 20, 'y'));
  tree_.write("Movies/movie.nfo", "<movie><title>Other</title></movie>");
  // The only picture in this folder, so it serves as both cover and poster.
  tree_.write("Movies/folder.webp");
  // Artwork lies in the show folder while the episodes are one level down, so the episode's row
  // must find it in the parent. The thumb beside the episode is not chosen as its cover.
  tree_.write("TV/Show/poster.png");
  tree_.write("TV/Show/fanart.jpg");
  tree_.write("TV/Show/Season 1/Show.S01E02.mkv");
  tree_.write("TV/Show/Season 1/Show.S01E02.nfo",
              "<episodedetails><title>Pilot</title><showtitle>Show</showtitle><season>1</season>"
              "<episode>2</episode></episodedetails>");
  tree_.write("TV/Show/Season 1/Show.S01E02-thumb.jpg");
  tree_.write("TV/Show/Season 1/Show - 1x03.avi");
  tree_.write("TV/Show/Season 1/show.s01e04.MKV");
  // Part 2 is written first and is 2 bytes long, part 1 is 1 byte. The row must still list part 1
  // first and show the sum, "3 B". Only part 1 has a sidecar, and the group stays untagged.
  tree_.write("A/abc-1 part2.mkv", "22");
  tree_.write("A/abc-1 part1.mkv", "1");
  tree_.write("A/abc-1 part1.nfo", "<movie><title>Abc</title></movie>");
  tree_.write("B/abc-1.mkv");
  // Here both parts have a sidecar, so the group is tagged, with the title from the first part,
  // "Xyz" and not "Xyz 2".
  tree_.write("D/xyz-9 cd2.mkv");
  tree_.write("D/xyz-9 cd1.mkv");
  tree_.write("D/xyz-9 cd1.nfo", "<movie><title>Xyz</title></movie>");
  tree_.write("D/xyz-9 cd2.nfo", "<movie><title>Xyz 2</title></movie>");
  tree_.write("C/clip_one.mp4");
  tree_.write("C/odd \"name\"\\\tx (2002).mkv");
  tree_.write("C/Caf\xff (2003).mkv");
  tree_.write("C/nothing.avi");
  // A leading dot does not hide a video from the scan; it gets an error row because no identifier
  // is found in its name.
  tree_.write("C/.hidden.mkv");
  // These parts are matched by title and year, not by a plugin pattern, so they stay two rows.
  // Both take their metadata from the one sidecar named without the part suffix.
  tree_.write("P/Name (2024)-part1.mkv");
  tree_.write("P/Name (2024)-part2.mkv");
  tree_.write("P/Name (2024).nfo", "<movie><title>Name</title><year>2024</year></movie>");
  tree_.write("E/Case (2005).mkv");
  // Differs from the video's stem only in the case of its first letter and must not count as its
  // sidecar. This expectation needs a case-sensitive file system.
  tree_.write("E/case (2005).nfo", "<movie><title>Case</title></movie>");
  tree_.write("F/Bad (2010).mkv");
  // The closing tag of `title` is missing. The row is tagged without metadata, and it does not
  // fall back to the `movie.nfo` in the same folder.
  tree_.write("F/Bad (2010).nfo", "<movie><title>Bad</movie>");
  tree_.write("F/Other (2011).mkv");
  // An episode document under a film's sidecar name: the metadata becomes `tv_episode`, while the
  // detected query, which comes from the file name, stays a movie.
  tree_.write("F/movie.nfo", "<episodedetails><title>Ep</title></episodedetails>");
  // The last three entries probe the walk: nothing under `@eaDir` gives a row, a folder with a
  // video extension is entered like any other, and a link to a video adds no second row.
  tree_.write("@eaDir/Hidden (2000).mkv");
  tree_.write("Fake.mkv/Inner (2012).m2ts");
  tree_.symlink(tree_.path("Film (2001)/Film (2001).mkv"), "Link (2001).mkv");

  auto result =
      commands::testing::invoke(app_, registry_, "scan_folder", {{"path", tree_.root().string()}});
  ASSERT_TRUE(result.reply.has_value());
  ASSERT_TRUE(result.reply->ok);
  ASSERT_TRUE(result.reply->value_text.has_value());
  const std::string& text = *result.reply->value_text;
  // The ordered parser keeps the keys in reply order, which writing the rows back to identical
  // bytes depends on.
  auto parsed = json::parse_ordered(text);
  ASSERT_TRUE(parsed.has_value()) << text;
  ASSERT_TRUE(parsed->is_array());
  // Rows as their own text, the root spelled ROOT; rejoined they must give
  // the reply back, so nothing is lost in the split.
  std::vector<std::string> rows;
  std::string rejoined = "[";
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    std::string row = json::write_compact((*parsed)[i]);
    // Must come before the root is replaced below, since the rejoined text is compared with the
    // untouched reply.
    rejoined += (i > 0 ? "," : "") + row;
    // One row names the root several times, in its id, source paths and artwork, so replacing goes
    // on until none is left. It ends because ROOT does not itself contain the root path.
    for (std::size_t at; (at = row.find(tree_.root().string())) != std::string::npos;)
      row.replace(at, tree_.root().string().size(), "ROOT");
    rows.push_back(std::move(row));
  }
  ASSERT_EQ(rejoined + "]", text);
  // Three grouped rows and sixteen others. Asserted before the split, because taking the first
  // three of a shorter list would run past its end.
  ASSERT_EQ(rows.size(), 19u) << text;
  const std::vector<std::string> grouped(rows.begin(), rows.begin() + 3);
  // An id found in two folders gets the folder appended, as with `ABC-1` in A and B; `XYZ-9`
  // occurs in one folder and stays bare. The raw strings need the `j` delimiter because the rows
  // contain `)"`, which would end a plain raw string early.
  const std::vector<std::string> expected_grouped = {
      R"j({"id":"code:ABC-1::ROOT/A","src_paths":["ROOT/A/abc-1 part1.mkv","ROOT/A/abc-1 part2.mkv"],"filename":"abc-1 part1.mkv (2 parts)","bytes":"3 B","duration":"—","added_ago":"just now","detected_query":{"kind":"custom","kind_id":"code","fields":{"id":"ABC-1"}},"detected_label":"ABC-1","status":"untagged","picked_id":null,"candidates":[]})j",
      R"j({"id":"code:ABC-1::ROOT/B","src_paths":["ROOT/B/abc-1.mkv"],"filename":"abc-1.mkv","bytes":"1 B","duration":"—","added_ago":"just now","detected_query":{"kind":"custom","kind_id":"code","fields":{"id":"ABC-1"}},"detected_label":"ABC-1","status":"untagged","picked_id":null,"candidates":[]})j",
      R"j({"id":"code:XYZ-9","src_paths":["ROOT/D/xyz-9 cd1.mkv","ROOT/D/xyz-9 cd2.mkv"],"filename":"xyz-9 cd1.mkv (2 parts)","bytes":"2 B","duration":"—","added_ago":"just now","detected_query":{"kind":"custom","kind_id":"code","fields":{"id":"XYZ-9"}},"detected_label":"XYZ-9","status":"tagged","picked_id":null,"candidates":[],"applied_metadata":{"id":"nfo:xyz-9 cd1","provider_id":"nfo","provider_name":"Applied (from .nfo)","external_id":"xyz-9 cd1","title":"Xyz","premiered":"","runtime":"","director":"","studio":"","maker":"","label":"","actors":[],"tags":[],"cover_url":"","sample_urls":[],"confidence":1.0,"poster_hue":344,"media_kind":"movie"}})j",
  };
  EXPECT_EQ(grouped, expected_grouped);
  std::vector<std::string> others(rows.begin() + grouped.size(), rows.end());
  std::sort(others.begin(), others.end());
  // Only the actual rows are sorted, so new entries here must be put in byte order by hand. Each
  // row starts with its id, which decides the place: `typed:` before `unk:`, capitals before small
  // letters, and "Show - 1x03" before "Show.S01E02" because a space sorts before a dot.
  const std::vector<std::string>
      expected_others =
          {
              R"j({"id":"typed:ROOT/C/Caf� (2003).mkv","src_paths":["ROOT/C/Caf� (2003).mkv"],"filename":"Caf� (2003).mkv","bytes":"1 B","duration":"—","added_ago":"just now","detected_query":{"kind":"movie","title":"Caf�","year":2003},"detected_label":"Caf� (2003)","status":"untagged","picked_id":null,"candidates":[]})j",
              R"j({"id":"typed:ROOT/C/clip_one.mp4","src_paths":["ROOT/C/clip_one.mp4"],"filename":"clip_one.mp4","bytes":"1 B","duration":"—","added_ago":"just now","detected_query":{"kind":"custom","kind_id":"clip","fields":{"id":"clip-one"}},"detected_label":"clip-one","status":"untagged","picked_id":null,"candidates":[]})j",
              R"j({"id":"typed:ROOT/C/odd \"name\"\\\tx (2002).mkv","src_paths":["ROOT/C/odd \"name\"\\\tx (2002).mkv"],"filename":"odd \"name\"\\\tx (2002).mkv","bytes":"1 B","duration":"—","added_ago":"just now","detected_query":{"kind":"movie","title":"odd \"name\"\\ x","year":2002},"detected_label":"odd \"name\"\\ x (2002)","status":"untagged","picked_id":null,"candidates":[]})j",
              R"j({"id":"typed:ROOT/E/Case (2005).mkv","src_paths":["ROOT/E/Case (2005).mkv"],"filename":"Case (2005).mkv","bytes":"1 B","duration":"—","added_ago":"just now","detected_query":{"kind":"movie","title":"Case","year":2005},"detected_label":"Case (2005)","status":"untagged","picked_id":null,"candidates":[]})j",
              R"j({"id":"typed:ROOT/F/Bad (2010).mkv","src_paths":["ROOT/F/Bad (2010).mkv"],"filename":"Bad (2010).mkv","bytes":"1 B","duration":"—","added_ago":"just now","detected_query":{"kind":"movie","title":"Bad","year":2010},"detected_label":"Bad (2010)","status":"tagged","picked_id":null,"candidates":[]})j",
              R"j({"id":"typed:ROOT/F/Other (2011).mkv","src_paths":["ROOT/F/Other (2011).mkv"],"filename":"Other (2011).mkv","bytes":"1 B","duration":"—","added_ago":"just now","detected_query":{"kind":"movie","title":"Other","year":2011},"detected_label":"Other (2011)","status":"tagged","picked_id":null,"candidates":[],"applied_metadata":{"id":"nfo:Other (2011)","provider_id":"nfo","provider_name":"Applied (from .nfo)","external_id":"Other (2011)","title":"Ep","premiered":"","runtime":"","director":"","studio":"","maker":"","label":"","actors":[],"tags":[],"cover_url":"","sample_urls":[],"confidence":1.0,"poster_hue":58,"media_kind":"tv_episode","episode_title":"Ep"}})j",
              R"j({"id":"typed:ROOT/Fake.mkv/Inner (2012).m2ts","src_paths":["ROOT/Fake.mkv/Inner (2012).m2ts"],"filename":"Inner (2012).m2ts","bytes":"1 B","duration":"—","added_ago":"just now","detected_query":{"kind":"movie","title":"Inner","year":2012},"detected_label":"Inner (2012)","status":"untagged","picked_id":null,"candidates":[]})j",
              R"j({"id":"typed:ROOT/Film (2001)/Film (2001).mkv","src_paths":["ROOT/Film (2001)/Film (2001).mkv"],"filename":"Film (2001).mkv","bytes":"2.0 KB","duration":"—","added_ago":"just now","detected_query":{"kind":"movie","title":"Film","year":2001},"detected_label":"Film (2001)","status":"tagged","picked_id":null,"candidates":[],"applied_metadata":{"id":"nfo:Film (2001)","provider_id":"nfo","provider_name":"Applied (from .nfo)","external_id":"q1","title":"Film \"quoted\"","premiered":"","runtime":"","director":"","studio":"","maker":"","label":"","actors":["B\\C"],"tags":["A","B"],"cover_url":"local-applied:ROOT/Film (2001)/fanart.png","poster_url":"local-applied:ROOT/Film (2001)/poster.jpg","sample_urls":[],"confidence":1.0,"poster_hue":355,"media_kind":"movie","year":2001,"tmdb_id":7}})j",
              R"j({"id":"typed:ROOT/Movies/Other.Film.1999.720p.mp4","src_paths":["ROOT/Movies/Other.Film.1999.720p.mp4"],"filename":"Other.Film.1999.720p.mp4","bytes":"5.0 MB","duration":"—","added_ago":"just now","detected_query":{"kind":"movie","title":"Other Film","year":1999},"detected_label":"Other Film (1999)","status":"tagged","picked_id":null,"candidates":[],"applied_metadata":{"id":"nfo:Other.Film.1999.720p","provider_id":"nfo","provider_name":"Applied (from .nfo)","external_id":"Other.Film.1999.720p","title":"Other","premiered":"","runtime":"","director":"","studio":"","maker":"","label":"","actors":[],"tags":[],"cover_url":"local-applied:ROOT/Movies/folder.webp","poster_url":"local-applied:ROOT/Movies/folder.webp","sample_urls":[],"confidence":1.0,"poster_hue":263,"media_kind":"movie"}})j",
              R"j({"id":"typed:ROOT/P/Name (2024)-part1.mkv","src_paths":["ROOT/P/Name (2024)-part1.mkv"],"filename":"Name (2024)-part1.mkv","bytes":"1 B","duration":"—","added_ago":"just now","detected_query":{"kind":"movie","title":"Name","year":2024},"detected_label":"Name (2024)","status":"tagged","picked_id":null,"candidates":[],"applied_metadata":{"id":"nfo:Name (2024)-part1","provider_id":"nfo","provider_name":"Applied (from .nfo)","external_id":"Name (2024)-part1","title":"Name","premiered":"","runtime":"","director":"","studio":"","maker":"","label":"","actors":[],"tags":[],"cover_url":"","sample_urls":[],"confidence":1.0,"poster_hue":22,"media_kind":"movie","year":2024}})j",
              R"j({"id":"typed:ROOT/P/Name (2024)-part2.mkv","src_paths":["ROOT/P/Name (2024)-part2.mkv"],"filename":"Name (2024)-part2.mkv","bytes":"1 B","duration":"—","added_ago":"just now","detected_query":{"kind":"movie","title":"Name","year":2024},"detected_label":"Name (2024)","status":"tagged","picked_id":null,"candidates":[],"applied_metadata":{"id":"nfo:Name (2024)-part2","provider_id":"nfo","provider_name":"Applied (from .nfo)","external_id":"Name (2024)-part2","title":"Name","premiered":"","runtime":"","director":"","studio":"","maker":"","label":"","actors":[],"tags":[],"cover_url":"","sample_urls":[],"confidence":1.0,"poster_hue":22,"media_kind":"movie","year":2024}})j",
              R"j({"id":"typed:ROOT/TV/Show/Season 1/Show - 1x03.avi","src_paths":["ROOT/TV/Show/Season 1/Show - 1x03.avi"],"filename":"Show - 1x03.avi","bytes":"1 B","duration":"—","added_ago":"just now","detected_query":{"kind":"tv","show":"Show","season":1,"episode":3},"detected_label":"Show S01E03","status":"untagged","picked_id":null,"candidates":[]})j",
              R"j({"id":"typed:ROOT/TV/Show/Season 1/Show.S01E02.mkv","src_paths":["ROOT/TV/Show/Season 1/Show.S01E02.mkv"],"filename":"Show.S01E02.mkv","bytes":"1 B","duration":"—","added_ago":"just now","detected_query":{"kind":"tv","show":"Show","season":1,"episode":2},"detected_label":"Show S01E02","status":"tagged","picked_id":null,"candidates":[],"applied_metadata":{"id":"nfo:Show.S01E02","provider_id":"nfo","provider_name":"Applied (from .nfo)","external_id":"Show.S01E02","title":"Pilot","premiered":"","runtime":"","director":"","studio":"","maker":"","label":"","actors":[],"tags":[],"cover_url":"local-applied:ROOT/TV/Show/fanart.jpg","poster_url":"local-applied:ROOT/TV/Show/poster.png","sample_urls":[],"confidence":1.0,"poster_hue":325,"media_kind":"tv_episode","season":1,"episode":2,"show_title":"Show","episode_title":"Pilot"}})j",
              R"j({"id":"typed:ROOT/TV/Show/Season 1/show.s01e04.MKV","src_paths":["ROOT/TV/Show/Season 1/show.s01e04.MKV"],"filename":"show.s01e04.MKV","bytes":"1 B","duration":"—","added_ago":"just now","detected_query":{"kind":"tv","show":"show","season":1,"episode":4},"detected_label":"show S01E04","status":"untagged","picked_id":null,"candidates":[]})j",
              R"j({"id":"unk:ROOT/C/.hidden.mkv","src_paths":["ROOT/C/.hidden.mkv"],"filename":".hidden.mkv","bytes":"1 B","duration":"—","added_ago":"just now","status":"error","picked_id":null,"candidates":[],"error":"Could not extract an identifier from the filename"})j",
              R"j({"id":"unk:ROOT/C/nothing.avi","src_paths":["ROOT/C/nothing.avi"],"filename":"nothing.avi","bytes":"1 B","duration":"—","added_ago":"just now","status":"error","picked_id":null,"candidates":[],"error":"Could not extract an identifier from the filename"})j",
          };
  EXPECT_EQ(others, expected_others);
}

// Checks which kinds of path count as present, and that the reply has one sorted key per distinct
// path.
TEST_F(LibraryCommands, CheckSidecarPresenceOnePerPathInByteOrder) {
  const std::string file = tree_.write("b.nfo");
  const std::string dir = tree_.mkdir("a-folder");
  const std::string link = tree_.symlink(file, "c-link.nfo");
  const std::string dangling = tree_.symlink(tree_.path("gone"), "d-dangling.nfo");
  // Seven paths, of which six are distinct because `file` appears twice. The explicit length 3
  // keeps the zero byte and the `y`; without it the string would end after `x`.
  json::Value paths =
      json::Value::array({file, dir, link, dangling, file, "", std::string("x\0y", 3)});
  json::OrderedValue reply = call("check_sidecar_presence", {{"request", {{"paths", paths}}}});
  // Keys are added in the expected byte order, since this object keeps insertion order and the
  // dumps are compared. Links are followed, so the link to a file is true and the dangling one
  // false; a folder is false as well.
  json::OrderedValue expected = json::OrderedValue::object();
  expected["present"] = json::OrderedValue::object();
  expected["present"][""] = false;
  expected["present"][dir] = false;
  expected["present"][file] = true;
  expected["present"][link] = true;
  expected["present"][dangling] = false;
  expected["present"][std::string("x\0y", 3)] = false;
  EXPECT_EQ(reply.dump(), expected.dump());

  // An empty list is a valid request, whereas a request without `paths` is an error.
  EXPECT_EQ(call("check_sidecar_presence", {{"request", {{"paths", json::Value::array()}}}}).dump(),
            R"({"present":{}})");
  EXPECT_EQ(
      call("check_sidecar_presence", {{"request", json::Value::object()}}),
      "error: invalid args `request` for command `check_sidecar_presence`: missing field `paths`");
}

TEST_F(LibraryCommands, LocalImgSchemeAnswersFromATask) {
  // The handler is installed without an app; the app comes with each dispatched request, which is
  // how the allow-list filled below applies.
  install_localimg_scheme_handler();
  const std::string poster = tree_.write("poster.png", "png!");
  access()->add_exact_image(poster);
  // Turns the callback into a plain return value. The answer comes from a task, so a promise
  // carries it back to the test. The wait uses EXPECT because a fatal assertion returns without a
  // value and would not compile in a lambda that returns a response.
  auto request = [&](const std::string& uri) {
    std::promise<schemes::SchemeResponse> answered;
    auto future = answered.get_future();
    schemes::dispatch_scheme_request(
        schemes::kLocalImageScheme, app_, uri,
        [&answered](schemes::SchemeResponse r) { answered.set_value(std::move(r)); });
    EXPECT_EQ(future.wait_for(quillery::testing::scaled(std::chrono::seconds(20))),
              std::future_status::ready);
    return future.get();
  };
  schemes::SchemeResponse ok = request("localimg://localhost/?p=" + poster);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.mime, "image/png");
  EXPECT_EQ(ok.body, "png!");
  // Asserted before the headers are indexed. Positions matter here, because the headers form a
  // list of pairs and not a map.
  ASSERT_EQ(ok.headers.size(), 4u);
  EXPECT_EQ(ok.headers[0].first, "Cache-Control");
  EXPECT_EQ(ok.headers[2].first, "ETag");
  EXPECT_EQ(ok.headers[3],
            (std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"}));

  // This file exists and differs from the first only in not being registered, so the 403 comes
  // from the allow-list and not from a missing file.
  schemes::SchemeResponse refused = request("localimg://localhost/?p=" + tree_.write("other.png"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.mime, "");
  EXPECT_TRUE(refused.headers.empty());
  EXPECT_EQ(refused.body, "path not in allowlist");
}

}  // namespace
}  // namespace quillery::library
