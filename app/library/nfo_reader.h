// Reading an NFO file beside a video back into a Candidate, with the local
// poster and fanart that belong to it. Everything reads with blocking I/O on
// the calling thread, writes nothing and keeps no state; every failure ends
// in an absent result.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "plugin-api/types/candidate.h"

namespace quillery::nfo_parse {

// Element name (first non-empty text), "genres" and "actors" (entries joined
// by U+001F), "uniqueid:{type}" (last non-empty text of that type) and
// "uniqueid:_default" (the type of the last uniqueid marked default).
using FieldMap = std::map<std::string, std::string, std::less<>>;

// The separator between the entries of "genres" and "actors".
inline constexpr std::string_view kListSeparator = "\x1f";

// The NFO files that may belong to `video`, in the order to try: the stem's
// own "{stem}.nfo", then "movie.nfo", both in the video's folder (both even
// when equal). For a part of a multi-part video ("Name (2024)-part2.mkv")
// a third entry names the NFO that apply writes for the whole title,
// "Name (2024).nfo". Empty when the video has no folder or its stem is not
// valid UTF-8.
std::vector<std::string> candidate_nfo_paths(std::string_view video);

// The stem of the whole title for the stem of one of its parts ("Name (2024)"
// for "Name (2024)-part2"), a view into `stem`; none for any other stem.
std::optional<std::string_view> whole_title_stem(std::string_view stem);

// True when a metadata query on `path` succeeds (links followed; a folder
// counts).
bool path_exists(const std::string& path);

// The first of `paths` that exists, or none.
std::optional<std::string> first_existing(const std::vector<std::string>& paths);

// The field map of the element `root` of an NFO document; an empty map when
// the document has no such element; the XML reader's error for malformed
// markup. CDATA sections count as text, taken as written; an "&" that begins
// no reference is the character itself.
[[nodiscard]] Result<FieldMap> read_fields(std::string_view document, std::string_view root);

// The identifier a plugin provider would know the item by.
struct PluginUniqueId {
  enum class Kind { Found, None, Several };
  Kind kind = Kind::None;
  std::string value;  // for Found
};
PluginUniqueId pick_plugin_uniqueid(const FieldMap& fields);

struct ParsedNfo {
  plugin_api::Candidate candidate;
  std::set<std::string> keys;
};

// A `movie` / `episodedetails` document read into a candidate (id, provider
// id and name left empty); none when the XML reader rejects it. Each id comes
// from the `uniqueid` of its type, else from the elements older files name
// it by (`tmdbid`/`tmdbId`; `imdbid`/`imdbId`, or an `id` holding "tt" and
// seven or more digits). An episode without `premiered` is dated by `aired`.
std::optional<ParsedNfo> parse_movie(std::string_view document, std::string_view stem);
std::optional<ParsedNfo> parse_tv_episode(std::string_view document, std::string_view stem);

struct AppliedNfo {
  plugin_api::Candidate candidate;
  std::set<std::string> present_fields;
  std::string raw_text;
};

// The candidate read back from the first existing NFO of `video`, with its
// local artwork as "local-applied:{path}" references; none when there is no
// readable movie or episode NFO.
std::optional<AppliedNfo> parse_applied_nfo_with_fields(std::string_view video);
std::optional<plugin_api::Candidate> parse_applied_nfo(std::string_view video);
// The same, with every "does this path exist" question (which NFO to read,
// which artwork is there) answered by `exists` instead of the disk: for a
// caller that has listed the folders already.
std::optional<plugin_api::Candidate> parse_applied_nfo(
    std::string_view video, const std::function<bool(const std::string&)>& exists);

// The 32-bit djb2 hash of `title` modulo 360; 341 for an empty title.
std::uint32_t title_hue(std::string_view title);

}  // namespace quillery::nfo_parse
