// The format rules of a plugin's layout intent: names and path components
// that stay inside one folder level, visible, bounded in length, and sidecar
// places that do not repeat.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "plugin-api/provider/layout_intent.h"

namespace quillery::apply::layout_validation {

inline constexpr std::size_t kMaxNameBytes = 240;

// One format error; `message()` is the whole text.
struct LayoutIntentError {
  std::string message;
  bool operator==(const LayoutIntentError&) const = default;
};

// The first rule the intent breaks, or none.
std::optional<LayoutIntentError> validate_layout_intent(
    const plugin_api::protocol::LayoutIntent& intent);
// The rules of one folder component.
std::optional<LayoutIntentError> validate_subdir_component(std::string_view component);

}  // namespace quillery::apply::layout_validation
