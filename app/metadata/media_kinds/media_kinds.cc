/*
 * Keeps the media kinds in registration order, writes a kind as JSON and tells whether a provider
 * supports a kind. The registry has two parts that must agree: order_ lists the ids and kinds_
 * maps each id to its data. register_kind is the only method that changes them, and try_register
 * goes through it. Lookups return copies, so a caller cannot alter a registered kind through them.
 */
#include "app/metadata/media_kinds/media_kinds.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace quillery::media_kinds {

std::string_view to_string(QueueDefaultGroupingStrategy value) {
  switch (value) {
    case QueueDefaultGroupingStrategy::Folder:
      return "folder";
    case QueueDefaultGroupingStrategy::ShowThenSeason:
      return "show-then-season";
    case QueueDefaultGroupingStrategy::Flat:
      return "flat";
  }
  // Reached only by a value that is none of the enumerators, which then reads as the default
  // strategy.
  return "folder";
}

json::OrderedValue to_json(const MediaKindInfo& kind) {
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = kind.id;
  out["display_name"] = kind.display_name;
  out["default_provider_id"] = kind.default_provider_id
                                   ? json::OrderedValue(*kind.default_provider_id)
                                   : json::OrderedValue();
  out["default_grouping_strategy"] = std::string(to_string(kind.default_grouping_strategy));
  return out;
}

MediaKindRegistry MediaKindRegistry::default_set() {
  MediaKindRegistry r;
  r.register_kind({"movie", "Movie", "tmdb", QueueDefaultGroupingStrategy::Folder});
  r.register_kind({"tv_episode", "TV", "tvmaze", QueueDefaultGroupingStrategy::ShowThenSeason});
  return r;
}

void MediaKindRegistry::register_kind(MediaKindInfo kind) {
  // Must run before the insertion below, after which every id would look known and never enter the
  // order.
  if (kinds_.find(kind.id) == kinds_.end()) order_.push_back(kind.id);
  // Copied first because the next line moves from kind, its id included.
  std::string id = kind.id;
  kinds_.insert_or_assign(std::move(id), std::move(kind));
}

bool MediaKindRegistry::try_register(MediaKindInfo kind) {
  if (kinds_.find(kind.id) != kinds_.end()) return false;
  register_kind(std::move(kind));
  return true;
}

std::optional<MediaKindInfo> MediaKindRegistry::get(std::string_view id) const {
  auto it = kinds_.find(id);
  if (it == kinds_.end()) return std::nullopt;
  return it->second;
}

std::vector<MediaKindInfo> MediaKindRegistry::list() const {
  std::vector<MediaKindInfo> out;
  out.reserve(order_.size());
  // The result of find needs no check: every id in order_ was given an entry in kinds_, and
  // nothing removes one.
  for (const std::string& id : order_) out.push_back(kinds_.find(id)->second);
  return out;
}

bool builtin_provider_supports_kind(
    const std::vector<plugin_api::provider::SharedProvider>& providers,
    std::string_view provider_id, std::string_view kind_id) {
  auto provider = std::find_if(providers.begin(), providers.end(),
                               [&](const auto& p) { return p->id() == provider_id; });
  if (provider == providers.end()) return false;
  const std::vector<std::string> kinds = (*provider)->supported_kinds();
  return std::find(kinds.begin(), kinds.end(), kind_id) != kinds.end();
}

}  // namespace quillery::media_kinds
