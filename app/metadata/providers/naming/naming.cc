#include "app/metadata/providers/naming/naming.h"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "app/library/part.h"
#include "base/regex/regex.h"
#include "base/text/text.h"

namespace quillery::providers::naming {
namespace {

using plugin_api::Candidate;
using plugin_api::naming::NamingPlan;
using plugin_api::naming::SidecarKind;
using plugin_api::naming::SidecarPlan;
using plugin_api::naming::WritePolicy;
namespace fs = std::filesystem;

regex::Regex compiled(const char* pattern) {
  auto re = regex::Regex::compile(pattern);
  // The patterns are fixed: failing to compile one is a programming error.
  if (!re) std::abort();
  return *std::move(re);
}

const regex::Regex& illegal_re() {
  static const regex::Regex re = compiled(R"([/\\:*?"<>|])");
  return re;
}

const regex::Regex& reserved_re() {
  static const regex::Regex re = compiled(R"((?i)^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(\..*)?$)");
  return re;
}

// A name that can stand as a path component of its own: not empty, and not
// "." or "..", which would put the files one folder off.
bool usable(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

std::string text_of(const fs::path& path) { return text::lossy_utf8(path.string()); }

// "stem.extension" within the bytes one path component may take: the stem is
// cut first (on a character boundary), then, were it ever needed, the
// extension.
std::string fit_file_name(const std::string& stem, const std::string& extension) {
  const std::string ext = truncate_to_bytes(extension, kMaxSegmentBytes / 2);
  return truncate_to_bytes(stem, kMaxSegmentBytes - 1 - ext.size()) + "." + ext;
}

// Drops the control characters (C0, DEL and C1) that are not white space:
// they mean nothing in a name and some file systems and tools refuse them.
// White-space controls (tab, line breaks) are left for the collapsing step.
std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 && !(b >= 0x09 && b <= 0x0D)) continue;
    if (b == 0x7F) continue;
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F && next != 0x85) {
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The destinations of the source videos inside `folder`.
std::vector<fs::path> video_paths(const fs::path& folder, const std::string& base_name,
                                  const std::vector<std::string>& src_paths) {
  std::vector<fs::path> out;
  out.reserve(src_paths.size());
  for (const std::string& src : src_paths) {
    const fs::path ext = fs::path(src).filename().extension();
    const std::string extension =
        ext.empty() ? std::string(kDefaultVideoExtension) : ext.string().substr(1);
    std::string suffix;
    if (src_paths.size() >= 2) {
      if (auto part = library::part_number(src)) suffix = "-part" + std::string(*part);
    }
    out.push_back(folder / fit_file_name(base_name + suffix, extension));
  }
  return out;
}

}  // namespace

std::string sanitize_path_segment(std::string_view text) {
  std::string kept = without_controls(illegal_re().replace_all(text, std::string_view()));
  std::string collapsed = text::collapse_white_space(kept);
  const std::size_t dot = collapsed.find('.');
  const std::string stem = collapsed.substr(0, dot);
  if (!stem.empty() && reserved_re().full_match(stem)) {
    return stem + "_" + (dot == std::string::npos ? std::string() : collapsed.substr(dot));
  }
  return collapsed;
}

std::string truncate_to_bytes(std::string_view text, std::size_t budget) {
  return std::string(text::cut_to_byte_budget(text, budget));
}

NamingPlan movie_template(const fs::path& out_root, const std::vector<std::string>& src_paths,
                          const Candidate& candidate) {
  std::string name = sanitize_path_segment(candidate.title);
  if (!usable(name)) name = sanitize_path_segment(candidate.external_id);
  if (!usable(name)) name = std::string(kUnknownMovie);

  const std::string year_part =
      candidate.year ? fmt::format(" ({})", static_cast<unsigned>(*candidate.year)) : std::string();
  std::string base_name = name + year_part;
  if (base_name.size() > kBaseNameBudget) {
    base_name = truncate_to_bytes(name, kBaseNameBudget - year_part.size()) + year_part;
  }

  const fs::path movies = out_root / kMovieRoot;
  const fs::path folder = movies / base_name;
  NamingPlan plan;
  plan.base_name = base_name;
  plan.video_paths = video_paths(folder, base_name, src_paths);
  plan.sidecars = {
      {text_of(folder / (base_name + ".nfo")), SidecarKind::MovieNfo, WritePolicy::CreateNew},
      {text_of(folder / (base_name + "-fanart.jpg")), SidecarKind::Fanart, WritePolicy::CreateNew},
      {text_of(folder / (base_name + "-poster.jpg")), SidecarKind::Poster, WritePolicy::CreateNew},
  };
  plan.dirs = {movies, folder};
  return plan;
}

NamingPlan tv_template(const fs::path& out_root, const std::vector<std::string>& src_paths,
                       const Candidate& candidate) {
  // The show's title, else the candidate's title, else a fixed name; a title
  // that cleans away to nothing (or to a dot segment) falls through likewise.
  std::string show;
  if (candidate.show_title) show = sanitize_path_segment(*candidate.show_title);
  if (!usable(show)) show = sanitize_path_segment(candidate.title);
  if (!usable(show)) show = std::string(kUnknownShow);

  const unsigned season = candidate.season.value_or(0);
  const unsigned episode = candidate.episode.value_or(0);
  const std::string code = fmt::format(" - S{:02}E{:02}", season, episode);
  std::string base_name = show + code;
  if (base_name.size() > kBaseNameBudget) {
    base_name = truncate_to_bytes(show, kBaseNameBudget - code.size()) + code;
  }

  const fs::path tv = out_root / kTvRoot;
  const fs::path show_folder = tv / truncate_to_bytes(show, kBaseNameBudget);
  const fs::path season_folder = show_folder / fmt::format("Season {:02}", season);
  NamingPlan plan;
  plan.base_name = base_name;
  plan.video_paths = video_paths(season_folder, base_name, src_paths);
  plan.sidecars = {
      {text_of(season_folder / (base_name + ".nfo")), SidecarKind::TvEpisodeNfo,
       WritePolicy::CreateNew},
      {text_of(show_folder / "tvshow.nfo"), SidecarKind::TvShowNfo, WritePolicy::SkipIfExists},
      {text_of(show_folder / "fanart.jpg"), SidecarKind::ShowFanart, WritePolicy::SkipIfExists},
      {text_of(show_folder / "poster.jpg"), SidecarKind::ShowPoster, WritePolicy::SkipIfExists},
  };
  plan.dirs = {tv, show_folder, season_folder};
  return plan;
}

}  // namespace quillery::providers::naming
