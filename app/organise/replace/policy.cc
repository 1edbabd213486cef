/*
 * Turns a policy sent as JSON into a SelectionPolicy and applies it field by field to decide
 * whether the fresh candidate or the NFO on disk supplies a value. read_into() produces the
 * policy; merge_fields() walks the list for the media kind, asks the presence, value and equality
 * helpers about a field, and copies the disk value back where the candidate loses. The resulting
 * write_fields can then be narrowed by a profile, and the outcomes become JSON. A new NfoField
 * needs a name in the table and a case in the field switches.
 */
#include "app/organise/replace/policy.h"

#include <array>
#include <string>
#include <utility>

#include "base/text/text.h"

namespace quillery::replace {

namespace {

using plugin_api::MediaKind;

// Indexed by the field's value.
constexpr std::array<std::string_view, 15> kEnumeratorNames{
    "Title",  "Year", "Premiered", "Runtime", "Plot",      "Mpaa",   "Director", "Studio",
    "Actors", "Tags", "Season",    "Episode", "ShowTitle", "TmdbId", "ImdbId",
};

// Season, Episode and ShowTitle are left out, so a policy that names Season for a movie changes
// nothing and gets no outcome.
constexpr std::array<NfoField, 12> kMovieFields{
    NfoField::Title,  NfoField::Year, NfoField::Premiered, NfoField::Runtime,
    NfoField::Plot,   NfoField::Mpaa, NfoField::Director,  NfoField::Studio,
    NfoField::Actors, NfoField::Tags, NfoField::TmdbId,    NfoField::ImdbId,
};

// Year is left out, so naming it for an episode has no effect. The order here does not reach the
// output, because outcomes sit in a map sorted by field.
constexpr std::array<NfoField, 14> kEpisodeFields{
    NfoField::Title,     NfoField::ShowTitle, NfoField::Season, NfoField::Episode,
    NfoField::Premiered, NfoField::Runtime,   NfoField::Plot,   NfoField::Mpaa,
    NfoField::Director,  NfoField::Studio,    NfoField::Actors, NfoField::Tags,
    NfoField::TmdbId,    NfoField::ImdbId,
};

// Positions matter: read_into() switches on the index, with 0 for replace_all, 1 for
// selected_fields and the default branch for the last.
constexpr std::array<std::string_view, 3> kModes{"replace_all", "selected_fields",
                                                 "fill_missing_only"};

bool blank(std::string_view s) { return text::trim(s).empty(); }

bool set_and_not_blank(const std::optional<std::string>& s) { return s && !blank(*s); }

// The length test comes first so that the loop cannot read past the end. "1995-12-15" passes,
// while "99-03-31" stops at the '-' in third place.
bool starts_with_four_digits(std::string_view s) {
  if (s.size() < 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Whether the NFO on disk holds the field (one of its keys is present).
bool present_on_disk(const std::set<std::string>& keys, NfoField field) {
  auto has = [&](std::string_view key) { return keys.count(std::string(key)) > 0; };
  switch (field) {
    case NfoField::Title:
      return has("title");
    case NfoField::Year:
      return has("year");
    case NfoField::Premiered:
      // Two keys stand for one field here, and for Tags below, so a file holding just one of them
      // still counts as having the field.
      return has("premiered") || has("aired");
    case NfoField::Runtime:
      return has("runtime");
    case NfoField::Plot:
      return has("plot");
    case NfoField::Mpaa:
      return has("mpaa");
    case NfoField::Director:
      return has("director");
    case NfoField::Studio:
      return has("studio");
    case NfoField::Actors:
      return has("actors");
    case NfoField::Tags:
      return has("genres") || has("tag");
    case NfoField::Season:
      return has("season");
    case NfoField::Episode:
      return has("episode");
    case NfoField::ShowTitle:
      return has("showtitle");
    case NfoField::TmdbId:
      return has("uniqueid:tmdb");
    case NfoField::ImdbId:
      return has("uniqueid:imdb");
  }
  return false;
}

}  // namespace

// The field's number is the index and is not checked, so the table has to keep one name per
// enumerator, in enum order.
std::string_view enumerator_name(NfoField field) {
  return kEnumeratorNames[static_cast<std::size_t>(field)];
}

// The spans point at constants with static storage, so they stay valid after the call. A custom
// kind gets an empty span, which makes the merge return the candidate with no outcomes.
std::span<const NfoField> fields_for_kind(const MediaKind& kind) {
  switch (kind.kind()) {
    case MediaKind::Kind::Movie:
      return kMovieFields;
    case MediaKind::Kind::TvEpisode:
      return kEpisodeFields;
    case MediaKind::Kind::Custom:
      break;
  }
  return {};
}

// Reading replace_all leaves the images member at false and false, so callers need this method
// rather than the member to learn what is selected.
ImageSelection SelectionPolicy::image_selection() const {
  if (mode == Mode::ReplaceAll) return ImageSelection{true, true};
  return images;
}

Status read_into(const json::Value& v, ImageSelection& out) {
  static const auto reader = [] {
    json::RecordReader<ImageSelection> r("ImageSelection");
    r.field("poster", &ImageSelection::poster).field("fanart", &ImageSelection::fanart);
    return r;
  }();
  return reader.read(v, out);
}

// Reads the mode tag first, since it decides which other keys are required. The result is built in
// a local and moved out at the end, so a refused policy leaves the caller's value untouched.
Status read_into(const json::Value& v, SelectionPolicy& out) {
  auto index = json::read_internal_tag(v, "mode", std::span(kModes),
                                       "internally tagged enum SelectionPolicy");
  if (!index) return tl::unexpected(std::move(index).error());
  SelectionPolicy policy;
  switch (*index) {
    // Other keys are not looked at in this mode, so a stray "fields" list causes no error and is
    // dropped.
    case 0:
      policy.mode = SelectionPolicy::Mode::ReplaceAll;
      break;
    case 1: {
      static const auto reader = [] {
        json::RecordReader<SelectionPolicy> r("variant SelectionPolicy::SelectedFields");
        r.custom("fields", json::Presence::Required,
                 [](const json::Value& value, SelectionPolicy& p) -> Status {
                   std::vector<NfoField> list;
                   RETURN_IF_ERROR(json::read_into(value, list));
                   // The set removes repeats and sorts by field: ["plot","title","plot"] becomes
                   // Title, Plot. An unknown name has already failed in the read above and refuses
                   // the whole policy.
                   p.fields = NfoFieldSet(list.begin(), list.end());
                   return {};
                 })
            .field("images", &SelectionPolicy::images);
        return r;
      }();
      RETURN_IF_ERROR(reader.read(v, policy));
      policy.mode = SelectionPolicy::Mode::SelectedFields;
      break;
    }
    // Stands for fill_missing_only, the one index left. Its reader does not declare "fields", so
    // the set stays empty.
    default: {
      static const auto reader = [] {
        json::RecordReader<SelectionPolicy> r("variant SelectionPolicy::FillMissingOnly");
        r.field("images", &SelectionPolicy::images);
        return r;
      }();
      RETURN_IF_ERROR(reader.read(v, policy));
      policy.mode = SelectionPolicy::Mode::FillMissingOnly;
      break;
    }
  }
  out = std::move(policy);
  return {};
}

std::string_view to_string(FieldOutcome outcome) {
  switch (outcome) {
    case FieldOutcome::Written:
      return "written";
    case FieldOutcome::Unchanged:
      return "unchanged";
    case FieldOutcome::Skipped:
      return "skipped";
    case FieldOutcome::Preserved:
      return "preserved";
  }
  return "preserved";
}

// Copies the value as it stands, so an unset or empty source clears the target. merge_fields()
// relies on this when the disk value, even an empty one, has to win.
void copy_field(Candidate& target, const Candidate& source, NfoField field) {
  switch (field) {
    case NfoField::Title:
      target.title = source.title;
      target.episode_title = source.episode_title;
      break;
    case NfoField::Year:
      target.year = source.year;
      break;
    case NfoField::Premiered:
      target.premiered = source.premiered;
      break;
    case NfoField::Runtime:
      target.runtime = source.runtime;
      break;
    case NfoField::Plot:
      target.plot = source.plot;
      break;
    case NfoField::Mpaa:
      target.mpaa_rating = source.mpaa_rating;
      break;
    case NfoField::Director:
      target.director = source.director;
      break;
    case NfoField::Studio:
      target.studio = source.studio;
      break;
    case NfoField::Actors:
      target.actors = source.actors;
      break;
    case NfoField::Tags:
      target.tags = source.tags;
      break;
    case NfoField::Season:
      target.season = source.season;
      break;
    case NfoField::Episode:
      target.episode = source.episode;
      break;
    case NfoField::ShowTitle:
      target.show_title = source.show_title;
      break;
    case NfoField::TmdbId:
      target.tmdb_id = source.tmdb_id;
      break;
    case NfoField::ImdbId:
      target.imdb_id = source.imdb_id;
      break;
  }
}

// Values are compared as stored, without trimming: a plot of "A crew." and one with a trailing
// space differ, which makes a selected field Written.
bool field_values_equal(const Candidate& a, const Candidate& b, NfoField field) {
  switch (field) {
    case NfoField::Title:
      return a.title == b.title;
    case NfoField::Year:
      return a.year == b.year;
    case NfoField::Premiered:
      return a.premiered == b.premiered;
    case NfoField::Runtime:
      return a.runtime == b.runtime;
    case NfoField::Plot:
      return a.plot == b.plot;
    case NfoField::Mpaa:
      return a.mpaa_rating == b.mpaa_rating;
    case NfoField::Director:
      return a.director == b.director;
    case NfoField::Studio:
      return a.studio == b.studio;
    case NfoField::Actors:
      return a.actors == b.actors;
    case NfoField::Tags:
      return a.tags == b.tags;
    case NfoField::Season:
      return a.season == b.season;
    case NfoField::Episode:
      return a.episode == b.episode;
    case NfoField::ShowTitle:
      return a.show_title == b.show_title;
    case NfoField::TmdbId:
      return a.tmdb_id == b.tmdb_id;
    case NfoField::ImdbId:
      return a.imdb_id == b.imdb_id;
  }
  return false;
}

bool field_has_candidate_value(const Candidate& c, NfoField field) {
  switch (field) {
    case NfoField::Title:
      // An episode title alone is enough: a title of blanks with "Pilot" as the episode title
      // counts as a value.
      return !blank(c.title) || set_and_not_blank(c.episode_title);
    case NfoField::Year:
      return c.year.has_value() || starts_with_four_digits(c.premiered);
    case NfoField::Premiered:
      return !blank(c.premiered);
    case NfoField::Runtime:
      return !blank(c.runtime);
    case NfoField::Director:
      return !blank(c.director);
    case NfoField::Studio:
      return !blank(c.studio);
    case NfoField::Plot:
      return set_and_not_blank(c.plot);
    case NfoField::Mpaa:
      return set_and_not_blank(c.mpaa_rating);
    case NfoField::ShowTitle:
      return set_and_not_blank(c.show_title);
    case NfoField::ImdbId:
      return set_and_not_blank(c.imdb_id);
    case NfoField::Actors:
      return !c.actors.empty();
    case NfoField::Tags:
      return !c.tags.empty();
    case NfoField::Season:
      return c.season.has_value();
    case NfoField::Episode:
      return c.episode.has_value();
    case NfoField::TmdbId:
      return c.tmdb_id.has_value();
  }
  return false;
}

// Each walked field ends with one outcome, and a field enters write_fields exactly when that
// outcome is Written.
FieldMerge merge_fields(const Candidate& on_disk, const std::set<std::string>& present_keys,
                        const Candidate& candidate, const SelectionPolicy& policy) {
  // Starting from the whole candidate means that values outside the field list, such as the cover
  // URL, come from the provider; the loop then puts disk values back where needed.
  FieldMerge merge{candidate, {}, {}};
  if (policy.mode == SelectionPolicy::Mode::ReplaceAll) return merge;
  for (NfoField field : fields_for_kind(candidate.media_kind)) {
    FieldOutcome outcome;
    if (policy.mode == SelectionPolicy::Mode::SelectedFields) {
      if (policy.fields.count(field) == 0) {
        copy_field(merge.candidate, on_disk, field);
        outcome = FieldOutcome::Preserved;
      } else if (!field_has_candidate_value(candidate, field)) {
        // A selected field with nothing to offer keeps the disk value instead of blanking it. This
        // check precedes the equality test, so two empty values give Skipped, not Unchanged.
        copy_field(merge.candidate, on_disk, field);
        outcome = FieldOutcome::Skipped;
      } else if (field_values_equal(on_disk, candidate, field)) {
        outcome = FieldOutcome::Unchanged;
      } else {
        merge.write_fields.insert(field);
        outcome = FieldOutcome::Written;
      }
    } else if (present_on_disk(present_keys, field)) {
      // A key that is present protects the field even when its value is empty. The outcome just
      // tells whether the candidate agreed; the disk value is kept in both cases.
      outcome = field_values_equal(on_disk, candidate, field) ? FieldOutcome::Unchanged
                                                              : FieldOutcome::Preserved;
      copy_field(merge.candidate, on_disk, field);
    } else if (field_has_candidate_value(candidate, field)) {
      merge.write_fields.insert(field);
      outcome = FieldOutcome::Written;
    } else {
      copy_field(merge.candidate, on_disk, field);
      outcome = FieldOutcome::Skipped;
    }
    merge.outcomes[field] = outcome;
  }
  return merge;
}

NfoFieldSet filter_fields_for_profile(const NfoFieldSet& fields,
                                      const std::optional<Profile>& profile,
                                      const Candidate& candidate) {
  if (!profile || candidate.media_kind.is_custom()) return fields;
  NfoFieldSet out;
  // The loop can only shrink the set: {Plot, Season} against a profile with {Season, Title} gives
  // {Season}, and Title is not added.
  for (NfoField field : fields) {
    if (profile->nfo.included.count(field) > 0) out.insert(field);
  }
  return out;
}

json::OrderedValue to_json(const FieldOutcomes& outcomes) {
  json::OrderedValue out = json::OrderedValue::object();
  for (const auto& [field, outcome] : outcomes) {
    // The map yields fields in enum order and the ordered object keeps it. The key comes from the
    // profile's to_string, the value from the one in this file.
    out[std::string(plugin_api::profile::to_string(field))] = std::string(to_string(outcome));
  }
  return out;
}

}  // namespace quillery::replace
