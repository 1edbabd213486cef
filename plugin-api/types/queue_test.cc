/*
 * Checks the exact JSON text that queue items and their statuses are written as, member order
 * included. A shared builder supplies an item with its required parts, one test writes it as it
 * is, another fills in the optional members first, and the last goes through the status names.
 */
#include "plugin-api/types/queue.h"

#include <gtest/gtest.h>

namespace quillery::plugin_api {
namespace {

// Sets neither status nor picked_id, so the bare test also pins their defaults: "untagged" and
// null.
QueueItem bare_item() {
  QueueItem item;
  item.id = "q1";
  item.src_paths = {"/m/Heat.1995.part1.mkv", "/m/Heat.1995.part2.mkv"};
  item.filename = "Heat.1995.part1.mkv";
  item.bytes = "1.4 GB";
  item.duration = "";
  item.added_ago = "just now";
  return item;
}

TEST(QueueItemTest, BareItemWritesNullPickAndLeavesOutAbsentMembers) {
  EXPECT_EQ(json::write_compact(to_json(bare_item())),
            R"({"id":"q1","src_paths":["/m/Heat.1995.part1.mkv","/m/Heat.1995.part2.mkv"],)"
            R"("filename":"Heat.1995.part1.mkv","bytes":"1.4 GB","duration":"",)"
            R"("added_ago":"just now","status":"untagged","picked_id":null,"candidates":[]})");
}

// Goes through the vector overload of to_json, hence the brackets around the one object.
TEST(QueueItemTest, FullItemWritesEveryMemberInOrder) {
  QueueItem item = bare_item();
  item.detected_query = DetectedQuery{DetectedQuery::Movie{"Heat", 1995}};
  item.detected_label = item.detected_query->label();
  item.status = QueueStatus::Tagged;
  item.picked_id = "";
  Candidate c;
  c.id = "nfo:Heat";
  c.provider_name = "Applied (from .nfo)";
  c.cover_url = "local-applied:/m/fanart.jpg";
  c.confidence = 1.0f;
  item.candidates = {c};
  item.error = "";
  item.applied_metadata = c;

  // The same candidate is expected twice, as the sole element of candidates and as
  // applied_metadata, so its text is built once.
  const std::string candidate = json::write_compact(to_json(c));
  // The label holds a parenthesis followed by a quote, which would end a plain raw string early;
  // that piece therefore uses the x delimiter.
  EXPECT_EQ(
      json::write_compact(to_json(std::vector<QueueItem>{item})),
      R"([{"id":"q1","src_paths":["/m/Heat.1995.part1.mkv","/m/Heat.1995.part2.mkv"],)"
      R"("filename":"Heat.1995.part1.mkv","bytes":"1.4 GB","duration":"",)"
      R"("added_ago":"just now","detected_query":{"kind":"movie","title":"Heat","year":1995},)"
      R"x("detected_label":"Heat (1995)","status":"tagged","picked_id":"","candidates":[)x" +
          candidate + R"(],"error":"","applied_metadata":)" + candidate + "}]");
}

TEST(QueueStatusTest, Names) {
  const std::vector<std::pair<QueueStatus, std::string>> cases = {
      {QueueStatus::Untagged, "untagged"}, {QueueStatus::Matched, "matched"},
      {QueueStatus::Tagged, "tagged"},     {QueueStatus::Scanning, "scanning"},
      {QueueStatus::Error, "error"},
  };
  // As JSON, a status is its name in quotes.
  for (const auto& [status, name] : cases) {
    EXPECT_EQ(to_string(status), name);
    EXPECT_EQ(json::write_compact(to_json(status)), "\"" + name + "\"");
  }
}

}  // namespace
}  // namespace quillery::plugin_api
