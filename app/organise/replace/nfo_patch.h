// The selective NFO patch: keeps the NFO on disk (element order, comments,
// unknown elements) and rewrites only the elements of the patched fields,
// which are cut out and rendered anew just before the root's closing tag.
// Reads and writes no file.
#pragma once

#include <string>
#include <string_view>

#include "app/organise/replace/policy.h"
#include "base/error/error.h"

namespace quillery::replace {

// The new NFO text. Failures: "replace blocked: selective Replace is not
// supported for this media kind yet", "replace blocked: failed to render
// selected NFO fields", "compile NFO field patch regex for {Field}" and
// "replace blocked: on-disk NFO root changed; reopen Compare".
[[nodiscard]] Result<std::string> patch_nfo_fields(std::string_view nfo_text,
                                                   const Candidate& working,
                                                   const NfoFieldSet& patch_set);

// The removal patterns of one field, in the order they are applied.
std::vector<std::string> field_removal_patterns(NfoField field);

}  // namespace quillery::replace
