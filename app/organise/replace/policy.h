// What an in-place Replace may change: the selection policy the page sends,
// the NFO fields it names, and the field merge that decides, field by field,
// whether the fresh candidate or the NFO on disk wins. Pure computation: no
// file is read or written here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"
#include "plugin-api/profile/profile.h"
#include "plugin-api/types/candidate.h"

namespace quillery::replace {

using plugin_api::Candidate;
using plugin_api::profile::Profile;

// The NFO text fields a policy can name: the output profile's fields, in
// field order (the order of every set, map and JSON object below). Their JSON
// names are the profile's (`to_string`, `read_into`).
using NfoField = plugin_api::profile::NfoField;
using NfoFieldSet = plugin_api::profile::NfoFieldList;

// "Title", "ShowTitle", ... (used in messages).
std::string_view enumerator_name(NfoField field);
// The fields the merge walks for a kind; empty for a plugin kind.
std::span<const NfoField> fields_for_kind(const plugin_api::MediaKind& kind);

struct ImageSelection {
  bool poster = false;
  bool fanart = false;
  bool operator==(const ImageSelection&) const = default;
};

struct SelectionPolicy {
  enum class Mode : std::uint8_t { ReplaceAll, SelectedFields, FillMissingOnly };
  Mode mode = Mode::ReplaceAll;
  NfoFieldSet fields;     // SelectedFields only
  ImageSelection images;  // SelectedFields and FillMissingOnly

  bool selective() const { return mode != Mode::ReplaceAll; }
  // ReplaceAll selects both images; the other modes what `images` says.
  ImageSelection image_selection() const;
  bool operator==(const SelectionPolicy&) const = default;
};

// {"mode": "replace_all" | "selected_fields" | "fill_missing_only", ...}.
[[nodiscard]] Status read_into(const json::Value& v, SelectionPolicy& out);
[[nodiscard]] Status read_into(const json::Value& v, ImageSelection& out);

enum class FieldOutcome : std::uint8_t { Written, Unchanged, Skipped, Preserved };
std::string_view to_string(FieldOutcome outcome);

using FieldOutcomes = std::map<NfoField, FieldOutcome>;

struct FieldMerge {
  Candidate candidate;  // the working candidate
  FieldOutcomes outcomes;
  NfoFieldSet write_fields;
};

// The merge of the candidate read back from disk (with its present keys)
// and the provider's candidate under the policy. Never fails.
FieldMerge merge_fields(const Candidate& on_disk, const std::set<std::string>& present_keys,
                        const Candidate& candidate, const SelectionPolicy& policy);

// Replaces the target's value of `field` by the source's (title copies the
// episode title too).
void copy_field(Candidate& target, const Candidate& source, NfoField field);
// Exact equality of one field (title: only `title`; year: only `year`).
bool field_values_equal(const Candidate& on_disk, const Candidate& candidate, NfoField field);
// Whether the candidate carries a value for the field (blank texts do not).
bool field_has_candidate_value(const Candidate& candidate, NfoField field);
// The fields the profile's NFO includes (movies and episodes only); without
// a profile, or for a plugin kind, the set unchanged.
NfoFieldSet filter_fields_for_profile(const NfoFieldSet& fields,
                                      const std::optional<Profile>& profile,
                                      const Candidate& candidate);

// {"title": "written", ...} in field order.
json::OrderedValue to_json(const FieldOutcomes& outcomes);

}  // namespace quillery::replace
