/*
 * Holds the direct writer to the document writer: each row is written both ways and the two texts
 * must be equal, so no expected JSON is spelled by hand. `row` gives a row with the plain members
 * filled, and the tests add the optional and odd parts that lead into different branches. The
 * first test varies the queue item itself, the second the applied metadata inside it.
 */
#include "app/library/queue_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace quillery::library {
namespace {

using plugin_api::DetectedQuery;
using plugin_api::QueueItem;
using plugin_api::QueueStatus;

std::string written(const QueueItem& item) {
  std::string out;
  append_queue_item_json(item, out);
  return out;
}

// Optional members stay unset for the caller to fill. The duration is a non-ASCII dash, so every
// row also takes the path for valid UTF-8 beyond ASCII.
QueueItem row(std::string id) {
  QueueItem item;
  item.id = std::move(id);
  item.src_paths = {"/m/a.mkv"};
  item.filename = "a.mkv";
  item.bytes = "1.0 KB";
  item.duration = "\xE2\x80\x94";
  item.added_ago = "just now";
  return item;
}

TEST(QueueJson, WritesWhatTheDocumentWriterWrites) {
  std::string every_control;
  // Starts at 0, so NUL is included. The 0x7f added next lies just outside the escaped range and
  // must come out unchanged.
  for (int c = 0; c < 0x20; ++c) every_control.push_back(static_cast<char>(c));
  every_control += "\x7f\"\\/ end";

  std::vector<QueueItem> items;
  items.push_back(row("unk:/m/a.mkv"));
  items.back().status = QueueStatus::Error;
  items.back().error = "Could not extract an identifier from the filename";

  items.push_back(row("typed:/m/Movie (1999).mkv"));
  items.back().detected_query = DetectedQuery{plugin_api::MovieQuery{"Movie", 1999}};
  items.back().detected_label = "Movie (1999)";

  items.push_back(row("typed:/tv/S.S01E02.mkv"));
  items.back().detected_query = DetectedQuery{plugin_api::TvQuery{"S", 255, 0}};
  items.back().detected_label = "S S255E00";
  // Two commas and an empty string in one list.
  items.back().src_paths = {"/tv/a.mkv", "/tv/b.mkv", ""};

  items.push_back(row("code:ABC-1::/m/A"));
  // A custom query takes the fallback, here with bytes that are not UTF-8 in a key as well as in a
  // value.
  items.back().detected_query = DetectedQuery{
      plugin_api::CustomQuery{"jav", {{"id", "ABC-1"}, {"\xff key", "v\xff"}, {"a", "\n"}}}};
  items.back().detected_label = "ABC-1";

  items.push_back(row("untyped"));
  items.back().detected_query = DetectedQuery{plugin_api::UntypedQuery{"free \"text\""}};

  // Names as the disk may hold them: controls, quotes, non-ASCII, and bytes
  // that are not UTF-8 (a stray byte, a cut sequence, a surrogate, an
  // overlong form).
  for (const std::string& name :
       {every_control, std::string("nul\0inside", 10), std::string("Caf\xC3\xA9 \xF0\x9F\x8E\xAC"),
        std::string("bad \xff byte"), std::string("cut \xE2\x80"), std::string("\xED\xA0\x80"),
        std::string("\xC0\xAF over")}) {
    // The same name goes into the id, a path and other members, so each place that writes text
    // meets it.
    items.push_back(row(name));
    items.back().src_paths = {name, "/ok"};
    items.back().filename = name;
    items.back().added_ago = name;
  }

  QueueItem tagged = row("typed:/m/Film (2001)/Film (2001).mkv");
  tagged.detected_query = DetectedQuery{plugin_api::MovieQuery{"Film", 2001}};
  tagged.detected_label = "Film (2001)";
  tagged.status = QueueStatus::Tagged;
  plugin_api::Candidate applied;
  applied.id = "nfo:Film (2001)";
  applied.provider_id = "nfo";
  applied.title = "Film";
  applied.confidence = 1.0f;
  applied.poster_url = "local-applied:/m/poster.jpg";
  applied.year = 2001;
  tagged.applied_metadata = applied;
  items.push_back(tagged);

  QueueItem picked = tagged;
  picked.picked_id = "tmdb:1";
  // `tagged` holds its own copy of the candidate, so its score stays 1 while the candidates below
  // get 0.72.
  applied.confidence = 0.72f;
  picked.candidates = {applied, applied};
  picked.status = QueueStatus::Matched;
  picked.applied_metadata.reset();
  items.push_back(picked);

  // Appends all rows to one string, which shows that the writer keeps what is already there and
  // that rows joined by commas equal the array the document writer gives.
  std::string list = "[";
  for (const QueueItem& item : items) {
    EXPECT_EQ(written(item), json::write_compact(plugin_api::to_json(item))) << item.id;
    // A size above 1 means a row already follows the bracket.
    if (list.size() > 1) list.push_back(',');
    append_queue_item_json(item, list);
  }
  list.push_back(']');
  EXPECT_EQ(list, json::write_compact(plugin_api::to_json(items)));
}

// Applied metadata is written member by member: every optional member
// present and absent, odd text, other scores and the kinds that fall back.
TEST(QueueJson, AppliedMetadataIsWhatTheDocumentWriterWrites) {
  plugin_api::Candidate bare;
  bare.media_kind = plugin_api::MediaKind::movie();

  // Sets every optional member, with numbers at their limits: 65535, 255 and 4294967295 must not
  // be cut, and the zeros in season and show_tmdb_id must not be taken for absent.
  plugin_api::Candidate full;
  full.id = "nfo:Ep \"1\"";
  full.provider_id = "nfo";
  full.provider_name = "Applied (from .nfo)";
  full.external_id = "x\ty";
  full.title = "Caf\xC3\xA9";
  full.premiered = "2001-02-03";
  full.runtime = "90";
  full.director = "D";
  full.studio = "S";
  full.maker = "M";
  full.label = "L";
  full.actors = {"A", "B\\C", ""};
  full.tags = {"t1"};
  full.cover_url = "local-applied:/m/fanart.jpg";
  full.poster_url = "local-applied:/m/poster.jpg";
  full.sample_urls = {"s1", "s2"};
  full.confidence = 1.0f;
  full.poster_hue = 359;
  full.media_kind = plugin_api::MediaKind::tv_episode();
  full.plot = "line\nbreak";
  full.mpaa_rating = "PG";
  full.year = 65535;
  full.season = 0;
  full.episode = 255;
  full.show_title = "Show";
  full.episode_title = "Pilot";
  full.tmdb_id = 4294967295u;
  full.show_tmdb_id = 0;
  full.imdb_id = "tt1";
  full.show_imdb_id = "tt2";

  std::vector<plugin_api::Candidate> cases = {bare, full};
  // None of these is the cached score 1, so each goes through the number writer. JSON has no NaN
  // or infinity, yet both writers must still agree on them.
  for (float score : {0.0f, 0.72f, 1e-7f, -2.5f, std::numeric_limits<float>::quiet_NaN(),
                      std::numeric_limits<float>::infinity()}) {
    cases.push_back(bare);
    cases.back().confidence = score;
  }
  cases.push_back(full);
  cases.back().title = "bad \xff byte";
  cases.back().actors = {"cut \xE2\x80"};
  // The length is given because the NUL would otherwise end the string after three characters.
  cases.back().poster_url = std::string("nul\0inside", 10);
  cases.push_back(full);
  // Custom kind and episode list are set in separate cases, since either alone must trigger the
  // fallback.
  cases.back().media_kind = plugin_api::MediaKind::custom("jav");
  cases.push_back(full);
  cases.back().episodes = {{1, "One"}, {2, "Two"}};

  for (const plugin_api::Candidate& applied : cases) {
    QueueItem item = row("typed:/m/a.mkv");
    item.status = QueueStatus::Tagged;
    item.applied_metadata = applied;
    EXPECT_EQ(written(item), json::write_compact(plugin_api::to_json(item)));
  }
}

}  // namespace
}  // namespace quillery::library
