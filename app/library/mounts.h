#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillery::library {

// The mount points that lie strictly below `root` (an absolute path with no
// links, "." or ".." in it), read from the text of /proc/self/mountinfo, as
// paths relative to `root` ("Media/Disk", never empty). None when a line of
// the text cannot be read as a mount, so a caller never takes a folder for
// one of its parent's file system on a guess.
std::optional<std::vector<std::string>> mount_points_below(std::string_view mountinfo,
                                                           std::string_view root);

// The same for this process's mounts; none when they cannot be read.
std::optional<std::vector<std::string>> mount_points_below(std::string_view root);

}  // namespace quillery::library
