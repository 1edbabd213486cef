// The wire forms of a plugin's layout answer and of its NFO rendering:
// readers for what plugins send (layout intent, NFO result, layout preview)
// and writers for the make_nfo params. Readers take an already parsed value
// and give the first failure's text; no partial record survives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "plugin-api/provider/layout_intent.h"
#include "plugin-api/provider/layout_preview.h"
#include "plugin-api/types/candidate.h"

namespace quillery::plugin_api::protocol {

struct MakeNfoParams {
  Candidate candidate;
  std::string kind_id;
  naming::SidecarKind sidecar_kind = naming::SidecarKind::MovieNfo;
  std::optional<FinalSidecarContext> final_sidecars;
};

struct MakeNfoResult {
  std::vector<std::uint8_t> bytes;
  bool operator==(const MakeNfoResult&) const = default;
};

// Each record also reads from an array of its values in declared order.
[[nodiscard]] Status read_into(const json::Value& v, LayoutIntent& out);
[[nodiscard]] Status read_into(const json::Value& v, FileMoveIntent& out);
[[nodiscard]] Status read_into(const json::Value& v, SidecarIntent& out);
// A one-key object naming the variant: {"inline": {"bytes": […]}}.
[[nodiscard]] Status read_into(const json::Value& v, SidecarContent& out);
[[nodiscard]] Status read_into(const json::Value& v, CropRegion& out);
[[nodiscard]] Status read_into(const json::Value& v, MakeNfoResult& out);

[[nodiscard]] Result<LayoutIntent> read_layout_intent(const json::Value& v);
[[nodiscard]] Result<MakeNfoResult> read_make_nfo_result(const json::Value& v);
// null gives none; anything else must read as a LayoutPreview.
[[nodiscard]] Result<std::optional<LayoutPreview>> read_optional_layout_preview(
    const json::Value& v);

// Free values (sorted keys); members that are absent are left out.
json::Value to_json(const FinalSidecarContext& context);
json::Value to_json(const MakeNfoParams& params);

// "CropRegion { x_permille: 0, y_permille: 0, width_permille: 1200, height_permille: 500 }"
std::string debug_text(const CropRegion& region);

}  // namespace quillery::plugin_api::protocol
