// The JSON form of a plugin's layout preview: an object tagged by "kind",
// whose one variant "tv_like_episodes" carries the show title, the season,
// one entry per source file and an optional note. The same form travels on
// the plugin wire and inside the apply plan the page previews.
#pragma once

#include "base/error/error.h"
#include "base/json/json.h"
#include "plugin-api/provider/layout_intent.h"

namespace quillery::plugin_api::protocol {

// Undeclared keys are passed over; "note" absent or null reads as none.
[[nodiscard]] Status read_into(const json::Value& v, TvLikeEpisodePreviewEntry& out);
[[nodiscard]] Status read_into(const json::Value& v, LayoutPreview& out);

// Keys in declared order, "kind" first; "note" only when present.
json::OrderedValue to_json(const TvLikeEpisodePreviewEntry& entry);
json::OrderedValue to_json(const LayoutPreview& preview);

}  // namespace quillery::plugin_api::protocol
