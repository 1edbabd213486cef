// The library scan: one media folder becomes the rows of the page's queue.
// The walk keeps the video files, reads each name with the built-in movie and
// TV patterns and then the plugins' detection patterns, gathers plugin files
// that group per folder into one row with their parts in order, and reads
// already-tagged files back from their NFO.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/library/detection.h"
#include "base/regex/regex.h"
#include "plugin-api/types/queue.h"

namespace quillery::scan {

// The rows for `folder` (a folder, or a single video file). Never fails: a
// missing or unreadable folder gives no rows, unreadable entries are left
// out, names that are not UTF-8 are shown with U+FFFD. `registry` may be
// null (no plugin patterns).
std::vector<plugin_api::QueueItem> scan_folder(const std::string& folder,
                                               const detection::DetectionRegistry* registry);

// The rows scan_folder returns, handed to `row` one by one in the same order
// as they are made, so that a caller writing them out never holds them all;
// `count` learns their number first, once the walk is done.
void scan_folder_rows(const std::string& folder, const detection::DetectionRegistry* registry,
                      const std::function<void(std::size_t)>& count,
                      const std::function<void(plugin_api::QueueItem)>& row);

// Dots and underscores become spaces, runs of white space one space, no
// space at either end.
std::string clean_title(std::string_view captured);

// A part number from a captured text: a plain decimal number, the words for
// front/upper (1) and back/lower (2), or a Chinese numeral up to the tens.
std::optional<std::uint32_t> parse_part_capture(std::string_view captured);

// The first group of the first match of `expression` in `text` that
// parse_part_capture accepts.
std::optional<std::uint32_t> part_number_from_regex(const regex::Regex& expression,
                                                    std::string_view text);

// "just now", "{m}m ago", "{h}h ago", "{d}d ago" from `t` to the wall clock.
std::string human_ago(std::chrono::system_clock::time_point t);

// "{n} B" below 1024, else "{:.1} KB" ... "{:.1} TB".
std::string size_text(std::uint64_t bytes);

}  // namespace quillery::scan
