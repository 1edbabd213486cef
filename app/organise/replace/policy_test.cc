/*
 * Checks how a selection policy is read from JSON and how the field merge chooses between the
 * candidate on disk and the fresh one. The merge tests start both sides from movie(), change a few
 * values, merge under a policy and compare outcomes, write_fields and the merged candidate. Fields
 * left alone are equal on both sides, so an expected Written points to a changed value or a
 * missing key. Nothing touches the file system.
 */
#include "app/organise/replace/policy.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace quillery::replace {
namespace {

using plugin_api::MediaKind;

// Director, studio, tags and imdb id are not set, so those fields count as having no value until a
// test fills them.
Candidate movie() {
  Candidate c;
  c.title = "Heat";
  c.media_kind = MediaKind::movie();
  c.year = 1995;
  c.premiered = "1995-12-15";
  c.plot = std::string("A crew.");
  c.actors = {"Al Pacino"};
  c.tmdb_id = 949;
  return c;
}

SelectionPolicy selected(NfoFieldSet fields) {
  return SelectionPolicy{SelectionPolicy::Mode::SelectedFields, std::move(fields), {}};
}

SelectionPolicy fill_missing() {
  return SelectionPolicy{SelectionPolicy::Mode::FillMissingOnly, {}, {}};
}

Result<SelectionPolicy> read(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return tl::unexpected(value.error());
  SelectionPolicy policy;
  RETURN_IF_ERROR(read_into(*value, policy));
  return policy;
}

TEST(SelectionPolicyRead, AcceptsTheThreeModes) {
  // The fields key is ignored in this mode, and image_selection() answers true for both images
  // although none were sent.
  auto all = read(R"({"mode":"replace_all","fields":["title"]})");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->mode, SelectionPolicy::Mode::ReplaceAll);
  EXPECT_EQ(all->image_selection(), (ImageSelection{true, true}));

  // The mode comes after the images here and unknown keys sit at both levels, so neither key order
  // nor extra keys may matter. The repeated plot collapses, and the set sorts Title before Plot.
  auto sel = read(
      R"({"images":{"poster":true,"fanart":false,"x":1},"mode":"selected_fields",
          "fields":["plot","title","plot"],"other":2})");
  ASSERT_TRUE(sel) << sel.error().message();
  EXPECT_EQ(sel->mode, SelectionPolicy::Mode::SelectedFields);
  EXPECT_EQ(sel->fields, (NfoFieldSet{NfoField::Title, NfoField::Plot}));
  EXPECT_EQ(sel->image_selection(), (ImageSelection{true, false}));

  auto fill = read(R"({"mode":"fill_missing_only","images":{"poster":false,"fanart":true}})");
  ASSERT_TRUE(fill) << fill.error().message();
  EXPECT_EQ(fill->mode, SelectionPolicy::Mode::FillMissingOnly);
  EXPECT_EQ(fill->image_selection(), (ImageSelection{false, true}));
}

TEST(SelectionPolicyRead, RefusesMalformedPolicies) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"fields":[]})", "missing field `mode`"},
      {R"({"mode":"everything"})", "unknown variant `everything`"},
      {R"({"mode":"selected_fields","images":{"poster":true,"fanart":true}})",
       "missing field `fields`"},
      {R"({"mode":"selected_fields","fields":[]})", "missing field `images`"},
      {R"({"mode":"fill_missing_only"})", "missing field `images`"},
      {R"({"mode":"fill_missing_only","images":{"poster":true}})", "missing field `fanart`"},
      {R"({"mode":"fill_missing_only","images":{"poster":1,"fanart":true}})", "expected a boolean"},
      {R"({"mode":"selected_fields","fields":"plot","images":{"poster":true,"fanart":true}})",
       "invalid type"},
      {R"({"mode":"selected_fields","fields":["rating"],"images":{"poster":true,"fanart":true}})",
       "unknown variant `rating`"},
  };
  // Looks for a fragment of the message, so the wording around it may change without breaking a
  // case.
  for (const auto& [text, expected] : cases) {
    auto policy = read(text);
    ASSERT_FALSE(policy) << text;
    EXPECT_NE(policy.error().message().find(expected), std::string::npos)
        << text << " -> " << policy.error().message();
  }
}

TEST(FieldMerge, ReplaceAllAndPluginKindsReturnTheCandidateWithoutOutcomes) {
  Candidate disk = movie();
  disk.plot = std::string("Old.");
  // A default SelectionPolicy is ReplaceAll, so the differing plot on disk is ignored.
  FieldMerge all = merge_fields(disk, {"plot"}, movie(), SelectionPolicy{});
  EXPECT_EQ(all.candidate, movie());
  EXPECT_TRUE(all.outcomes.empty());
  EXPECT_TRUE(all.write_fields.empty());

  Candidate custom = movie();
  custom.media_kind = MediaKind::custom("jav");
  // Plot is named, but a custom kind has no field list to walk, so the selection has no effect.
  FieldMerge plugin = merge_fields(disk, {}, custom, selected({NfoField::Plot}));
  EXPECT_TRUE(plugin.outcomes.empty());
}

TEST(FieldMerge, SelectedFieldsOutcomes) {
  Candidate disk = movie();
  disk.plot = std::string("A crew. ");  // differs only by a trailing space
  disk.director = "Michael Mann";
  Candidate fresh = movie();
  // Selected but empty, so the merge must keep the director found on disk rather than blank it.
  fresh.director = "";

  FieldMerge m = merge_fields(
      disk, {}, fresh,
      selected({NfoField::Plot, NfoField::Director, NfoField::Year, NfoField::Season}));
  ASSERT_EQ(m.outcomes.size(), 12u);  // season is no movie field
  EXPECT_EQ(m.outcomes.count(NfoField::Season), 0u);
  EXPECT_EQ(m.outcomes[NfoField::Plot], FieldOutcome::Written);
  EXPECT_EQ(m.outcomes[NfoField::Director], FieldOutcome::Skipped);
  EXPECT_EQ(m.outcomes[NfoField::Year], FieldOutcome::Unchanged);
  EXPECT_EQ(m.outcomes[NfoField::Title], FieldOutcome::Preserved);
  EXPECT_EQ(m.write_fields, (NfoFieldSet{NfoField::Plot}));
  // Skipped and preserved fields take the value on disk.
  EXPECT_EQ(m.candidate.director, "Michael Mann");
  EXPECT_EQ(m.candidate.plot, fresh.plot);
  // A prefix is enough to show the order: title comes first and year second, following the enum.
  EXPECT_TRUE(to_json(m.outcomes).dump().starts_with(R"({"title":"preserved","year":"unchanged",)"))
      << to_json(m.outcomes).dump();

  // An empty selection is still a selective mode: fields that agree on both sides, such as the
  // year, are Preserved too, not Unchanged.
  FieldMerge none = merge_fields(disk, {}, fresh, selected({}));
  EXPECT_EQ(none.outcomes.size(), 12u);
  for (const auto& [field, outcome] : none.outcomes) EXPECT_EQ(outcome, FieldOutcome::Preserved);
  EXPECT_TRUE(none.write_fields.empty());
  EXPECT_EQ(none.candidate.plot, disk.plot);
}

TEST(FieldMerge, CandidateValueRules) {
  struct Case {
    const char* name;
    void (*change)(Candidate&);
    NfoField field;
    bool has_value;
  };
  const Case cases[] = {
      {"blank title with episode title",
       [](Candidate& c) {
         c.title = "   ";
         c.episode_title = std::string("Pilot");
       },
       NfoField::Title, true},
      {"blank title", [](Candidate& c) { c.title = "\u3000 "; }, NfoField::Title, false},
      {"year from premiered", [](Candidate& c) { c.year.reset(); }, NfoField::Year, true},
      {"short premiered",
       [](Candidate& c) {
         // With the year gone, the answer rests on premiered. The text below is long enough but
         // has '-' in third place, so it yields no four-digit year.
         c.year.reset();
         c.premiered = "99-03-31";
       },
       NfoField::Year, false},
      {"actors [\"\"]", [](Candidate& c) { c.actors = {""}; }, NfoField::Actors, true},
      {"no actors", [](Candidate& c) { c.actors.clear(); }, NfoField::Actors, false},
      {"blank plot", [](Candidate& c) { c.plot = std::string(" \n"); }, NfoField::Plot, false},
      {"tmdb id set", [](Candidate&) {}, NfoField::TmdbId, true},
      {"imdb id absent", [](Candidate&) {}, NfoField::ImdbId, false},
  };
  for (const Case& test : cases) {
    Candidate c = movie();
    test.change(c);
    EXPECT_EQ(field_has_candidate_value(c, test.field), test.has_value) << test.name;
  }

  Candidate disk = movie();
  disk.title = "Old title";
  Candidate fresh = movie();
  // The fresh title is blank, but the episode title gives the field a value and the titles differ,
  // so the merge reports Written rather than Skipped.
  fresh.title = "  ";
  fresh.episode_title = std::string("Pilot");
  FieldMerge m = merge_fields(disk, {}, fresh, selected({NfoField::Title}));
  EXPECT_EQ(m.outcomes[NfoField::Title], FieldOutcome::Written);
}

TEST(FieldMerge, FillMissingOnlyUsesThePresentKeys) {
  Candidate disk = movie();
  disk.plot = std::string("A crew. ");
  // The date is empty on disk but its "aired" key is present below. In this mode presence decides,
  // so the fresh date is not used.
  disk.premiered = "";
  Candidate fresh = movie();
  fresh.tags = {"Crime"};
  fresh.studio = "";

  // Year and actors have values in the disk candidate but no key here, so they count as missing
  // and are Written even though both sides agree.
  FieldMerge m = merge_fields(disk, {"title", "plot", "aired", "genres", "uniqueid:tmdb"}, fresh,
                              fill_missing());
  EXPECT_EQ(m.outcomes[NfoField::Title], FieldOutcome::Unchanged);
  EXPECT_EQ(m.outcomes[NfoField::Plot], FieldOutcome::Preserved);       // exact comparison
  EXPECT_EQ(m.outcomes[NfoField::Premiered], FieldOutcome::Preserved);  // "aired" counts
  EXPECT_EQ(m.outcomes[NfoField::Tags], FieldOutcome::Preserved);       // "genres" counts
  EXPECT_EQ(m.outcomes[NfoField::Year], FieldOutcome::Written);
  EXPECT_EQ(m.outcomes[NfoField::Actors], FieldOutcome::Written);
  EXPECT_EQ(m.outcomes[NfoField::Studio], FieldOutcome::Skipped);
  EXPECT_EQ(m.outcomes[NfoField::TmdbId], FieldOutcome::Unchanged);
  EXPECT_EQ(m.write_fields, (NfoFieldSet{NfoField::Year, NfoField::Actors}));
  EXPECT_EQ(m.candidate.plot, disk.plot);
  // The empty list from disk replaces the fresh "Crime" tag, since the genres key marks the field
  // as present.
  EXPECT_TRUE(m.candidate.tags.empty());
}

TEST(FieldMerge, EpisodeListAndProfileFilter) {
  Candidate disk = movie();
  disk.media_kind = MediaKind::tv_episode();
  Candidate fresh = disk;
  fresh.plot = std::string("New.");
  fresh.season = 2;
  // Plot and season differ from disk and are written. Year is named too, but the episode list
  // lacks it, so it gets no outcome.
  FieldMerge m =
      merge_fields(disk, {}, fresh, selected({NfoField::Year, NfoField::Plot, NfoField::Season}));
  EXPECT_EQ(m.outcomes.size(), 14u);
  EXPECT_EQ(m.outcomes.count(NfoField::Year), 0u);
  EXPECT_EQ(m.write_fields, (NfoFieldSet{NfoField::Plot, NfoField::Season}));

  Profile profile;
  // Title is in the profile but not among the written fields, and plot is the reverse, so the
  // filter must return the overlap, season.
  profile.nfo.included = {plugin_api::profile::NfoField::Season,
                          plugin_api::profile::NfoField::Title};
  EXPECT_EQ(filter_fields_for_profile(m.write_fields, profile, fresh),
            (NfoFieldSet{NfoField::Season}));
  EXPECT_EQ(filter_fields_for_profile(m.write_fields, std::nullopt, fresh), m.write_fields);
  // The same profile is ignored for a custom kind: plot stays in although the profile lacks it.
  Candidate custom = fresh;
  custom.media_kind = MediaKind::custom("x");
  EXPECT_EQ(filter_fields_for_profile(m.write_fields, profile, custom), m.write_fields);
}

}  // namespace
}  // namespace quillery::replace
