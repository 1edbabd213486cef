/*
 * Builds small folder trees on disk, scans them and compares the rows with what the names, NFO
 * files and artwork should give. Rows are identified by their id: "typed:" plus the path for a
 * file whose name was understood, "unk:" plus the path for an error row, and the pattern's id plus
 * the canonical id for a grouped plugin row. Most trees are complete before the first scan; where
 * a test adds files later, rows already returned keep their old values and only a new scan sees
 * the change. Failing folders are simulated by scoped faults that last until the end of their
 * block. The last test calls the text helpers directly, without a tree.
 */
#include "app/library/scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "app/library/test_tree.h"
#include "base/clock/clock.h"
#include "base/fs/fs.h"
#include "base/text/text.h"

namespace quillery::scan {
namespace {

using library::testing::TempTree;
using plugin_api::QueueItem;
using plugin_api::QueueStatus;
using ::testing::ElementsAre;

// Lets a test look rows up without depending on the order in which the disk lists files. A second
// row with the same id fails the running test and is dropped, so the map keeps the first one.
std::map<std::string, QueueItem> by_id(const std::vector<QueueItem>& items) {
  std::map<std::string, QueueItem> out;
  for (const QueueItem& item : items) EXPECT_TRUE(out.emplace(item.id, item).second) << item.id;
  return out;
}

// One table drives the whole test: every name is written into a single folder and scanned once, so
// the cases also prove that they do not disturb each other. The expected label chooses which id is
// looked up.
TEST(Scan, BuiltInPatternsExtensionsAndErrorRows) {
  TempTree tree;
  struct Case {
    const char* name;
    const char* label;  // nullptr: an error row; "-": not in the queue at all
  } cases[] = {
      {"Show.Name.S01E02.1080p.mkv", "Show Name S01E02"},
      {"show name s1e2.mkv", "show name S01E02"},
      {"Show Name - 1x02.avi", "Show Name S01E02"},
      {"Show Name - 1x2.avi", nullptr},
      {"Movie.Name.2010.1080p.mp4", "Movie Name (2010)"},
      // The year may end the stem.
      {"Movie.Name.2010.mp4", "Movie Name (2010)"},
      {"Alien.1979.mkv", "Alien (1979)"},
      {"\xE5\x8D\xA7\xE8\x99\x8E\xE8\x97\x8F\xE9\xBE\x99.2000.mkv",
       "\xE5\x8D\xA7\xE8\x99\x8E\xE8\x97\x8F\xE9\xBE\x99 (2000)"},
      {"Movie.Name.20100.mp4", nullptr},
      {"Movie.Name.201.mp4", nullptr},
      {"Movie Name (1999).mkv", "Movie Name (1999)"},
      {"._.S01E02 Title (2001).m4v", "S01E02 Title (2001)"},
      {"Loud__Film (2002).MKV", "Loud Film (2002)"},
      {"Film (2003).mkv.part", "-"},
      {"Film (2004).txt", "-"},
      {".mkv", "-"},
      {"Clip.M2TS", nullptr},
      // Separators, digits and brackets at the edges of what each pattern needs.
      {"S01E02.mkv", nullptr},
      {"x S01E02.mkv", "x S01E02"},
      {"x.s01e02 (2001).mkv", "x S01E02"},
      {"a - 1x02.mkv", "a S01E02"},
      {" - 1x02.mkv", nullptr},
      {"Film(1999).mkv", nullptr},
      {"Film.(1999).mkv", "Film (1999)"},
      {"Film.1999..mkv", "Film (1999)"},
      {"A (123).mkv", nullptr},
      {"\xC3\x9Cn\xC3\xAF (2001).mkv", "\xC3\x9Cn\xC3\xAF (2001)"},
      {"Show.\xC5\xBF"
       "01E02.mkv",
       "Show S01E02"},  // U+017F folds to s
  };
  // No contents are given, so each file holds the default "x"; this is where the "1 B" expected
  // below comes from.
  for (const Case& c : cases) tree.write(c.name);
  auto items = by_id(scan_folder(tree.root().string(), nullptr));
  for (const Case& c : cases) {
    const std::string path = tree.path(c.name);
    if (c.label != nullptr && std::string_view(c.label) == "-") {
      // A name left out of the queue must be absent under both prefixes, because a wrongly kept
      // file could come back as an error row as well as a typed one.
      EXPECT_EQ(items.count("typed:" + path) + items.count("unk:" + path), 0u) << c.name;
      continue;
    }
    const QueueItem* item = nullptr;
    if (auto it = items.find(c.label ? "typed:" + path : "unk:" + path); it != items.end()) {
      item = &it->second;
    }
    // Must be the fatal form: the checks after it dereference the pointer, which stays null when
    // no row has the expected id.
    ASSERT_NE(item, nullptr) << c.name;
    EXPECT_EQ(item->filename, c.name);
    EXPECT_EQ(item->src_paths, std::vector<std::string>{path});
    EXPECT_EQ(item->bytes, "1 B");
    EXPECT_EQ(item->duration, "\xE2\x80\x94");
    EXPECT_EQ(item->added_ago, "just now");
    EXPECT_EQ(item->picked_id, std::nullopt);
    if (c.label) {
      EXPECT_EQ(item->detected_label, c.label);
      EXPECT_EQ(item->status, QueueStatus::Untagged);
      EXPECT_EQ(item->error, std::nullopt);
    } else {
      EXPECT_EQ(item->status, QueueStatus::Error);
      EXPECT_EQ(item->error, "Could not extract an identifier from the filename");
      EXPECT_EQ(item->detected_query, std::nullopt);
    }
  }
  // The table has 28 names and three are marked "-", which leaves 25. The total catches extra rows
  // that the lookups by name would not notice.
  EXPECT_EQ(items.size(), 25u);
  auto tv = items.at("typed:" + tree.path("Show.Name.S01E02.1080p.mkv")).detected_query;
  EXPECT_EQ(tv, (plugin_api::DetectedQuery{plugin_api::TvQuery{"Show Name", 1, 2}}));
}

TEST(Scan, WalkSkipsLinksAndSkippedFoldersButNotTheRoot) {
  TempTree tree;
  tree.write("a/b/Deep (2001).mkv");
  // Spelled in lower case here and as "@eaDir" further down; both are skipped, so the match on
  // skipped folder names cannot depend on this difference in case.
  tree.write("a/@eadir/Hidden (2002).mkv");
  tree.write("$recycle.bin/Gone (2003).mkv");
  tree.write("@eaDir/Shown (2004).mkv");  // skipped here, walked when it is the scanned folder
  tree.symlink(tree.path("a/b/Deep (2001).mkv"), "Linked (2005).mkv");
  tree.symlink(tree.root().string(), "a/loop");  // a loop below the root: never followed
  // The byte 0xFF cannot occur in UTF-8. The expected id holds the three bytes of U+FFFD in its
  // place, so an id is not always the exact path on disk.
  tree.write("Caf\xff (2006).mkv");

  auto items = scan_folder(tree.root().string(), nullptr);
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.id);
  EXPECT_THAT(ids,
              ::testing::UnorderedElementsAre("typed:" + tree.path("a/b/Deep (2001).mkv"),
                                              "typed:" + tree.path("Caf\xEF\xBF\xBD (2006).mkv")));
  auto shown = scan_folder(tree.path("@eaDir"), nullptr);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].detected_label, "Shown (2004)");

  // A root that is a link is followed; a root that is a video is its only row.
  tree.symlink(tree.path("a"), "alias");
  // Only the deep film is counted: below the link, "@eadir" is still skipped and "loop" is still
  // not followed. The link is created after the first scan, so it cannot affect the rows checked
  // above.
  EXPECT_EQ(scan_folder(tree.path("alias"), nullptr).size(), 1u);
  // The same link gave no row during the walk. Links are refused only for entries found below the
  // root, not for the path the caller names.
  auto single = scan_folder(tree.path("Linked (2005).mkv"), nullptr);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].detected_label, "Linked (2005)");
  EXPECT_TRUE(scan_folder(tree.path("missing"), nullptr).empty());
  // A file given as the root still has to pass the extension check.
  EXPECT_TRUE(scan_folder(tree.write("notes.txt"), nullptr).empty());
}

TEST(Scan, UnreadableFoldersAreLeftOutAndTheWalkGoesOn) {
  TempTree tree;
  tree.write("locked/Inside (2001).mkv");
  tree.write("open/Outside (2002).mkv");
  {
    // Subfolders open relative to their parent.
    fs::ScopedSyscallFault fault(fs::Op::Openat, EACCES, 1, -1, "locked");
    // The tree has two films and the fault hides one. The count of failed calls below ties the
    // missing row to the refused open of "locked".
    auto items = scan_folder(tree.root().string(), nullptr);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].detected_label, "Outside (2002)");
    EXPECT_GE(fault.calls_failed(), 1);
  }
  {
    // Far down a tree folders open by their path; one that fails is left
    // out there too, and the folders above it still give their rows.
    std::string deep;
    // Each level adds the two characters "d/", so the first n levels are the first 2 * n
    // characters. "Bottom" lies 70 levels down and "Above" 69.
    for (int level = 0; level < 70; ++level) deep += "d/";
    tree.write(deep + "Bottom (2003).mkv");
    tree.write(deep.substr(0, 2 * 69) + "Above (2004).mkv");
    // The count without a fault: two films from the first block, whose fault has ended, plus the
    // two deep ones.
    EXPECT_EQ(scan_folder(tree.root().string(), nullptr).size(), 4u);
    // Leaves off the last slash, so the path ends in the 70th "d". Only the folder holding
    // "Bottom" fails, which takes the count from four to three.
    fs::ScopedSyscallFault fault(fs::Op::Open, EACCES, 1, -1, "/" + deep.substr(0, 2 * 70 - 1));
    auto items = scan_folder(tree.root().string(), nullptr);
    EXPECT_EQ(items.size(), 3u);
    EXPECT_GE(fault.calls_failed(), 1);
  }
  fs::ScopedSyscallFault root_fails(fs::Op::Open, EACCES, 1, -1, tree.root().string());
  EXPECT_TRUE(scan_folder(tree.root().string(), nullptr).empty());
}

// Adds a third plugin that has a part expression of its own. Its pattern sets no normalization, so
// the captured "XYZ-9" is used as it stands, while the shared code pattern turns "abc-1" into
// "ABC-1".
detection::DetectionRegistry grouping_registry() {
  std::vector<detection::DetectionManifest> manifests = {
      {"cd",
       {{"disc", R"(^([A-Z]+-\d+) cd)", "${1}", std::nullopt}},
       detection::GroupingStrategy::CanonicalIdPerFolder,
       R"(cd(\d))"}};
  for (auto& m : library::testing::code_and_clip_manifests()) manifests.push_back(std::move(m));
  return detection::DetectionRegistry::from_manifests(manifests);
}

TEST(Scan, PluginRowsGroupPartsPerFolder) {
  TempTree tree;
  // Part 2 is written before part 1, and cd2 before cd1, so that creation order cannot pass for
  // part order.
  tree.write("A/abc-1 part2.mkv", std::string(1024, 'x'));
  tree.write("A/abc-1 part1.mkv", std::string(512, 'x'));
  tree.write("B/abc-2.mkv");
  tree.write("C/abc-2.mkv");
  tree.write("D/XYZ-9 cd2.avi");
  tree.write("D/XYZ-9 cd1.avi");
  tree.write("D/XYZ-9 cd1.nfo", "<movie><title>Disc</title></movie>");
  tree.write("E/clip_one.mp4");
  tree.write("E/Film (2000).mp4");
  tree.write("E/nothing.mp4");
  const auto registry = grouping_registry();
  auto items = scan_folder(tree.root().string(), &registry);

  // Grouped rows first, in key order; then typed rows; then error rows.
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.id);
  // Nine videos become seven rows, as the two parts in A and the two in D each merge into one. The
  // check is fatal because the ranges and indexes below need all seven.
  ASSERT_EQ(ids.size(), 7u);
  // A code found in one folder has a plain id. ABC-2 lies in both B and C, so each row gets "::"
  // and its folder appended; otherwise two rows would share an id.
  EXPECT_THAT(std::vector<std::string>(ids.begin(), ids.begin() + 4),
              ElementsAre("code:ABC-1", "code:ABC-2::" + tree.path("B"),
                          "code:ABC-2::" + tree.path("C"), "disc:XYZ-9"));
  // Only the set is checked, since both files are in one folder and their relative order is not
  // part of what this test fixes.
  EXPECT_THAT(std::vector<std::string>(ids.begin() + 4, ids.begin() + 6),
              ::testing::UnorderedElementsAre("typed:" + tree.path("E/clip_one.mp4"),
                                              "typed:" + tree.path("E/Film (2000).mp4")));
  EXPECT_EQ(ids[6], "unk:" + tree.path("E/nothing.mp4"));

  const QueueItem& abc = items[0];
  EXPECT_EQ(abc.filename, "abc-1 part1.mkv (2 parts)");
  EXPECT_THAT(abc.src_paths,
              ElementsAre(tree.path("A/abc-1 part1.mkv"), tree.path("A/abc-1 part2.mkv")));
  // The sizes of the parts are added before formatting: 512 + 1024 = 1536 bytes, which is 1.5 KB.
  EXPECT_EQ(abc.bytes, "1.5 KB");
  EXPECT_EQ(abc.detected_label, "ABC-1");
  EXPECT_EQ(abc.status, QueueStatus::Untagged);

  // The plugin's own part expression orders cd1 before cd2; one NFO of two
  // parts is not enough to be tagged.
  const QueueItem& disc = items[3];
  EXPECT_THAT(disc.src_paths,
              ElementsAre(tree.path("D/XYZ-9 cd1.avi"), tree.path("D/XYZ-9 cd2.avi")));
  EXPECT_EQ(disc.status, QueueStatus::Untagged);
  EXPECT_EQ(disc.applied_metadata, std::nullopt);
  tree.write("D/XYZ-9 cd2.nfo", "<movie><title>Disc two</title></movie>");
  // `disc` still refers to a row of the first scan, so the new NFO can only show up in a fresh
  // one. Now each part has its own NFO and the row counts as tagged.
  auto again = scan_folder(tree.path("D"), &registry);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].status, QueueStatus::Tagged);
  ASSERT_TRUE(again[0].applied_metadata.has_value());
  EXPECT_EQ(again[0].applied_metadata->title, "Disc");  // from the first sorted file

  const auto clip = std::find_if(items.begin(), items.end(), [&](const QueueItem& item) {
    return item.id == "typed:" + tree.path("E/clip_one.mp4");
  });
  ASSERT_NE(clip, items.end());
  // The plugin groups per file, so the row has a "typed:" id like a built-in match, but its label
  // comes from the template: "clip-${1}" with the capture "one".
  EXPECT_EQ(clip->detected_label, "clip-one");
}

// Without a registry nothing is grouped, so the two parts stay separate rows. Both find the one
// NFO named after the title without "-part1" or "-part2", and both get the same poster.
TEST(Scan, TaggedRowsReadTheirNfoAlsoForPartsOfOneTitle) {
  TempTree tree;
  tree.write("M/Name (2024)-part1.mkv");
  tree.write("M/Name (2024)-part2.mkv");
  tree.write("M/Name (2024).nfo", "<movie><title>Name</title><year>2024</year></movie>");
  tree.write("M/poster.jpg");
  tree.write("T/Show - S01E02.mkv");
  tree.write("T/Show - S01E02.nfo", "<tvshow><title>not an episode</title></tvshow>");
  auto items = by_id(scan_folder(tree.root().string(), nullptr));
  for (const char* part : {"M/Name (2024)-part1.mkv", "M/Name (2024)-part2.mkv"}) {
    const QueueItem& item = items.at("typed:" + tree.path(part));
    EXPECT_EQ(item.status, QueueStatus::Tagged) << part;
    ASSERT_TRUE(item.applied_metadata.has_value()) << part;
    EXPECT_EQ(item.applied_metadata->title, "Name");
    EXPECT_EQ(item.applied_metadata->poster_url, "local-applied:" + tree.path("M/poster.jpg"));
  }
  const QueueItem& show = items.at("typed:" + tree.path("T/Show - S01E02.mkv"));
  // The presence of the NFO alone makes the row tagged. Its root element is not one for an
  // episode, so there is no metadata; callers must expect tagged rows without any.
  EXPECT_EQ(show.status, QueueStatus::Tagged);
  EXPECT_EQ(show.applied_metadata, std::nullopt);
}

// An NFO holding megabytes in a field brings only a bounded part of it into
// the row: texts cut at a character boundary, lists cut as a whole, short
// fields whole.
TEST(Scan, AnNfosHugeFieldsAreBoundedInTheRow) {
  TempTree tree;
  // The single leading byte puts every two-byte character at an odd offset. A cut at 32768 would
  // therefore split the one at 32767 and 32768, and the text has to end at 32767.
  std::string plot = "x";
  while (plot.size() < (std::size_t{1} << 20)) plot += "\xC3\xA9";  // U+00E9
  std::string nfo = "<movie><title>Huge</title><plot>" + plot + "</plot>";
  // The names add up to 208,890 bytes, far over the 32 KiB limit checked below, so the list has to
  // be shortened.
  for (int i = 0; i < 20000; ++i)
    nfo += "<actor><name>Actor " + std::to_string(i) + "</name></actor>";
  tree.write("Huge (2020)/Huge (2020).mkv");
  // The genre comes after both huge fields, which shows that cutting them does not stop the
  // reading of what follows.
  tree.write("Huge (2020)/Huge (2020).nfo", nfo + "<genre>Drama</genre></movie>");
  auto items = scan_folder(tree.root().string(), nullptr);
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0].applied_metadata.has_value());
  const plugin_api::Candidate& read = *items[0].applied_metadata;
  EXPECT_EQ(read.title, "Huge");
  EXPECT_EQ(read.tags, std::vector<std::string>{"Drama"});
  ASSERT_TRUE(read.plot.has_value());
  // 32 KiB would end inside a two-byte character: the cut is one byte short.
  EXPECT_EQ(read.plot->size(), 32u * 1024 - 1);
  EXPECT_TRUE(text::is_valid_utf8(*read.plot));
  EXPECT_TRUE(plot.starts_with(*read.plot));
  std::size_t cast_bytes = 0;
  for (const std::string& actor : read.actors) cast_bytes += actor.size();
  EXPECT_LE(cast_bytes, 32u * 1024);
  // The first 1000 names take only 8,890 bytes, so a list cut near 32 KiB keeps well over 1000.
  // This guards against a bound that is far too tight.
  EXPECT_GT(read.actors.size(), 1000u);
  EXPECT_EQ(read.actors.front(), "Actor 0");
}

// NFO and artwork presence is read from the folder listings; it must stay
// what a metadata query following links answers, name by name.
TEST(Scan, SidecarPresenceIsWhatTheDiskAnswers) {
  TempTree tree;
  const std::string movie = "<movie><title>M</title></movie>";
  // Names that differ only in case are other files here.
  tree.write("case/Film (2001).mkv");
  // Neither this name nor "MOVIE.nfo" may count, so the row stays untagged although both files
  // hold a valid movie.
  tree.write("case/Film (2001).NFO", movie);
  tree.write("case/MOVIE.nfo", movie);
  // A folder counts as present; a link counts when its target exists.
  tree.write("folder/Film (2002).mkv");
  tree.mkdir("folder/movie.nfo");
  tree.write("linked/Film (2003).mkv");
  tree.write("linked/real.xml", movie);
  tree.symlink(tree.path("linked/real.xml"), "linked/Film (2003).nfo");
  tree.write("dangling/Film (2004).mkv");
  tree.symlink(tree.path("dangling/gone.nfo"), "dangling/Film (2004).nfo");
  // Artwork: a case variant is skipped, a dangling link is skipped, a
  // folder is taken.
  tree.write("art/Film (2005).mkv");
  tree.write("art/Film (2005).nfo", movie);
  tree.write("art/Film (2005)-Poster.jpg");
  tree.symlink(tree.path("art/gone.jpg"), "art/Film (2005)-poster.png");
  tree.mkdir("art/poster.webp");
  tree.write("art/fanart.jpg");

  auto items = by_id(scan_folder(tree.root().string(), nullptr));
  // A missing row makes `at` throw, which ends the test. The returned reference points into
  // `items`.
  auto item = [&](const char* rel) -> const QueueItem& {
    return items.at("typed:" + tree.path(rel));
  };
  EXPECT_EQ(item("case/Film (2001).mkv").status, QueueStatus::Untagged);
  EXPECT_EQ(item("folder/Film (2002).mkv").status, QueueStatus::Tagged);
  // The folder named movie.nfo is enough for the tagged status, but there is no text in it to
  // read.
  EXPECT_EQ(item("folder/Film (2002).mkv").applied_metadata, std::nullopt);
  EXPECT_EQ(item("linked/Film (2003).mkv").status, QueueStatus::Tagged);
  ASSERT_TRUE(item("linked/Film (2003).mkv").applied_metadata.has_value());
  EXPECT_EQ(item("linked/Film (2003).mkv").applied_metadata->title, "M");
  EXPECT_EQ(item("dangling/Film (2004).mkv").status, QueueStatus::Untagged);
  const auto& art = item("art/Film (2005).mkv").applied_metadata;
  ASSERT_TRUE(art.has_value());
  // The two "-poster" files are passed over, one for its case and one for its missing target, so
  // the plain name in the same folder is used.
  EXPECT_EQ(art->poster_url, "local-applied:" + tree.path("art/poster.webp"));
  EXPECT_EQ(art->cover_url, "local-applied:" + tree.path("art/fanart.jpg"));
}

// An episode's show artwork sits one folder up: found whether or not the
// scan listed that folder.
TEST(Scan, EpisodeArtworkFromTheShowFolder) {
  TempTree tree;
  tree.write("Show/poster.png");
  tree.write("Show/Season 1/Show - S01E02.mkv");
  tree.write("Show/Season 1/Show - S01E02.nfo",
             "<episodedetails><title>Pilot</title></episodedetails>");
  // An image beside the episode must not take the place of the show's poster, which is what both
  // rounds expect in `poster_url`.
  tree.write("Show/Season 1/Show - S01E02-thumb.jpg");
  // The first root lists Show on its way down; the second starts below it, so the poster has to be
  // found in a folder the walk never visited.
  for (const std::string& root : {tree.root().string(), tree.path("Show/Season 1")}) {
    auto items = scan_folder(root, nullptr);
    ASSERT_EQ(items.size(), 1u) << root;
    ASSERT_TRUE(items[0].applied_metadata.has_value()) << root;
    EXPECT_EQ(items[0].applied_metadata->poster_url,
              "local-applied:" + tree.path("Show/poster.png"))
        << root;
  }
}

TEST(ScanText, SizesAgesTitlesAndPartNumbers) {
  // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in KB
  // and rounds up to "1024.0". TB is the last unit, so 2^52 bytes become 4096.0 TB and not a
  // larger unit.
  const std::pair<std::uint64_t, const char*> sizes[] = {{0, "0 B"},
                                                         {1023, "1023 B"},
                                                         {1024, "1.0 KB"},
                                                         {1536, "1.5 KB"},
                                                         {1048575, "1024.0 KB"},
                                                         {1048576, "1.0 MB"},
                                                         {1ull << 40, "1.0 TB"},
                                                         {1ull << 52, "4096.0 TB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(size_text(bytes), text) << bytes;

  // Holds the clock at a fixed time so the ages are exact to the second. It has to stay alive
  // until the last call of `human_ago`.
  clock::ScopedClockOverride now(2'000'000'000LL * 1'000'000'000LL);
  const auto t = clock::system_now();
  // Ages are rounded down, so 3599 seconds are 59 full minutes and 86399 seconds 23 full hours. A
  // time in the future, here by 30 seconds, reads as "just now".
  const std::pair<int, const char*> ages[] = {
      {0, "just now"},  {59, "just now"},   {60, "1m ago"},    {3599, "59m ago"},
      {3600, "1h ago"}, {86399, "23h ago"}, {86400, "1d ago"}, {-30, "just now"}};
  for (const auto& [seconds, text] : ages) {
    EXPECT_EQ(human_ago(t - std::chrono::seconds(seconds)), text) << seconds;
  }

  // Separators at the ends vanish along with the spaces they turn into, and a title made of
  // nothing else becomes empty.
  EXPECT_EQ(clean_title(" Show.Name__x\xE3\x80\x80y. "), "Show Name x y");
  EXPECT_EQ(clean_title("._."), "");

  // White space around a number and a leading plus are accepted, a minus or trailing letters are
  // not. The largest 32-bit value passes, and one more is refused instead of wrapping to 0.
  const std::pair<const char*, std::optional<std::uint32_t>> parts[] = {
      {" 7 ", 7},
      {"+5", 5},
      {"-5", std::nullopt},
      {"1a", std::nullopt},
      {"", std::nullopt},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"\xE4\xB8\x8A", 1},                           // 上
      {"\xE5\x89\x8D", 1},                           // 前
      {"\xE5\xBE\x8C", 2},                           // 後
      {"\xE4\xB8\x8B", 2},                           // 下
      {"\xE5\x8D\x81", 10},                          // 十
      {"\xE5\x8D\x81\xE4\xBA\x94", 15},              // 十五
      {"\xE4\xBA\x8C\xE5\x8D\x81\xE4\xB8\x89", 23},  // 二十三
      {"\xE4\xB8\x80\xE4\xBA\x8C", 2},               // 一二: the last digit stays
      {"\xE9\x9B\xB6", 0},                           // 零
      {"\xE4\xB8\x8A\xE4\xB8\x8B", std::nullopt},    // 上下
  };
  for (const auto& [text, n] : parts) EXPECT_EQ(parse_part_capture(text), n) << text;

  // All three groups are optional. In "disc2" the first is unset and has to be passed over to
  // reach the 2 in the second; in "discabc" the only group set holds "abc", which is no number, so
  // a match alone is not enough.
  auto re = *regex::Regex::compile(R"((?:disc(x)?)(\d+)?(\w+)?)");
  EXPECT_EQ(part_number_from_regex(re, "disc2"), 2u);
  EXPECT_EQ(part_number_from_regex(re, "discabc"), std::nullopt);
  EXPECT_EQ(part_number_from_regex(re, "none"), std::nullopt);
}

}  // namespace
}  // namespace quillery::scan
