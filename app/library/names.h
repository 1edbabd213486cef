// How the library area splits a path into folder, file name, stem and
// extension (paths are byte strings; nothing here touches the disk).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text/case.h"

namespace quillery::library {

// The final component; none for "", "/" and a final "..".
std::optional<std::string> file_name_of(std::string_view path);

// The folder part: everything before the final component ("" for a bare
// name, "/" for "/name"); none for "" and "/".
std::optional<std::string> parent_of(std::string_view path);

// The file name without its last extension: "a.b" for "a.b.mkv", ".mkv" for
// ".mkv" (a leading dot starts no extension), "a" for "a." ; none when the
// path has no file name.
std::optional<std::string> file_stem_of(std::string_view path);

// The text after the last dot of the file name: "mkv", "" for "a."; none for
// "a" and ".mkv".
std::optional<std::string> extension_of(std::string_view path);

// `folder` joined with `name` by one '/' (`name` alone when `folder` is empty).
std::string join(std::string_view folder, std::string_view name);

// A plain decimal number: ASCII digits with at most one leading '+', no
// other character, fitting 64 bits; none otherwise.
std::optional<std::uint64_t> parse_plain_decimal(std::string_view s);

using text::ascii_lower;

}  // namespace quillery::library
