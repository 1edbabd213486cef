/*
 * Writes queue rows as JSON. Members are added one by one to an ordered object, so the order of
 * the statements is the order in the output; nested queries and candidates go through their own
 * to_json overloads.
 */
#include "plugin-api/types/queue.h"

#include <array>

namespace quillery::plugin_api {
namespace {

// Indexed by the value of QueueStatus, so the order must follow the enum: Tagged is 2 and gives
// "tagged".
constexpr std::array<std::string_view, 5> kQueueStatusNames = {"untagged", "matched", "tagged",
                                                               "scanning", "error"};

}  // namespace

std::string_view to_string(QueueStatus status) {
  return kQueueStatusNames[static_cast<std::size_t>(status)];
}

json::OrderedValue to_json(QueueStatus status) {
  return json::OrderedValue(std::string(to_string(status)));
}

json::OrderedValue to_json(const QueueItem& item) {
  json::OrderedValue o = json::OrderedValue::object();
  o["id"] = item.id;
  json::OrderedValue paths = json::OrderedValue::array();
  for (const auto& path : item.src_paths) paths.push_back(path);
  o["src_paths"] = std::move(paths);
  o["filename"] = item.filename;
  o["bytes"] = item.bytes;
  o["duration"] = item.duration;
  o["added_ago"] = item.added_ago;
  if (item.detected_query) o["detected_query"] = to_json(*item.detected_query);
  if (item.detected_label) o["detected_label"] = *item.detected_label;
  o["status"] = to_json(item.status);
  // Unlike the optional members around it, this key is present even without a value, as a JSON
  // null.
  o["picked_id"] =
      item.picked_id ? json::OrderedValue(*item.picked_id) : json::OrderedValue(nullptr);
  o["candidates"] = to_json(item.candidates);
  if (item.error) o["error"] = *item.error;
  if (item.applied_metadata) o["applied_metadata"] = to_json(*item.applied_metadata);
  return o;
}

json::OrderedValue to_json(const std::vector<QueueItem>& items) {
  // Starting from an array makes an empty queue come out as [] and not null.
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace quillery::plugin_api
