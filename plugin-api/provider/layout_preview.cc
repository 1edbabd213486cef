/*
 * Reads and writes a layout preview as JSON. Reading checks the kind tag first and then fills a
 * TvLikeEpisodePreview through a table of fields. Writing mirrors this, entry by entry, with the
 * tag in front; both sides take its spelling from kPreviewKinds.
 */
#include "plugin-api/provider/layout_preview.h"

#include <array>
#include <string_view>

namespace quillery::plugin_api::protocol {
namespace {

constexpr std::array<std::string_view, 1> kPreviewKinds{"tv_like_episodes"};

}  // namespace

Status read_into(const json::Value& v, TvLikeEpisodePreviewEntry& out) {
  // Built on the first call and shared by later ones; the language makes that first initialisation
  // thread-safe.
  static const auto reader = [] {
    json::RecordReader<TvLikeEpisodePreviewEntry> r("TvLikeEpisodePreviewEntry",
                                                    /*array_form=*/true);
    r.field("src_path", &TvLikeEpisodePreviewEntry::src_path)
        .field("episode", &TvLikeEpisodePreviewEntry::episode)
        .field("title", &TvLikeEpisodePreviewEntry::title)
        .field("destination_hint", &TvLikeEpisodePreviewEntry::destination_hint);
    return r;
  }();
  return reader.read(v, out);
}

Status read_into(const json::Value& v, LayoutPreview& out) {
  ASSIGN_OR_RETURN(
      std::size_t index,
      json::read_internal_tag(v, "kind", kPreviewKinds, "internally tagged enum LayoutPreview"));
  (void)index;  // one variant
  static const auto reader = [] {
    json::RecordReader<TvLikeEpisodePreview> r("variant LayoutPreview::TvLikeEpisodes", true);
    r.field("show_title", &TvLikeEpisodePreview::show_title)
        .field("season", &TvLikeEpisodePreview::season)
        .field("entries", &TvLikeEpisodePreview::entries, json::Presence::Defaulted)
        .field("note", &TvLikeEpisodePreview::note, json::Presence::Defaulted);
    return r;
  }();
  // A local takes the fields, so a failed read returns with `out` untouched.
  TvLikeEpisodePreview preview;
  if (v.is_array()) {
    // An array has no keys to look up; the 1 makes room for the kind tag that precedes the fields.
    RETURN_IF_ERROR(reader.read_positional(v, 1, preview));
  } else {
    RETURN_IF_ERROR(reader.read(v, preview));
  }
  out = std::move(preview);
  return {};
}

json::OrderedValue to_json(const TvLikeEpisodePreviewEntry& entry) {
  json::OrderedValue out = json::OrderedValue::object();
  out["src_path"] = json::lossy(entry.src_path);
  out["episode"] = entry.episode;
  out["title"] = entry.title;
  out["destination_hint"] = entry.destination_hint;
  return out;
}

json::OrderedValue to_json(const LayoutPreview& preview) {
  // std::get throws if the variant holds another type, so a second preview kind needs its own
  // branch here as well as in the reader.
  const auto& tv = std::get<TvLikeEpisodePreview>(preview);
  json::OrderedValue out = json::OrderedValue::object();
  out["kind"] = std::string(kPreviewKinds[0]);
  out["show_title"] = tv.show_title;
  out["season"] = tv.season;
  json::OrderedValue entries = json::OrderedValue::array();
  for (const TvLikeEpisodePreviewEntry& entry : tv.entries) entries.push_back(to_json(entry));
  // Written even when empty, although the reader also accepts a preview without it.
  out["entries"] = std::move(entries);
  if (tv.note) out["note"] = *tv.note;
  return out;
}

}  // namespace quillery::plugin_api::protocol
