// One row of the scan queue that the page shows. The core only writes rows;
// the page keeps its own copy and changes the status there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "plugin-api/types/candidate.h"
#include "plugin-api/types/media.h"

namespace quillery::plugin_api {

// The core writes only Untagged (freshly scanned) and Tagged (applied earlier).
enum class QueueStatus : std::uint8_t { Untagged, Matched, Tagged, Scanning, Error };

struct QueueItem {
  std::string id;
  std::vector<std::string> src_paths;  // more than one for a video split into parts
  std::string filename;
  std::string bytes;      // display text of the size
  std::string duration;   // display text of the running time
  std::string added_ago;  // display text of the file's age
  std::optional<DetectedQuery> detected_query;
  std::optional<std::string> detected_label;
  QueueStatus status = QueueStatus::Untagged;
  std::optional<std::string> picked_id;  // always written; null when none
  std::vector<Candidate> candidates;
  std::optional<std::string> error;
  std::optional<Candidate> applied_metadata;

  bool operator==(const QueueItem&) const = default;
};

// "untagged", "matched", "tagged", "scanning", "error".
std::string_view to_string(QueueStatus status);

json::OrderedValue to_json(QueueStatus status);
// Members in declared order; detected_query, detected_label, error and
// applied_metadata left out when absent, picked_id written as null.
json::OrderedValue to_json(const QueueItem& item);
json::OrderedValue to_json(const std::vector<QueueItem>& items);

}  // namespace quillery::plugin_api
