// The NFO writer: the XML metadata files that media-server software reads
// beside a video, rendered from one candidate. Four kinds, named after their
// root element: movie, tvshow, season and episodedetails. Every function is
// pure: it builds and returns text and touches no file.
//
// Layout: the XML declaration, the root start tag, one element per line
// indented by two spaces, the root end tag; "\n" line ends, no byte-order
// mark, a final line feed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "plugin-api/profile/profile.h"
#include "plugin-api/types/candidate.h"

namespace quillery::nfo {

using plugin_api::Candidate;
using plugin_api::profile::NfoField;
using plugin_api::profile::NfoFieldList;

// An optional field selection: none writes every element of the kind; a set
// writes only the elements whose field it holds (an empty set writes none).
using FieldSelection = std::optional<NfoFieldList>;

// The five XML specials become entities (the ampersand first, so entities
// are never escaped twice). Characters that XML 1.0 does not allow (control
// characters other than tab, line feed and carriage return; U+FFFE, U+FFFF)
// are dropped, and bytes that are not UTF-8 become U+FFFD, so the file
// always parses; all other text passes unchanged.
std::string xml_escape(std::string_view text);

// Building blocks; each appends whole lines to `out`.
// Nothing for an empty value; otherwise "  <tag>value</tag>\n", untrimmed.
void push_optional(std::string& out, std::string_view tag, std::string_view value);
// Nothing when absent; a present empty text still gives an (empty) element.
void push_optional_some(std::string& out, std::string_view tag,
                        const std::optional<std::string>& value);
void push_optional_some(std::string& out, std::string_view tag,
                        const std::optional<std::uint8_t>& value);
// One actor line per name, trimmed of white space; blank names are skipped.
void push_actors(std::string& out, const std::vector<std::string>& actors);
// The tag lines, then the genre lines, of the same trimmed, non-blank entries.
void push_tags_and_genres(std::string& out, const std::vector<std::string>& tags);
// The year in decimal; else the first four characters of `premiered` when
// they are ASCII digits; else empty.
std::string year_string(const Candidate& candidate);

// The four kinds. A movie with a non-empty base name also names its poster
// and fanart files ("{base}-poster.jpg", "{base}-fanart.jpg"), whatever the
// selection.
// The show and season kinds leave out the plot, date and year of a candidate
// that is one episode (a TV episode with an episode number): those describe
// the episode, not the show or the season.
std::string movie_nfo_with_fields(const Candidate& candidate, std::string_view base_name,
                                  const FieldSelection& fields);
std::string tvshow_nfo_with_fields(const Candidate& candidate, const FieldSelection& fields);
std::string season_nfo_with_fields(const Candidate& candidate, const FieldSelection& fields);
std::string tv_episode_nfo_with_fields(const Candidate& candidate, const FieldSelection& fields);

// Every element, by the candidate's media kind: a movie with artwork
// references after `base_name`, an episode (the base name unused). A plugin
// kind has no host NFO and is refused.
[[nodiscard]] Result<std::string> write_nfo(const Candidate& candidate, std::string_view base_name);

// The profile apply's form: the selected fields, no artwork references. A
// plugin kind is refused.
[[nodiscard]] Result<std::string> write_nfo_for_profile_apply_with_fields(
    const Candidate& candidate, const NfoFieldList& fields);

}  // namespace quillery::nfo
