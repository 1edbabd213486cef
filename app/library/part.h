// The multi-part pattern shared by the scan, apply and the built-in naming rules: the
// letters "part" in any case followed by decimal digits of any script
// ("film.Part2.avi"), the digits captured as group 1.
#pragma once

#include <optional>
#include <string_view>

#include "base/regex/regex.h"

namespace quillery::library {

// "(?i)part(\p{Nd}+)", compiled once on first use and shared by every thread.
const regex::Regex& PART_RE();

// Group 1 of the first (leftmost) match of PART_RE in `path`, digits exactly
// as written; none without a match. The view points into `path`.
std::optional<std::string_view> part_number(std::string_view path);

}  // namespace quillery::library
